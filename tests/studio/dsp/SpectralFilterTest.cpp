/*
 * Tests the filter that applies a per-band, per-frame log gain to audio, from its inner frame
 * steps up to the whole call. Targets hold 128 bands by grid frames, as natural logs of amplitude,
 * and the grid runs at 44100 Hz whatever the rate of the audio. Most tests pick a target whose
 * effect is known in advance, such as zero for no change, and compare samples or levels. The later
 * ones cover the seeded phase change and the correction of high notes, which are switched on
 * through the options.
 */
#include "studio/dsp/SpectralFilter.h"

#include "studio/dsp/AnalysisTables.h"
#include "support/studio/SignalMeasures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace torvalune::studio {
namespace {

constexpr double kPi = 3.141592653589793;

// Grid frames covering `samples` at `rate` (frame t centred at (256 + 512 t) / 44100 s).
int gridFrames(std::size_t samples, double rate)
{
    // One second gives 86.13 hops, rounded up to 87, plus one: 88 frames. The last is centred at
    // 1.016 s, so the grid reaches past the end of the audio.
    return static_cast<int>(std::ceil(samples / rate * 44100.0 / 512.0)) + 1;
}

std::vector<float> chirpNoise(std::size_t count, double rate)
{
    // A rising sine plus noise. The phase grows with 0.002 i², so the pitch is 200 + 0.004 i Hz,
    // reaching 392 Hz at sample 48000. The fixed seed makes each call return the same signal.
    std::vector<float> x(count);
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < count; ++i)
    {
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
        x[i] = static_cast<float>(0.4 * std::sin(2.0 * kPi * (200.0 + 0.002 * i) * i / rate) + 0.2 * noise);
    }
    return x;
}

} // namespace

TEST(SpectralFilter, FrameStepsGiveTheScalarBits)
{
    const std::vector<float> x = chirpNoise(3 * kGridFrameSize, 48000.0);
    const float* a = x.data();
    const float* b = x.data() + kGridFrameSize;
    const float* c = x.data() + 2 * kGridFrameSize;

    std::vector<float> out(kGridFrameSize);
    windowFrame(a, b, out.data());
    for (int m = 0; m < kGridFrameSize; ++m)
        ASSERT_EQ(out[m], a[m] * b[m]) << m;

    // Starts from c and not from zero, so a step that overwrites instead of adding fails. Exact
    // equality also means that the product and the sum must round as they do here; a fused
    // multiply-add on one side only could differ in the last bit.
    std::vector<float> acc(c, c + kGridFrameSize);
    overlapAddFrame(a, b, acc.data());
    for (int m = 0; m < kGridFrameSize; ++m)
        ASSERT_EQ(acc[m], c[m] + a[m] * b[m]) << m;

    std::vector<float> re(a, a + kGridFrameSize), im(c, c + kGridFrameSize);
    // One real gain scales both parts of a bin, which changes its size but not its phase.
    scaleFrameBins(b, re.data(), im.data());
    for (int k = 0; k < kGridFrameSize; ++k)
    {
        ASSERT_EQ(re[k], a[k] * b[k]) << k;
        ASSERT_EQ(im[k], c[k] * b[k]) << k;
    }
}

// The window sums have the bits of a buffer every frame added its squared window to, in frame
// order: at both ends, in between, past the last frame, for a single frame.
TEST(SpectralFilter, WindowSumsAreTheAccumulatedOnes)
{
    // The Hann window is symmetric and would hide a reversed index; the noise window would not.
    const std::vector<float> noise = chirpNoise(kGridFrameSize, 44100.0);
    for (const std::vector<float>* window : {&hannTable(), &noise})
        for (const std::int64_t lastFrame : {0, 1, 3, 4, 11})
        {
            SCOPED_TRACE(lastFrame);
            // One frame size longer than the last frame needs, so the zeros past the end are
            // compared too.
            const std::size_t length = static_cast<std::size_t>(kGridHop * lastFrame + 2 * kGridFrameSize);
            std::vector<float> sum(length, 0.0f);
            for (std::int64_t f = 0; f <= lastFrame; ++f)
                for (int m = 0; m < kGridFrameSize; ++m)
                    sum[static_cast<std::size_t>(kGridHop * f + m)] += (*window)[m] * (*window)[m];
            const GridWindowSum sums(window->data(), lastFrame);
            for (std::size_t i = 0; i < length; ++i)
            {
                const float got = sums.at(static_cast<std::int64_t>(i));
                // Float addition depends on the order of the terms, so adding the same squares in
                // another order could fail this.
                ASSERT_EQ(std::memcmp(&got, &sum[i], sizeof(float)), 0) << i << ": " << got << " " << sum[i];
            }
        }
}

namespace {

// A sung note: eight harmonics falling 6 dB per octave, and the f0 list to go with it.
std::vector<float> note(double hz, double rate, std::size_t count)
{
    std::vector<float> x(count, 0.0f);
    for (int h = 1; h <= 8; ++h)
        for (std::size_t i = 0; i < count; ++i)
            x[i] += static_cast<float>(0.3 / h * std::sin(2.0 * kPi * h * hz * i / rate));
    return x;
}

using test::rms;

// A zero log target is a gain of 1, so what is left is the error of the analysis and resynthesis
// alone. The odd 77 samples keep the length off a whole number of hops.
TEST(SpectralFilter, ZeroTargetReturnsTheInput)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        const std::vector<float> x = chirpNoise(static_cast<std::size_t>(rate * 0.3) + 77, rate);
        const int frames = gridFrames(x.size(), rate);
        const std::vector<float> target(128 * static_cast<std::size_t>(frames), 0.0f);
        const std::vector<float> y = spectralFilter(x, rate, target, frames, {});
        ASSERT_EQ(y.size(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(y[i], x[i], 2e-5f) << rate << " Hz, sample " << i;
    }
}

TEST(SpectralFilter, DegenerateInputs)
{
    const std::vector<float> x = chirpNoise(3000, 48000.0);
    const std::vector<float> target(128 * 4, 0.5f);
    // Inputs that cannot be filtered come back unchanged: no frames, a target with 384 of the 512
    // values needed, or no usable rate.
    EXPECT_EQ(spectralFilter(x, 48000.0, target, 0, {}), x);
    EXPECT_EQ(spectralFilter(x, 48000.0, std::vector<float>(128 * 3), 4, {}), x); // short target
    EXPECT_EQ(spectralFilter(x, 0.0, target, 4, {}), x);
    EXPECT_TRUE(spectralFilter({}, 48000.0, target, 4, {}).empty());

    // One sample, scaled by exp(0.5) in every band.
    const std::vector<float> one = spectralFilter({0.25f}, 48000.0, target, 4, {});
    ASSERT_EQ(one.size(), 1u);
    // 0.25 * exp(0.5) is about 0.412: even a single sample gets the full gain, with no loss at the
    // edges.
    EXPECT_NEAR(one[0], 0.25f * std::exp(0.5f), 1e-5f);
}

TEST(SpectralFilter, ShortGridHoldsItsLastFrame)
{
    // Two grid frames (about 17 ms): frame 0 unchanged, frame 1 at half the amplitude; the rest
    // of a second of audio holds frame 1.
    const double rate = 48000.0;
    const std::vector<float> x = chirpNoise(48000, rate);
    std::vector<float> target(128 * 2, 0.0f);
    for (int b = 0; b < 128; ++b)
        target[static_cast<std::size_t>(b) * 2 + 1] = std::log(0.5f);
    const std::vector<float> y = spectralFilter(x, rate, target, 2, {});
    // Sample 4000 is at 83 ms, well after frame 1 at 17.4 ms, so no 46 ms analysis frame still
    // mixes in the gain of frame 0.
    for (std::size_t i = 4000; i < y.size(); ++i)
        ASSERT_NEAR(y[i], 0.5f * x[i], 2e-5f) << i;
}

TEST(SpectralFilter, GainsFollowTheBandsAtAnyRate)
{
    // Bands around 1 kHz raised by a factor 2; a 1 kHz tone doubles, a 6 kHz one stays.
    const MelBandTable& mel = melBandTable();
    int centre = 0;
    // Stops at the first band whose centre, edges[b + 1], is at or above 1000 Hz.
    while (mel.edges[centre + 1] < 1000.0)
        ++centre;
    for (double rate : {44100.0, 96000.0})
    {
        std::vector<float> low(static_cast<std::size_t>(rate)), high(low.size());
        for (std::size_t i = 0; i < low.size(); ++i)
        {
            low[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * 1000.0 * i / rate));
            high[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * 6000.0 * i / rate));
        }
        const int frames = gridFrames(low.size(), rate);
        std::vector<float> target(128 * static_cast<std::size_t>(frames), 0.0f);
        // Seven bands and not one, so the gain is flat around the tone and its spectral skirt is
        // raised with it.
        for (int b = centre - 3; b <= centre + 3; ++b)
            for (int t = 0; t < frames; ++t)
                target[static_cast<std::size_t>(b) * frames + t] = std::log(2.0f);
        // Measures the middle 80 percent, away from the onset and the end of the tone.
        const std::size_t from = low.size() / 10, to = low.size() - low.size() / 10;
        EXPECT_NEAR(rms(spectralFilter(low, rate, target, frames, {}), from, to) / rms(low, from, to), 2.0, 0.02) << rate;
        EXPECT_NEAR(rms(spectralFilter(high, rate, target, frames, {}), from, to) / rms(high, from, to), 1.0, 0.01) << rate;
    }
}

TEST(SpectralFilter, PhaseStepKeepsTheLevel)
{
    const double rate = 48000.0;
    const std::vector<float> x = chirpNoise(48000, rate);
    const int frames = gridFrames(x.size(), rate);
    const std::vector<float> target(128 * static_cast<std::size_t>(frames), 0.0f);
    SpectralFilterOptions options;
    options.phaseSeed = 0x1234567u;
    const std::vector<float> y = spectralFilter(x, rate, target, frames, options);
    // The same seed must give the same samples, so rendering twice gives equal output.
    EXPECT_EQ(y, spectralFilter(x, rate, target, frames, options));
    double difference = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        difference += std::fabs(y[i] - x[i]);
    // Guards against a phase step that does nothing: the samples must move although the level
    // stays within 5 percent.
    EXPECT_GT(difference / x.size(), 0.01);
    EXPECT_NEAR(rms(y, 2000, 46000), rms(x, 2000, 46000), 0.05 * rms(x, 2000, 46000));
}

TEST(PhaseCurve, RepeatsForASeedAndIsZeroAtTheEnds)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        const std::vector<float> curve = phaseCurve(partPhaseSeed(0x6b2f94d7u, 5), rate);
        ASSERT_EQ(curve.size(), 1025u);
        EXPECT_EQ(curve, phaseCurve(partPhaseSeed(0x6b2f94d7u, 5), rate));
        EXPECT_NE(curve, phaseCurve(partPhaseSeed(0x6b2f94d7u, 6), rate));
        // The first and last bins, 0 Hz and half the rate, are real in the spectrum of a real
        // signal and cannot carry a free phase.
        EXPECT_EQ(curve.front(), 0.0f);
        EXPECT_EQ(curve.back(), 0.0f);
        // Smooth: between control points 200 Hz apart a bin moves a fraction of a turn.
        const double bound = 2.0 * 2.0 * kPi * (rate / 2048.0) / 200.0;
        // At 48000 Hz a bin is 23.4 Hz wide, which makes the bound about 1.47 radians. Steps that
        // touch bins 0, 1 or 1024 are left out, as the ends are held at zero.
        for (std::size_t k = 2; k < 1023; ++k)
            ASSERT_LT(std::fabs(curve[k + 1] - curve[k]), bound) << rate << " bin " << k;
    }
}

TEST(HighNoteCorrection, WeightAndTargets)
{
    // Notes are MIDI numbers: the weight is 0 up to 62, 1 from 67, and 0.5 halfway at 64.5.
    EXPECT_EQ(highNoteWeight(62.0), 0.0);
    EXPECT_EQ(highNoteWeight(55.0), 0.0);
    EXPECT_EQ(highNoteWeight(67.0), 1.0);
    EXPECT_EQ(highNoteWeight(80.0), 1.0);
    EXPECT_NEAR(highNoteWeight(64.5), 0.5, 1e-12);

    // The targets change formula at 72; both sides must meet there, or a note gliding across it
    // would jump in timbre.
    const HighNoteTargets below = highNoteTargets(72.0 - 1e-9);
    const HighNoteTargets at = highNoteTargets(72.0);
    EXPECT_NEAR(below.popH1H2, at.popH1H2, 1e-8);
    EXPECT_NEAR(below.otherH1H2, at.otherH1H2, 1e-8);
    EXPECT_NEAR(below.popFall, at.popFall, 1e-8);
    EXPECT_NEAR(below.otherFall, at.otherFall, 1e-8);
    EXPECT_DOUBLE_EQ(at.popH1H2, 4.8);
    EXPECT_DOUBLE_EQ(at.otherFall, -12.5);
    // Flat below 66 and above 78.
    EXPECT_DOUBLE_EQ(highNoteTargets(50.0).popFall, highNoteTargets(66.0).popFall);
    EXPECT_DOUBLE_EQ(highNoteTargets(90.0).otherFall, highNoteTargets(78.0).otherFall);
    EXPECT_DOUBLE_EQ(highNoteTargets(90.0).otherFall, -18.1);
}

// The zero target leaves the high-note correction as the only thing that can change the audio.
// Where it does not apply, both the stats and the samples must stay as they were.
TEST(HighNoteCorrection, MeasuresOnlyHighNotesWithTheGuardOn)
{
    const double rate = 48000.0;
    struct Case
    {
        double hz;
        bool guard;
        bool measured;
    };
    const Case cases[] = {
        {250.0, true, false},  // below 280 Hz
        {293.66, true, false}, // MIDI 62: weight 0
        {392.0, true, true},   // MIDI 67: weight 1
        {392.0, false, false}, // guard off
    };
    for (const Case& c : cases)
    {
        const std::vector<float> x = note(c.hz, rate, 24000);
        const int frames = gridFrames(x.size(), rate);
        // The options keep a pointer to this list, so it has to outlive the call.
        const std::vector<float> f0(static_cast<std::size_t>(frames), static_cast<float>(c.hz));
        const std::vector<float> target(128 * static_cast<std::size_t>(frames), 0.0f);
        HighNoteStats stats;
        SpectralFilterOptions options;
        options.f0 = &f0;
        options.guard = c.guard;
        options.stats = &stats;
        const std::vector<float> y = spectralFilter(x, rate, target, frames, options);
        if (c.measured)
        {
            EXPECT_GT(stats.frames, frames / 2) << c.hz;
            // The stats are sums over the measured frames, hence the division. Harmonics 1 and 2
            // have amplitudes 0.3 and 0.15, a ratio of 2 or 6.02 dB.
            EXPECT_NEAR(stats.measuredH1H2 / stats.frames, 20.0 * std::log10(2.0), 1.5) << c.hz;
            // Amplitudes fall as 1 / h, so each octave loses 6.02 dB.
            EXPECT_NEAR(stats.measuredFall / stats.frames, -6.02, 1.5) << c.hz;
            // The correction moves the balance, not the power.
            EXPECT_NEAR(rms(y, 3000, 21000), rms(x, 3000, 21000), 0.03 * rms(x, 3000, 21000)) << c.hz;
        }
        else
        {
            HighNoteStats zero;
            EXPECT_EQ(std::memcmp(&stats, &zero, sizeof stats), 0) << c.hz;
            for (std::size_t i = 0; i < x.size(); ++i)
                ASSERT_NEAR(y[i], x[i], 2e-5f) << c.hz << " sample " << i;
        }
    }
}

} // namespace
} // namespace torvalune::studio
