/*
 * Checks the chain that fits AI-sung audio to a guide: level matching, spectral shaping, phase
 * change, voice EQ, de-hissing, air cut and the breath pass. The smaller steps are measured on
 * synthetic sines and constants, where the right gain can be worked out by hand. The tests of
 * shapeAiAudio then compare its two results: the reference, which is level matched but not yet
 * shaped, and the finished output. ShapingFixture supplies a flat guide level for those tests, and
 * quietRecord a guide with a silent middle for the breath tests. Several switches and amounts come
 * from environment variables, so these tests set them before calling the code that reads them.
 */
#include "studio/dsp/AiShaping.h"

#include "engine/offline/OfflinePrerender.h"
#include "engine/voice/filters/VoiceEq.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/dsp/LevelEnvelopes.h"
#include "studio/dsp/LogMelSpectrum.h"
#include "studio/dsp/Resample.h"
#include "studio/dsp/StudioAiPrep.h"
#include "support/ScopedEnvironment.h"
#include "support/studio/SignalMeasures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace torvalune::studio {
namespace {

constexpr double kPi = 3.141592653589793;

// Amplitude applies to each frequency and the sum is not normalised, so two partials at 0.1 can
// peak near 0.2. Phase starts at zero on sample 0.
std::vector<float> sines(std::size_t n, double rate, std::initializer_list<double> hz, float amplitude = 0.3f)
{
    std::vector<float> out(n, 0.0f);
    for (const double f : hz)
        for (std::size_t i = 0; i < n; ++i)
            out[i] += static_cast<float>(amplitude * std::sin(2.0 * kPi * f * static_cast<double>(i) / rate));
    return out;
}

using test::rms;

// Compares rms over the same stretch [from, to) of both signals. The input must not be silent
// there, or the ratio divides by zero.
double gainDb(const std::vector<float>& out, const std::vector<float>& in, std::size_t from, std::size_t to)
{
    return 20.0 * std::log10(rms(out, from, to) / rms(in, from, to));
}

// The level of one frequency in a stretch: the amplitude of its sine and cosine parts.
double amplitudeAt(const std::vector<float>& x, double rate, double hz, std::size_t from, std::size_t to)
{
    // Correlating with both sine and cosine makes the result independent of phase, which filters
    // may shift. Other partials cancel out when the stretch holds whole cycles of them: samples
    // 4800 to 43200 at 48 kHz are 0.8 s, or 240 cycles of 300 Hz and 12000 of 15 kHz.
    double s = 0.0, c = 0.0;
    for (std::size_t i = from; i < to; ++i)
    {
        s += x[i] * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate);
        c += x[i] * std::cos(2.0 * kPi * hz * static_cast<double>(i) / rate);
    }
    return 2.0 * std::sqrt(s * s + c * c) / static_cast<double>(to - from);
}

// The number of grid hops that fit in the audio once converted to the grid rate, plus two so that
// the pitch track reaches past the last sample.
int gridFrames(std::size_t samples, double rate)
{
    return static_cast<int>(std::floor(samples / rate * kGridRate / kGridHop)) + 2;
}

// The envelope match in its plain form: one sum per point window, the gain found per sample.
std::vector<float> plainLevelMatch(std::vector<float> audio, const std::vector<double>& envelope, double rate)
{
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    // Envelope points lie 10 ms apart, rounded to whole samples: 480 at 48000 Hz, 441 at 44100 Hz.
    const std::int64_t hop = std::lround(rate / 100.0);
    // One point per whole hop plus the one at sample 0, so audio shorter than a hop still gets a
    // point.
    const std::int64_t points = n / hop + 1;
    std::vector<double> gain(static_cast<std::size_t>(points));
    for (std::int64_t k = 0; k < points; ++k)
    {
        // The window reaches one hop to either side of the point and is cut at the ends of the
        // audio. At 48 kHz point 2 covers samples 480 to 1439.
        const std::int64_t lo = std::max<std::int64_t>(0, k * hop - hop);
        const std::int64_t hi = std::min<std::int64_t>(n, k * hop + hop);
        const std::int64_t mid = std::min<std::int64_t>(n, k * hop);
        double before = 0.0, own = 0.0;
        for (std::int64_t i = lo; i < mid; ++i)
            before += static_cast<double>(audio[static_cast<std::size_t>(i)]) * audio[static_cast<std::size_t>(i)];
        for (std::int64_t i = mid; i < hi; ++i)
            own += static_cast<double>(audio[static_cast<std::size_t>(i)]) * audio[static_cast<std::size_t>(i)];
        // The two halves are summed separately and then added. Floating-point addition depends on
        // grouping, so one running sum over the window could differ in the last bits and fail the
        // exact comparison.
        const double sum = k > 0 ? own + before : own;
        // Dividing by the cut window's own length keeps the level right at the ends, where half of
        // the window is absent. The small term keeps silence from giving a level of zero.
        const double level = std::sqrt(sum / static_cast<double>(std::max<std::int64_t>(hi - lo, 1)) + 1e-12);
        // Points past the envelope's end reuse its last value. The envelope must not be empty
        // here, because size() - 1 would wrap around.
        const double target = envelope[std::min<std::size_t>(static_cast<std::size_t>(k), envelope.size() - 1)];
        // The exponent closes three quarters of the distance in log level: a target three times
        // the level gives a gain of about 2.28, not 3. The cap of 20 takes over once the target is
        // about 54 times the level.
        gain[static_cast<std::size_t>(k)] = std::clamp(std::pow(target / std::max(level, 1e-6), 0.75), 0.0, 20.0);
    }
    // The audio is overwritten only after the gains are complete, because neighbouring windows
    // overlap and must measure the original samples.
    for (std::int64_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / static_cast<double>(hop);
        const std::int64_t k = static_cast<std::int64_t>(std::floor(t));
        const double g0 = gain[static_cast<std::size_t>(k)];
        // In a last partial block there is no next point, so the gain stays at that of the last
        // one. With 4327 samples and a hop of 480 there are 10 points, and samples from 4320 on
        // use point 9 for both ends.
        const double g1 = gain[static_cast<std::size_t>(std::min(k + 1, points - 1))];
        audio[static_cast<std::size_t>(i)] = static_cast<float>(audio[static_cast<std::size_t>(i)] * (g0 + (g1 - g0) * (t - static_cast<double>(k))));
    }
    return audio;
}

// Demands exact equality with plainLevelMatch, not closeness, so regrouping the sums or changing
// precision in matchLevelEnvelope would show up here.
TEST(AiShaping, LevelEnvelopeSameBitsAsThePlainForm)
{
    struct Case
    {
        double rate;
        std::size_t samples; // whole groups of four blocks, a partial block, fewer than four blocks
    };
    // In hops these are 12 blocks, 9 blocks and 7 samples, 13 blocks and 1 sample, 2 blocks and
    // 118 samples, and 3 samples with a single point at the start.
    const Case cases[] = {{48000.0, 480 * 12}, {48000.0, 480 * 9 + 7}, {44100.0, 441 * 13 + 1}, {44100.0, 1000}, {48000.0, 3}};
    for (const Case& c : cases)
    {
        std::vector<float> audio(c.samples);
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = static_cast<float>(0.3 * std::sin(0.013 * static_cast<double>(i * i % 7919)) + 0.01);
        // Gives more values than there are points in each case, for example 16 for 13 points, so
        // holding the last value is left to the next test.
        std::vector<double> envelope(c.samples / 400 + 2);
        for (std::size_t k = 0; k < envelope.size(); ++k)
            envelope[k] = 0.05 + 0.04 * std::sin(0.9 * static_cast<double>(k));
        std::vector<float> matched = audio;
        matchLevelEnvelope(matched, envelope.data(), envelope.size(), c.rate);
        EXPECT_EQ(matched, plainLevelMatch(audio, envelope, c.rate)) << c.rate << " Hz, " << c.samples << " samples";
    }
}

TEST(AiShaping, LevelEnvelopeGain)
{
    struct Case
    {
        double target; // times the audio's own level
        double gain;
    };
    // A ratio of 1000 would give a gain of about 178 without the cap, so that case must come out
    // at 20.
    const Case cases[] = {{1.0, 1.0}, {3.0, std::pow(3.0, 0.75)}, {0.5, std::pow(0.5, 0.75)}, {1000.0, 20.0}};
    for (const Case& c : cases)
    {
        std::vector<float> audio(4800, 0.1f);
        // Constant audio at 0.1 has an rms of 0.1 in each window, even the cut ones, so the ratio
        // of target to level is exactly the case's number. 4800 samples have 11 points.
        const std::vector<double> envelope(11, 0.1 * c.target);
        matchLevelEnvelope(audio, envelope.data(), envelope.size(), 48000.0);
        // A stride of 97 shares no factor with the hop of 480, so the samples checked fall at
        // varying places between points.
        for (std::size_t i = 0; i < audio.size(); i += 97)
            ASSERT_NEAR(audio[i], 0.1 * c.gain, 1e-4 * c.gain) << c.target << " at " << i;
    }
    // Between two points the gain moves linearly; past the envelope's end its last value holds.
    std::vector<float> audio(4800, 0.1f);
    // Points 0 to 2 ask for the existing level and point 3 for three times it. Sample 1200 lies
    // halfway between points 2 and 3, so its gain is about 1.64; sample 4000 lies beyond point 3
    // and gets the full 2.28.
    const std::vector<double> step = {0.1, 0.1, 0.1, 0.3};
    matchLevelEnvelope(audio, step.data(), step.size(), 48000.0);
    const double g3 = std::pow(3.0, 0.75);
    EXPECT_NEAR(audio[2 * 480 + 240], 0.1 * (1.0 + 0.5 * (g3 - 1.0)), 1e-4);
    EXPECT_NEAR(audio[4000], 0.1 * g3, 1e-4);
    // Without an envelope the audio is brought to almost nothing.
    std::vector<float> quiet(960, 0.1f);
    matchLevelEnvelope(quiet, nullptr, 0, 48000.0);
    EXPECT_LT(std::fabs(quiet[500]), 1e-4f);
}

// Uses one sine per case, so the change in rms is the filter's gain at that frequency.
TEST(AiShaping, DehissByBin)
{
    constexpr double rate = 48000.0;
    const std::size_t n = 48000;
    struct Case
    {
        double hz;
        float f0; // every grid frame; 0 = unvoiced
        double db;
        double tolerance;
    };
    // The slope case lies 250 Hz from the harmonic at 2000, a quarter of f0. Its gain is mixed
    // half and half from 1 and 0.251, which makes 0.626 or about -4.1 dB. The last case is just as
    // far from a harmonic but stays at 0 dB because of its low frequency.
    const Case cases[] = {
        {9000.0, 0.0f, -12.0, 0.2},    // at and above 8 kHz in every frame
        {9000.0, 200.0f, -12.0, 0.2},
        {2000.0, 200.0f, 0.0, 0.3},    // on the 10th harmonic
        {2100.0, 200.0f, -12.0, 0.3},  // half way between harmonics
        {2100.0, 0.0f, 0.0, 0.2},      // unvoiced frames keep everything below 8 kHz
        {2250.0, 1000.0f, 20.0 * std::log10(1.0 + (std::pow(10.0, -0.6) - 1.0) * 0.07 / 0.14), 0.7}, // on the slope
        {1250.0, 1000.0f, 0.0, 0.2},   // below 1.5 kHz
    };
    for (const Case& c : cases)
    {
        const std::vector<float> audio = sines(n, rate, {c.hz});
        const int frames = gridFrames(n, rate);
        const std::vector<float> f0(static_cast<std::size_t>(frames), c.f0);
        const std::vector<float> out = dehiss(audio, rate, f0, frames, 12.0f);
        ASSERT_EQ(out.size(), n);
        // Leaves out 0.1 s at each end, so what happens at the edges of the audio does not blur
        // the steady gain.
        EXPECT_NEAR(gainDb(out, audio, 4800, n - 4800), c.db, c.tolerance) << c.hz << " Hz, f0 " << c.f0;
    }
    // Nothing to do: unchanged.
    const std::vector<float> audio = sines(4800, rate, {9000.0});
    // Exact equality means that a zero amount or a zero frame count must hand back the input
    // samples themselves, not a resynthesis that is merely close.
    EXPECT_EQ(dehiss(audio, rate, {}, 10, 0.0f), audio);
    EXPECT_EQ(dehiss(audio, rate, {}, 0, 12.0f), audio);
    EXPECT_TRUE(dehiss({}, rate, {}, 10, 12.0f).empty());
}

TEST(AiShaping, EnvelopeWarpAndSpectrumDifference)
{
    // Harmonics falling with frequency: a warp up reads lower, louder bands (positive gains in
    // the middle of the spectrum), a warp down the opposite; no warp gives no change.
    std::vector<float> audio(44100, 0.0f);
    for (int h = 1; h <= 40; ++h)
    {
        // Partials fall as 1/h up to 6000 Hz, which gives the spectral envelope a downward tilt.
        // On a flat envelope a warp would read the same level everywhere and the signs below could
        // not be told apart.
        const std::vector<float> partial = sines(audio.size(), kGridRate, {150.0 * h}, static_cast<float>(0.3 / h));
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] += partial[i];
    }
    const int frames = 80;
    const std::vector<float> f0(40, 150.0f); // shorter than the spectrum: extended with its last value
    // Averages bands 40 to 99 over frames 10 to 69. Spectra are stored band by band, so a value
    // sits at band * frames + frame.
    auto middle = [frames](const std::vector<float>& d) {
        double sum = 0.0;
        for (int b = 40; b < 100; ++b)
            for (int t = 10; t < 70; ++t)
                sum += d[static_cast<std::size_t>(b) * frames + static_cast<std::size_t>(t)];
        return sum / (60.0 * 60.0);
    };
    const std::vector<float> up = envelopeWarpTarget(audio, f0, frames, 1.1f);
    const std::vector<float> down = envelopeWarpTarget(audio, f0, frames, 0.9f);
    const std::vector<float> same = envelopeWarpTarget(audio, f0, frames, 1.0f);
    ASSERT_EQ(up.size(), 128u * frames);
    EXPECT_GT(middle(up), 0.05);
    EXPECT_LT(middle(down), -0.05);
    for (const float v : same)
        ASSERT_NEAR(v, 0.0f, 1e-5f);
    // The warp's gains keep to the same limit of 2.3 in natural log, about 20 dB, as the spectrum
    // difference below.
    for (const float v : up)
        ASSERT_LE(std::fabs(v), 2.3f);
    // Without any pitch values there is nothing to extend, and the target is zero for all 128
    // bands.
    EXPECT_EQ(envelopeWarpTarget(audio, {}, frames, 1.1f), std::vector<float>(128u * frames, 0.0f));

    // The difference of two spectra a constant apart is that constant, clamped to +-2.3.
    const LogMelSpectrogram measured = logMelSpectrogram(audio);
    const int d = measured.frames;
    const std::vector<float> pitch(static_cast<std::size_t>(d), 150.0f);
    // The last shift lies beyond the limit, so 5.0 must come back as 2.3; the others pass through
    // unchanged.
    for (const float shift : {0.0f, 0.5f, -1.0f, 5.0f})
    {
        std::vector<float> target = measured.bands;
        for (float& v : target)
            v += shift;
        const std::vector<float> difference = spectrumDifference(target, measured.bands, pitch, d);
        ASSERT_EQ(difference.size(), measured.bands.size());
        for (const float v : difference)
            ASSERT_NEAR(v, std::clamp(shift, -2.3f, 2.3f), 1e-4f) << shift;
    }
}

// A part with no analysis frames, so the spectral filter leaves the audio alone.
struct ShapingFixture
{
    StudioPart part;
    SlotFinishParams finish;
    std::vector<double> guideRms;

    explicit ShapingFixture(double rate)
    {
        part.slot = 3;
        part.kind = 1;
        finish.rate = rate;
        // At 100 points per second this is 4 s of a flat guide level, longer than the audio shaped
        // with it, so the envelope's end is not reached.
        guideRms.assign(400, 0.1);
    }
};

TEST(AiShaping, AudioIsConvertedOnlyAwayFrom48k)
{
    const std::vector<float> ai = sines(48000, 48000.0, {220.0, 1234.0}, 0.1f);
    // 48000.4 lies within half a hertz of 48000 and must skip the conversion. The durations make
    // the one second of AI audio be cut at 0.9 s and padded with silence at 1.2 s.
    for (const double rate : {48000.0, 44100.0, 48000.4})
        for (const double seconds : {0.9, 1.2})
        {
            ShapingFixture f(rate);
            const auto samples = static_cast<std::uint64_t>(seconds * rate);
            std::vector<float> expected = std::fabs(rate - 48000.0) < 0.5 ? ai : resampleAudio(ai, 48000.0, rate);
            // The length is fixed before the level match. Doing it afterwards would change the
            // last windows, which would then measure samples that are cut away or miss the added
            // silence.
            expected.resize(samples, 0.0f);
            matchLevelEnvelope(expected, f.guideRms.data(), f.guideRms.size(), rate);
            std::vector<float> reference, out;
            shapeAiAudio(ai, f.part, f.guideRms.data(), f.guideRms.size(), samples, f.finish, reference, out);
            EXPECT_EQ(reference, expected) << rate << " Hz, " << seconds << " s";
            // With no analysis frames and no finishing set, the output must equal the reference
            // bit for bit.
            EXPECT_EQ(out, reference);
        }
}

TEST(AiShaping, VoiceEqDehissAndAirCut)
{
    constexpr double rate = 48000.0;
    // One partial lies well below the air band and one inside it, so the air cut must lower the
    // second by 6 dB and leave the first alone.
    const std::vector<float> ai = sines(48000, rate, {300.0, 15000.0}, 0.1f);
    struct Case
    {
        std::uint8_t tone;
        float airCut;
        float dehiss;
        double lowDb;
        double highDb;
    };
    const Case cases[] = {
        {0, 0.0f, 0.0f, 0.0, 0.0},
        {0, 6.0f, 0.0f, 0.0, -6.0},
        {0, 0.05f, 0.05f, 0.0, 0.0}, // at or below 0.05 dB nothing runs
    };
    for (const Case& c : cases)
    {
        ShapingFixture f(rate);
        f.finish.tone = c.tone;
        f.finish.airCut = c.airCut;
        f.finish.dehiss = c.dehiss;
        std::vector<float> reference, out;
        shapeAiAudio(ai, f.part, f.guideRms.data(), f.guideRms.size(), 48000, f.finish, reference, out);
        // Measures each partial by itself against the reference. An rms would mix the two, and
        // comparing with the raw input would include the level match.
        EXPECT_NEAR(20.0 * std::log10(amplitudeAt(out, rate, 300.0, 4800, 43200) / amplitudeAt(reference, rate, 300.0, 4800, 43200)),
                    c.lowDb, 0.3)
            << c.airCut;
        EXPECT_NEAR(20.0 * std::log10(amplitudeAt(out, rate, 15000.0, 4800, 43200) / amplitudeAt(reference, rate, 15000.0, 4800, 43200)),
                    c.highDb, 0.4)
            << c.airCut;
    }

    // NASAL keeps the envelope and runs its four EQ sections in series from a zero state.
    ShapingFixture f(rate);
    f.finish.tone = 4;
    std::vector<float> reference, out;
    shapeAiAudio(ai, f.part, f.guideRms.data(), f.guideRms.size(), 48000, f.finish, reference, out);
    BiquadCascade cascade;
    // The arguments repeat the tone set above and the fixture's kind, so both paths use the same
    // sections. The cascade is fresh, because leftover filter state would change the first samples
    // and break the exact match.
    applyVoiceEq(cascade, 4, 1, rate);
    ASSERT_EQ(cascade.count, 4);
    std::vector<float> expected = reference;
    cascade.process(expected.data(), static_cast<int>(expected.size()));
    EXPECT_EQ(out, expected);
}

TEST(AiShaping, VowelColourAndExtraTarget)
{
    test::ScopedEnvironment environment;
    // With the phase step off, a change in level comes from the spectral target alone.
    environment.set("TORVALUNE_STUDIO_NO_PHASE", "");
    constexpr double rate = 48000.0;
    const std::vector<float> ai = sines(48000, rate, {220.0, 660.0, 1500.0}, 0.1f);
    ShapingFixture f(rate);
    std::vector<float> reference = ai;
    // Repeats the first step of shapeAiAudio, since the guide spectrum has to be built from the
    // audio as it stands after the level match. The comparison of ref with reference below
    // confirms that both agree.
    matchLevelEnvelope(reference, f.guideRms.data(), f.guideRms.size(), rate);
    const LogMelSpectrogram measured = logMelSpectrogram(resampleAudio(reference, rate, kGridRate));
    // The part gets one frame fewer than the measurement, so the two spectra have different
    // strides and must be indexed with their own frame counts.
    const int frames = measured.frames - 1;
    f.part.frameCount = frames;
    f.part.f0.assign(static_cast<std::size_t>(frames), 220.0f);
    struct Case
    {
        const char* name;
        bool vowelShape;
        float guideAbove;  // the guide's spectrum this far above the AI audio's (natural log)
        std::size_t extraSize;
        float extra;
        double db;         // expected change of level
    };
    const std::size_t size = 128u * static_cast<std::size_t>(frames);
    // Turns natural-log amplitude into decibels, about 8.69 dB per unit: an offset of 0.5 is about
    // 4.3 dB.
    const double neper = 20.0 / std::log(10.0);
    // Vowel colour and extra target add up in the log domain before the clamp: 0.5 + 0.3 gives
    // 0.8, about 6.9 dB, while 2.0 + 1.0 is held at 2.3, about 20 dB.
    const Case cases[] = {
        {"no shaping", false, 0.5f, 0, 0.0f, 0.0},
        {"the guide's vowel colour", true, 0.5f, 0, 0.0f, 0.5 * neper},
        {"with the extra target", true, 0.5f, size, 0.3f, 0.8 * neper},
        {"an extra target of the wrong size is left out", true, 0.5f, size - 1, 0.3f, 0.5 * neper},
        {"the extra target alone", false, 0.5f, size, -0.4f, -0.4 * neper},
        {"the sum is clamped", true, 2.0f, size, 1.0f, 2.3 * neper},
    };
    for (const Case& c : cases)
    {
        f.finish.vowelShape = c.vowelShape;
        f.part.spectra.assign(size, 0.0f);
        for (int b = 0; b < 128; ++b)
            for (int t = 0; t < frames; ++t)
                f.part.spectra[static_cast<std::size_t>(b) * frames + t] =
                    measured.bands[static_cast<std::size_t>(b) * measured.frames + t] + c.guideAbove;
        const std::vector<float> extra(c.extraSize, c.extra);
        std::vector<float> ref, out;
        shapeAiAudio(ai, f.part, f.guideRms.data(), f.guideRms.size(), 48000, f.finish, ref, out,
                     c.extraSize > 0 ? &extra : nullptr);
        EXPECT_EQ(ref, reference) << c.name;
        // The offset is the same in all bands and frames, so the overall rms shows it without
        // looking at single frequencies.
        EXPECT_NEAR(gainDb(out, ref, 9600, 38400), c.db, 0.3) << c.name;
    }
}

TEST(AiShaping, PhaseAndGuardSwitches)
{
    constexpr double rate = 48000.0;
    const std::vector<float> ai = sines(48000, rate, {660.0, 1320.0, 1980.0, 2640.0}, 0.1f);
    // Returns the reference and the output for one kind and slot with all else fixed, seed
    // included, so a difference between two calls comes from the arguments or the environment.
    auto shaped = [&ai](int kind, int slot) {
        ShapingFixture f(rate);
        f.part.kind = kind;
        f.part.slot = slot;
        f.part.frameCount = gridFrames(ai.size(), rate);
        f.part.f0.assign(static_cast<std::size_t>(f.part.frameCount), 660.0f);
        f.finish.settingsSeed = 42;
        std::vector<float> reference, out;
        shapeAiAudio(ai, f.part, f.guideRms.data(), f.guideRms.size(), 48000, f.finish, reference, out);
        return std::make_pair(reference, out);
    };
    auto largestDifference = [](const std::vector<float>& a, const std::vector<float>& b) {
        float worst = 0.0f;
        // Adding to i instead of subtracting from size() keeps the unsigned comparison from
        // wrapping when the audio is shorter than the margin.
        for (std::size_t i = 4800; i + 4800 < a.size(); ++i)
            worst = std::max(worst, std::fabs(a[i] - b[i]));
        return worst;
    };

    {
        test::ScopedEnvironment environment;
        environment.set("TORVALUNE_STUDIO_NO_PHASE", "");
        const auto [reference, out] = shaped(1, 3);
        EXPECT_LT(largestDifference(out, reference), 1e-3f); // a zero target and no phase step
        environment.set("TORVALUNE_STUDIO_NO_GUARD", "");
        // Here out was made with kind 1 before this variable was set, so equality also requires
        // that the guard changes nothing when the target is zero.
        EXPECT_EQ(shaped(0, 3).second, out); // the guard is off for men and with NO_GUARD
    }
    test::ScopedEnvironment environment;
    environment.set("TORVALUNE_STUDIO_NO_PHASE", std::nullopt);
    const auto [reference, out] = shaped(1, 3);
    EXPECT_GT(largestDifference(out, reference), 0.01f); // the phase step moves the waveform
    // The phase step may move individual samples, but the level has to stay within 5 percent.
    EXPECT_NEAR(rms(out, 4800, 43200), rms(reference, 4800, 43200), 0.05 * rms(reference, 4800, 43200));
    EXPECT_EQ(shaped(1, 3).second, out);  // seeded by the settings and the slot
    EXPECT_NE(shaped(1, 4).second, out);
}

// A guide record at 100 frames per second that is quiet from 1 s to 3 s.
PrerenderSlot quietRecord()
{
    PrerenderSlot record;
    record.slot = 3;
    record.rowsPerSecond = 100.0;
    record.level.assign(400, 0.5f);
    // Rows 100 to 299 are silent, which at 48 kHz is samples 48000 up to but not including 144000.
    std::fill(record.level.begin() + 100, record.level.begin() + 300, 0.0f);
    return record;
}

TEST(AiShaping, BreathPassSilencesQuietStretchesWithCrossfades)
{
    constexpr double rate = 48000.0;
    PrerenderSlot record = quietRecord();
    record.level[350] = 0.01f; // exactly 0.01 is not quiet
    SlotFinishParams finish;
    finish.rate = rate;
    // Holds the address of the local record, so the record must outlive finish, and later edits to
    // it are seen by the next breathPass call.
    finish.guideRecord = &record;

    std::vector<float> audio(4 * 48000, 1.0f);
    const BreathPassResult result = breathPass(audio, finish, 0);
    EXPECT_DOUBLE_EQ(result.silentSeconds, 2.0);
    EXPECT_DOUBLE_EQ(result.breathSeconds, 0.0);
    // A 20 ms crossfade (960 samples) centred on each edge of the stretch.
    for (std::size_t i = 48000 + 480; i < 144000 - 480; ++i)
        ASSERT_EQ(audio[i], 0.0f) << i;
    // The first fade runs from 47520 to 48480, so this is the last sample before it. Sample 47760
    // is a quarter of the way through, hence 0.75, and 48000 is the middle.
    EXPECT_FLOAT_EQ(audio[48000 - 481], 1.0f);
    EXPECT_FLOAT_EQ(audio[48000], 0.5f);
    EXPECT_FLOAT_EQ(audio[48000 - 240], 0.75f);
    EXPECT_FLOAT_EQ(audio[144000], 0.5f);
    EXPECT_FLOAT_EQ(audio[144000 + 480], 1.0f);
    // Sample 168000 belongs to row 350, the one set to the threshold, and must keep its full
    // level.
    EXPECT_FLOAT_EQ(audio[350 * 480], 1.0f);

    // Breath clips (start on the guide render's timeline) that reach past either end of a stretch
    // that starts at 1000 samples: only what falls inside is added and counted.
    record.level.assign(400, 0.5f);
    // The stretch covers 1000 to 5799 on the guide's timeline. This clip runs from 900 to 1199, so
    // its last 200 samples land at the start of the stretch; the next begins at 5750 and fits 50
    // samples. Together that makes the 250 counted below.
    record.chunks.push_back({900, std::vector<float>(300, 0.25f)});
    record.chunks.push_back({1000 + 4750, std::vector<float>(100, 0.5f)});
    record.chunks.push_back({20000, std::vector<float>(10, 0.5f)}); // wholly outside
    std::vector<float> stretch(4800, 0.0f);
    const BreathPassResult added = breathPass(stretch, finish, 1000);
    EXPECT_DOUBLE_EQ(added.breathSeconds, 250.0 / rate);
    EXPECT_EQ(std::count(stretch.begin(), stretch.begin() + 200, 0.25f), 200);
    EXPECT_EQ(stretch[200], 0.0f);
    EXPECT_EQ(std::count(stretch.begin() + 4750, stretch.end(), 0.5f), 50);
    // No record: nothing changes.
    SlotFinishParams none;
    std::vector<float> untouched(100, 1.0f);
    EXPECT_DOUBLE_EQ(breathPass(untouched, none, 0).silentSeconds, 0.0);
    EXPECT_EQ(untouched, std::vector<float>(100, 1.0f));
}

TEST(AiShaping, ShapeAiPartLevelAndBreaths)
{
    constexpr double rate = 48000.0;
    const PrerenderSlot record = quietRecord();
    StudioPart part;
    part.slot = 7;
    part.kind = 1;
    StudioAiPrep prep;
    prep.finish.rate = rate;
    prep.finish.guideRecord = &record;
    prep.guideSamples = 4 * 48000;
    // One value for each 10 ms point of the 4 s, including the point at the very end.
    prep.guideRms.assign(401, 0.2);
    const std::vector<float> ai = sines(4 * 48000, rate, {220.0}, 0.05f);
    // The level step moves the audio three quarters of the way (in log) toward the guide's level.
    const double own = 0.05 / std::sqrt(2.0);
    // With a level of about 0.035 and a guide at 0.2 this gives about 0.130, a gain of 3.7 and so
    // well under the cap.
    const double level = std::pow(own, 0.25) * std::pow(0.2, 0.75);

    for (const bool breathQuiet : {false, true})
    {
        prep.breathQuiet = breathQuiet; // off when TORVALUNE_STUDIO_NO_BREATHS is present
        testing::internal::CaptureStdout();
        const std::vector<float> out = shapeAiPart(part, prep, ai, nullptr, true);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(out.size(), prep.guideSamples);
        if (breathQuiet)
        {
            // The line names the part's slot, 7, not the record's, 3. The record has no breath
            // clips, hence 0.0 s of inhalations.
            EXPECT_EQ(printed, "    slot  7 breath: the AI singer silent for 2.0 s, its own inhalations 0.0 s\n");
            // This range lies inside the silent stretch, clear of both fades, so the result must
            // be exactly zero.
            EXPECT_EQ(rms(out, 49000, 143000), 0.0);
        }
        else
        {
            EXPECT_EQ(printed, "");
            EXPECT_NEAR(rms(out, 49000, 143000), level, 0.002);
        }
        // Ends before the first fade begins at sample 47520, so the level must be the same with
        // and without the breath pass.
        EXPECT_NEAR(rms(out, 4800, 43200), level, 0.002);
    }

    // No AI audio: silence of the part's length.
    const std::vector<float> silent = shapeAiPart(part, prep, {}, nullptr, false);
    // The length comes from prep.guideSamples, as there is no AI audio to take it from.
    EXPECT_EQ(silent, std::vector<float>(prep.guideSamples, 0.0f));
}

TEST(AiShaping, PerSingerFinishingAmounts)
{
    // Names must match as a whole: tenor_10 must not pick up the amount of tenor_1, nor alto that
    // of alto_2. A singer not in the list gets 0.
    const struct
    {
        const char* singer;
        float amount;
    } cases[] = {{"tenor_1", 0.5f}, {"tenor_10", 0.0f}, {"alto_2", 0.3f}, {"alto", 0.0f}, {"", 0.0f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(finishAmountIn("alto_2:0.3,tenor_1:0.5", c.singer), c.amount) << c.singer;

    test::ScopedEnvironment environment;
    environment.set("TORVALUNE_STUDIO_DEHISS", "tenor_1:12");
    environment.set("TORVALUNE_STUDIO_AIR_CUT", "tenor_1:3,bass_2:4.5");
    EXPECT_FLOAT_EQ(dehissAmountFor("tenor_1"), 12.0f);
    EXPECT_FLOAT_EQ(airCutAmountFor("bass_2"), 4.5f);
    EXPECT_FLOAT_EQ(airCutAmountFor("tenor_10"), 0.0f);
    // The same singer had 12 a moment ago, so the amount has to be read from the environment on
    // each call; a value kept from the first call would fail here.
    environment.set("TORVALUNE_STUDIO_DEHISS", "-");
    EXPECT_FLOAT_EQ(dehissAmountFor("tenor_1"), 0.0f);
    environment.set("TORVALUNE_STUDIO_DEHISS", std::nullopt);
    environment.set("TORVALUNE_STUDIO_AIR_CUT", "");
    EXPECT_FLOAT_EQ(dehissAmountFor("tenor_1"), 0.0f);
    EXPECT_FLOAT_EQ(airCutAmountFor("tenor_1"), 0.0f);
}

} // namespace
} // namespace torvalune::studio
