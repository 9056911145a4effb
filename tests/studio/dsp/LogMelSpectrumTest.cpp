/*
 * Tests the log-mel spectrogram and the smoothing of its bands. Spectra are stored band by band,
 * so band b of frame t sits at b * frames + t, and the tests index them that way. The smoothing
 * tests first check the matrix for a given pitch, then use that same matrix to predict what the
 * whole-envelope function returns for each frame.
 */
#include "studio/dsp/LogMelSpectrum.h"

#include "studio/dsp/AnalysisTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace torvalune::studio {
namespace {

// Natural log, about -11.51: the value a band takes when it has no energy.
const float kFloor = std::log(1e-5f);

TEST(LogMelSpectrogram, FrameCountsAndSilence)
{
    // A frame needs a full hop of 512 samples: 511 give none, 1024 give 2, and 44100 give 86.
    EXPECT_EQ(logMelSpectrogram(std::vector<float>(511, 0.1f)).frames, 0);
    EXPECT_TRUE(logMelSpectrogram(std::vector<float>(511, 0.1f)).bands.empty());
    EXPECT_EQ(logMelSpectrogram({}).frames, 0);

    const LogMelSpectrogram silence = logMelSpectrogram(std::vector<float>(1024, 0.0f));
    ASSERT_EQ(silence.frames, 2);
    ASSERT_EQ(silence.bands.size(), 256u);
    for (float v : silence.bands)
        ASSERT_FLOAT_EQ(v, kFloor);
}

TEST(LogMelSpectrogram, ToneLightsTheBandAroundIt)
{
    std::vector<float> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2.0 * 3.141592653589793 * 1000.0 * i / 44100.0);
    const LogMelSpectrogram s = logMelSpectrogram(tone);
    ASSERT_EQ(s.frames, 86);
    const MelBandTable& mel = melBandTable();
    const int t = 40;
    int loudest = 0;
    for (int b = 1; b < kMelBands; ++b)
        if (s.bands[static_cast<std::size_t>(b) * s.frames + t] > s.bands[static_cast<std::size_t>(loudest) * s.frames + t])
            loudest = b;
    // Band b spans edges[b] to edges[b + 2], so the loudest band must contain 1000 Hz.
    EXPECT_LE(mel.edges[loudest], 1000.0);
    EXPECT_GE(mel.edges[loudest + 2], 1000.0);
    // The mirrored edges give the first frame the same level as the middle of a steady tone.
    EXPECT_NEAR(s.bands[static_cast<std::size_t>(loudest) * s.frames], s.bands[static_cast<std::size_t>(loudest) * s.frames + t], 0.5);
}

// Rows that sum to one keep the level: smoothing averages log values without adding an offset.
// Zero and negative pitches are included because they select the fixed-width fallback.
TEST(BandSmoothing, RowsSumToOne)
{
    for (double pitch : {0.0, -5.0, 55.0, 220.0, 1000.0})
    {
        const std::vector<float> m = bandSmoothingMatrix(pitch);
        ASSERT_EQ(m.size(), 128u * 128u);
        for (int i = 0; i < kMelBands; ++i)
        {
            double sum = 0.0;
            for (int j = 0; j < kMelBands; ++j)
                sum += m[static_cast<std::size_t>(i) * 128 + j];
            ASSERT_NEAR(sum, 1.0, 1e-5) << "pitch " << pitch << " row " << i;
        }
    }
    // Without a pitch every row is a Gaussian of 1.5 bands.
    const std::vector<float> flat = bandSmoothingMatrix(0.0);
    EXPECT_NEAR(flat[64 * 128 + 65] / flat[64 * 128 + 64], std::exp(-0.5 / 2.25), 1e-6);
}

TEST(BandSmoothing, EnvelopeUsesTheMatrixOfEachFramesQuarterSemitone)
{
    const int frames = 4;
    std::vector<float> spectrum(128 * frames);
    for (int b = 0; b < kMelBands; ++b)
        for (int t = 0; t < frames; ++t)
            spectrum[static_cast<std::size_t>(b) * frames + t] = static_cast<float>(std::sin(0.3 * b) - 0.01 * b * t);
    // 60 Hz and below, and a frame past the end of the f0 list, use pitch 0.
    const std::vector<float> f0 = {220.0f, 60.0f, 221.0f};
    // Three f0 values for four frames: frame 3 has none and must be treated as unvoiced, not read
    // past the list.
    const std::vector<float> out = smoothBandEnvelope(spectrum, f0, frames);
    ASSERT_EQ(out.size(), spectrum.size());

    auto expectFrame = [&](int t, double pitch) {
        const std::vector<float> m = bandSmoothingMatrix(pitch);
        for (int i = 0; i < kMelBands; ++i)
        {
            double sum = 0.0;
            for (int j = 0; j < kMelBands; ++j)
                sum += static_cast<double>(m[static_cast<std::size_t>(i) * 128 + j]) * spectrum[static_cast<std::size_t>(j) * frames + t];
            // Exact equality holds only if the sum runs in double over ascending bands and is
            // rounded to float once at the end.
            ASSERT_EQ(out[static_cast<std::size_t>(i) * frames + t], static_cast<float>(sum)) << "frame " << t << " band " << i;
        }
    };
    // Pitches are rounded to 48 steps per octave from 55 Hz. 220 Hz gives key 96 and 221 Hz gives
    // 96.31, also rounded to 96, so frames 0 and 2 share one matrix.
    const double key220 = std::nearbyint(48.0 * std::log2(220.0 / 55.0));
    const double key221 = std::nearbyint(48.0 * std::log2(221.0 / 55.0));
    expectFrame(0, 55.0 * std::exp2(key220 / 48.0));
    expectFrame(1, 0.0);
    expectFrame(2, 55.0 * std::exp2(key221 / 48.0));
    expectFrame(3, 0.0);

    // A constant spectrum stays constant.
    const std::vector<float> constant(128 * 2, -3.0f);
    for (float v : smoothBandEnvelope(constant, {440.0f, 0.0f}, 2))
        ASSERT_NEAR(v, -3.0f, 1e-5f);
}

} // namespace
} // namespace torvalune::studio
