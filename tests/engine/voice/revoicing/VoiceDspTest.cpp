/*
 * Drives the re-voicing voice offline and checks what it does inside and how it sounds. Most tests
 * synthesise a lead, push all of it into a LeadInput so that its pitch marks exist, then let
 * VoiceDsp read it block by block from position 0 under a RevoiceControl. Some call nextGrain,
 * spawnFormantGrain or latticeStep directly and inspect the grain, player and lattice state;
 * others measure level, pitch, periodicity or high-band energy of the rendered sound. A VoiceDsp
 * keeps its state between calls, so blocks must follow one another without gaps, and tests that
 * need a fresh start call reset or build a new voice.
 */
#include "engine/voice/revoicing/VoiceDsp.h"

#include "engine/voice/VoiceFixtures.h"
#include "engine/voice/filters/GrainWindow.h"
#include "settings/dsp/Biquad.h"
#include "settings/dsp/PitchDetector.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

// A lead fed as the engine feeds it; the voice then reads it from position 0 on, the marks far
// ahead of it already made.
struct RevoicedLead
{
    std::unique_ptr<LeadInput> lead = std::make_unique<LeadInput>();
    std::unique_ptr<VoiceDsp> dsp = std::make_unique<VoiceDsp>();
    std::int64_t position = 0;

    explicit RevoicedLead(const std::vector<float>& x, const test::HopPitch& pitch,
                          const std::function<bool(std::int64_t)>& weak = {})
    {
        lead->prepare(kRate, 192);
        test::feedLead(*lead, x, pitch, 128, weak);
        dsp->prepare(kRate);
    }

    // Position carries over between calls, so a second render goes on in the lead where the first
    // stopped. The last block may be short: 20000 samples in blocks of 128 give 156 full blocks
    // and one of 32.
    std::vector<float> render(std::size_t length, const RevoiceControl& control, std::int32_t block = 128)
    {
        std::vector<float> out(length);
        for (std::size_t at = 0; at < length; at += static_cast<std::size_t>(block))
        {
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), length - at));
            dsp->process(out.data() + at, n, position, 0, lead.get(), control);
            position += n;
        }
        return out;
    }
};

// Full gain for both the voiced and the consonant bus; the remaining fields keep their defaults
// until a test changes them.
RevoiceControl singing(float f0)
{
    RevoiceControl c;
    c.f0 = f0;
    c.voicedGain = 1.0f;
    c.consonantGain = 1.0f;
    return c;
}

// The range must not be empty: with from equal to to, the division is 0 / 0 and the result NaN,
// which fails whatever comparison it is used in.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Counts one bus at a time: true for the voiced grains, false for the grains that carry
// consonants. Idle slots count for neither.
int activeGrains(const VoiceDsp& dsp, bool voiced)
{
    int n = 0;
    for (const VoiceDsp::Grain& g : dsp.grains)
        n += g.active && g.voicedBus == voiced ? 1 : 0;
    return n;
}

TEST(VoiceDsp, HannTableAndWindow)
{
    const std::array<float, 1026>& table = hannTable();
    EXPECT_EQ(&table, &hannTable()) << "one table per process";
    // Entry 1024 is the window's end and 1025 one more zero after it, so interpolating between
    // entry i and i + 1 stays inside the table even at phase 1.
    for (const auto& [i, value] : {std::pair{0, 0.0f}, std::pair{256, 0.5f}, std::pair{512, 1.0f},
                                   std::pair{768, 0.5f}, std::pair{1024, 0.0f}, std::pair{1025, 0.0f}})
        EXPECT_NEAR(table[static_cast<std::size_t>(i)], value, 1e-6f) << i;
    EXPECT_NEAR(grainWindow(table, 0.5f), 1.0f, 1e-6f);
    // Phase 0.25 lands on entry 256 of 1024; half a table step more lies midway between 256 and
    // 257, so linear interpolation must give their mean.
    EXPECT_NEAR(grainWindow(table, 0.25f + 0.5f / 1024.0f), 0.5f * (table[256] + table[257]), 1e-6f);
    EXPECT_EQ(grainWindow(table, 1.5f), 0.0f);
    EXPECT_EQ(grainWindow(table, -0.5f), 0.0f);
}

TEST(VoiceDsp, ReadsTheLeadCubicallyInsideTheValidWindowOnly)
{
    LeadInput lead;
    lead.prepare(kRate, 192);
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.001f * static_cast<float>(i);
    lead.push(ramp.data(), 1000);
    struct Case
    {
        double position;
        float expected;
    };
    // Four points are needed, one before the position and two after its whole part. With samples 0
    // to 999 pushed, 997.0 uses 996 to 999 and is the last whole position served, while 998.0
    // would need sample 1000 and 0.5 would need sample -1, so both read as 0. Cubic interpolation
    // is exact on a ramp, hence 0.50025 at 500.25.
    for (const Case& c : {Case{0.5, 0.0f}, Case{1.0, 0.001f}, Case{500.25, 0.50025f}, Case{996.9, 0.9969f},
                          Case{997.0, 0.997f}, Case{998.0, 0.0f}, Case{-3.0, 0.0f}, Case{std::nan(""), 0.0f}})
        EXPECT_NEAR(VoiceDsp::readLeadCubic(lead, c.position), c.expected, 1e-5f) << c.position;

    // Samples overwritten by the ring's wrap are no longer read.
    std::vector<float> more(static_cast<std::size_t>(LeadInput::kRingSize), 0.25f);
    lead.push(more.data(), static_cast<std::int32_t>(more.size()));
    // With 1000 samples pushed before a full ring more, oldest is 1000. Position 1001.5 would use
    // 1000 to 1003, which the ring still holds, yet it reads 0: the reader stays at least one
    // sample clear of the end that is overwritten next. Position 1002.5 is far enough in.
    const double oldest = static_cast<double>(lead.written - LeadInput::kRingSize);
    EXPECT_EQ(VoiceDsp::readLeadCubic(lead, oldest + 1.5), 0.0f);
    EXPECT_FLOAT_EQ(VoiceDsp::readLeadCubic(lead, oldest + 2.5), 0.25f);
}

TEST(VoiceDsp, FewerThanTwoMarksGiveNoGrains)
{
    LeadInput lead;
    lead.prepare(kRate, 192);
    VoiceDsp dsp;
    dsp.prepare(kRate);
    // Without marks there is no lead period to work from, and the result is 240 samples, 5 ms at
    // this rate, not the 218.2 samples of a 220 Hz period.
    EXPECT_FLOAT_EQ(dsp.nextGrain(0.0, 0.0f, 0, lead, singing(220.0f)), 240.0f);
    // One mark written straight into the ring: a period needs two neighbouring marks, so this is
    // the largest count that must still give silence.
    lead.marks[0] = PitchMark{100.0, 218.0f, 0.3f, true, false};
    lead.marksWritten = 1;
    // Filled with ones so that the zeros found below prove process wrote the whole block.
    std::vector<float> out(1024, 1.0f);
    dsp.process(out.data(), 1024, 0, 0, &lead, singing(220.0f));
    for (const float v : out)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(activeGrains(dsp, true) + activeGrains(dsp, false), 0);
    EXPECT_FALSE(dsp.isIdle()) << "asked to sing";
}

TEST(VoiceDsp, GrainsClampTheRatioAndReplaceTheOneFurthestAlong)
{
    RevoicedLead r(test::pulseVowelLead(220.0, 24000), test::constantPitch(220.0f));
    VoiceDsp& dsp = *r.dsp;
    for (const auto& [asked, used] : {std::pair{2.0f, 1.45f}, std::pair{0.3f, 0.7f}, std::pair{1.1f, 1.1f}})
    {
        // Frees the grain slots, so the new grain lands in slot 0, where the step is read below.
        // The ratios show the limits: 2.0 is held to 1.45, 0.3 is raised to 0.7, and 1.1 passes
        // unchanged.
        dsp.reset(1);
        RevoiceControl c = singing(330.0f); // shifted up: plain grains
        c.formantRatio = asked;
        dsp.nextGrain(8000.0, 0.0f, 0, *r.lead, c);
        EXPECT_FLOAT_EQ(dsp.formantRatio, used);
        ASSERT_EQ(activeGrains(dsp, true), 1);
        EXPECT_DOUBLE_EQ(dsp.grains[0].step, used);
        EXPECT_FALSE(dsp.lpcMode);
    }

    // All 16 busy: the new grain goes to the slot whose window is furthest along.
    dsp.reset(1);
    // The window phases are 0.05 x (k mod 11): slots 0 to 10 run from 0 to 0.5 and slots 11 to 15
    // start over from 0 to 0.2. Slot 10 is therefore the one furthest along, though neither first
    // nor last. All start on the consonant bus, so the single voiced slot afterwards is the
    // replaced one.
    for (int k = 0; k < VoiceDsp::kGrainCount; ++k)
        dsp.grains[static_cast<std::size_t>(k)] = VoiceDsp::Grain{true, false, 10.0, 1.0, 0.05f * static_cast<float>(k % 11), 0.001f, 0.1f};
    dsp.nextGrain(8000.0, 0.0f, 0, *r.lead, singing(330.0f));
    for (int k = 0; k < VoiceDsp::kGrainCount; ++k)
        EXPECT_EQ(dsp.grains[static_cast<std::size_t>(k)].voicedBus, k == 10) << k;
    // The grain may start at a mark some way from the time asked for, so the position is only held
    // to two lead periods of 218.2 samples and 2 samples more.
    EXPECT_NEAR(dsp.grains[10].position, 8000.0, 2.0 * 218.2 + 2.0);
}

TEST(VoiceDsp, LpcModeSwitchesWithHysteresis)
{
    RevoicedLead r(test::pulseVowelLead(220.0, 24000), test::constantPitch(220.0f));
    VoiceDsp& dsp = *r.dsp;
    // The grain is two lead periods long: w / P = 2 x 2^(semitones / 12).
    struct Case
    {
        float semitones;
        bool lpc;
    };
    double time = 6000.0;
    // The voice is not reset between rows, since the earlier mode is what decides at -4. There w /
    // P is 1.59, which stays plain coming from plain and stays LPC coming from LPC; only 1.26 (at
    // -8) switches on and only 1.78 (at -2) switches off. Reordering the rows changes the expected
    // values.
    for (const Case& c : {Case{-4.0f, false}, Case{-8.0f, true}, Case{-4.0f, true}, Case{-2.0f, false}, Case{-4.0f, false}})
    {
        dsp.nextGrain(time, 0.0f, 0, *r.lead, singing(220.0f * std::exp2(c.semitones / 12.0f)));
        EXPECT_EQ(dsp.lpcMode, c.lpc) << c.semitones;
        EXPECT_NEAR(dsp.pitchShiftSemis, c.semitones, 0.05f);
        time += 300.0;
    }
    // An octave up gives w / P = 4, far on the plain side, so only singOn can be what turns the
    // LPC mode on here.
    RevoiceControl vowel = singing(440.0f);
    vowel.singOn = 1;
    dsp.nextGrain(time, 0.0f, 0, *r.lead, vowel);
    EXPECT_TRUE(dsp.lpcMode) << "a sing-on vowel always whitens";
    EXPECT_TRUE(dsp.bankMode);
}

TEST(VoiceDsp, LatticeOverTheResidualRebuildsTheGrain)
{
    for (const double f0 : {220.0, 110.0})
    {
        SCOPED_TRACE(f0);
        RevoicedLead r(test::pulseVowelLead(f0, 24000), test::constantPitch(static_cast<float>(f0)));
        VoiceDsp& dsp = *r.dsp;
        // 24000 samples hold about 55 periods at 110 Hz and 110 at 220 Hz, so mark 40 exists for
        // both pitches and has plenty of lead before it.
        const PitchMark& mark = r.lead->marks[40];
        ASSERT_TRUE(mark.voiced);
        const float ratio = 1.2f;
        dsp.spawnFormantGrain(*r.lead, mark, mark.period, mark.period, ratio, 0.0f, 1.0f, 0);
        ASSERT_TRUE(dsp.players[0].active);
        ASSERT_FALSE(dsp.playersIdle);
        // If the coefficients were still gliding, the first samples would pass through a lattice
        // other than the one that matches the residual, and the exact rebuild checked below could
        // not hold.
        EXPECT_EQ(dsp.latticeSteps, 0) << "coefficients set at once from idle";
        const std::int32_t n = dsp.players[0].length;
        // Two lead periods read at 1.2 times speed last 1 / 1.2 as long: about 2 x 218.2 / 1.2,
        // cut to 363 samples, at 220 Hz.
        EXPECT_EQ(n, static_cast<std::int32_t>(2.0f * mark.period / ratio));

        double signal = 0.0, residual = 0.0, error = 0.0;
        for (std::int32_t k = 0; k < n; ++k)
        {
            const float e = dsp.grainStore[static_cast<std::size_t>(k)];
            // The lattice is recursive, so the residual has to go in from k = 0 in order, once.
            // The grain before whitening is still in scratch and serves as the reference; spawning
            // another grain first would overwrite what is compared.
            const float y = dsp.latticeStep(e);
            const float x = dsp.scratch[static_cast<std::size_t>(k)];
            signal += static_cast<double>(x) * x;
            residual += static_cast<double>(e) * e;
            error += static_cast<double>(y - x) * (y - x);
        }
        EXPECT_GT(signal, 1e-3);
        // The error may hold 1e-8 of the grain's energy, which is 80 dB under it: room for float
        // rounding but not for a wrong coefficient. The residual must lose at least half the
        // energy, or 3 dB.
        EXPECT_LT(error, 1e-8 * signal) << "the lattice inverts the prediction filter";
        EXPECT_LT(residual, 0.5 * signal) << "the prediction whitens";
    }
}

TEST(VoiceDsp, ReVoicedLeadSingsTheNewPitchWithoutAllocating)
{
    for (const float semitones : {5.0f, -5.0f})
    {
        SCOPED_TRACE(semitones);
        RevoicedLead r(test::pulseVowelLead(220.0, 48000), test::constantPitch(220.0f));
        const float target = 220.0f * std::exp2(semitones / 12.0f);
        RevoiceControl c = singing(target);
        std::vector<float> out(280 * 128, 0.0f);
        {
            // The counters cover the process calls alone. The output buffer is made before this
            // scope and the detector after it, and the loop is written out because render
            // allocates its result and would be counted.
            test::AllocationScope allocations;
            test::LockScope locks;
            for (std::size_t at = 0; at < out.size(); at += 128)
            {
                r.dsp->process(out.data() + at, 128, r.position, 0, r.lead.get(), c);
                r.position += 128;
            }
            EXPECT_EQ(allocations.allocations(), 0u);
            EXPECT_EQ(allocations.deallocations(), 0u);
            EXPECT_EQ(locks.locks(), 0u);
        }
        PitchDetector detector;
        detector.setup(kRate, 60.0f, 1000.0f, 40.0f);
        std::vector<float> window(static_cast<std::size_t>(detector.windowSize()));
        int measured = 0;
        // The first quarter second is left out so that the voice's start does not enter the
        // measurement.
        for (std::size_t at = 12000; at + window.size() < out.size(); at += 4000)
        {
            std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at), window.size(), window.begin());
            const PitchEstimate e = detector.detect(window.data());
            EXPECT_GT(e.clarity, 0.8f);
            // One percent is about 17 cents: at five semitones up the target is 293.7 Hz and the
            // result must lie within 2.9 Hz.
            EXPECT_NEAR(e.f0, target, 0.01f * target) << at;
            ++measured;
        }
        // Makes sure the loop ran at least five times; with too short an output the checks inside
        // it would pass by not being reached.
        EXPECT_GT(measured, 4);
        EXPECT_NEAR(r.dsp->pitchShiftSemis, semitones, 0.05f);
    }
}

// A sung "oo" as a voice sings it: a strong fundamental (the harmonics fall 18 dB an octave),
// slow random jitter (about 0.7 % of the period), shimmer (about 5 %), harmonics whose phases
// wander against the fundamental (about 0.6 rad, so the period's shape and energy centre move
// from period to period), a little breath noise, and a 40 ms glide up two semitones at `change`.
struct SungOo
{
    std::vector<float> x;
    std::vector<float> hz; // the pitch at every sample
};

SungOo sungOo(double f0, std::size_t length, std::size_t change)
{
    constexpr int kHarmonics = 40;
    SungOo lead{std::vector<float>(length), std::vector<float>(length)};
    // A fixed seed makes the tone the same on each run, so the limits below can be tight. It must
    // not be 0, since this xorshift maps 0 to 0 and the noise would vanish.
    std::uint32_t noise = 0x2545F491u;
    const auto white = [&noise] {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        // Read as a signed number and scaled by 2^-31, the 32 bits give values from -1 up to just
        // under 1.
        return static_cast<double>(static_cast<std::int32_t>(noise)) * 0x1.0p-31;
    };
    // One-pole random walks, 0.004 a sample: rms = gain x 0.045.
    const auto wander = [&white](double& state, double gain) { state += (white() * gain - state) * 0.004; };
    double jitter = 0.0, shimmer = 0.0, phase = 0.0;
    std::array<double, kHarmonics + 1> drift{};
    const double glide = 0.04 * kRate;
    for (std::size_t i = 0; i < length; ++i)
    {
        // With the walk's rms of gain x 0.045, 0.16 gives 0.0072, the 0.7 % of jitter, and 1.2
        // gives 0.054, the 5 % of shimmer.
        wander(jitter, 0.16);
        wander(shimmer, 1.2);
        const double into = std::clamp((static_cast<double>(i) - static_cast<double>(change)) / glide, 0.0, 1.0);
        // The raised cosine goes from 0 to 2 twelfths of an octave: no shift at into = 0, one
        // semitone at 0.5 and two at 1. Its slope is 0 at both ends, so the glide itself adds no
        // corner to the pitch.
        const double note = f0 * std::exp2((1.0 - std::cos(std::numbers::pi * into)) / 12.0);
        lead.hz[i] = static_cast<float>(note);
        // The phase is summed up sample by sample, so the waveform stays continuous while the
        // pitch moves. Jitter enters only here: hz holds the smooth note, and the pitch given to
        // the lead does not follow the single periods.
        phase += note * (1.0 + jitter) / kRate;
        double v = 0.0;
        for (int h = 1; h <= kHarmonics && h * note < 0.45 * kRate; ++h)
        {
            // The fundamental keeps zero drift and is the reference the other phases wander
            // against. For the others 13 x 0.045 gives about 0.6 rad.
            if (h > 1)
                wander(drift[static_cast<std::size_t>(h)], 13.0);
            v += std::sin(2.0 * std::numbers::pi * h * phase + drift[static_cast<std::size_t>(h)]) * std::pow(h, -3.0);
        }
        lead.x[i] = static_cast<float>(0.25 * (1.0 + shimmer) * v + 0.005 * white());
    }
    return lead;
}

// A steady lead that swells and fades six times a second by a quarter, brighter as it swells (every
// third harmonic rising), as a singer's tone does with the vibrato. Shifted up, a part repeats lead
// periods in a pattern that recurs every few grains; repeated so, the differences between
// neighbouring periods sound at the lead's own pitch unless the grains pass smoothly from one
// period to the next.
SungOo swellingTone(double f0, std::size_t length)
{
    SungOo lead{std::vector<float>(length), std::vector<float>(length, static_cast<float>(f0))};
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i) / kRate;
        // swell runs from -0.5 to 0.5, which takes the level factor below from 0.75 to 1.25 and
        // bright from -0.15 to 0.45.
        const double swell = 0.5 * std::sin(2.0 * std::numbers::pi * 6.0 * t);
        const double bright = 0.15 + 0.6 * swell;
        double v = 0.0;
        // The harmonics end below 8 kHz, 30 of them at 262 Hz. The first term falls with h
        // squared; the second adds to harmonics 3, 6, 9 and so on, falls only with h and follows
        // bright.
        for (int h = 1; h * f0 < 8000.0; ++h)
            v += std::sin(2.0 * std::numbers::pi * h * f0 * t) * ((1.0 - bright) / (h * h) + (h % 3 == 0 ? bright / h : 0.0));
        lead.x[i] = static_cast<float>(0.2 * (1.0 + 0.5 * swell) * v);
    }
    return lead;
}

// The Hann-windowed magnitude of x[at, at + n) at hz.
double magnitudeAt(const std::vector<float>& x, std::size_t at, std::size_t n, double hz)
{
    double re = 0.0, im = 0.0;
    for (std::size_t k = 0; k < n; ++k)
    {
        // The window keeps the strong new fundamental from leaking into the reading at the lead's
        // pitch. In 4096 samples 262 Hz and 392.6 Hz lie 11 bins apart, where an unwindowed sum
        // would still leak at around -30 dB and hide the levels tested for.
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
        const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(k) / kRate;
        re += x[at + k] * w * std::cos(a);
        im -= x[at + k] * w * std::sin(a);
    }
    // The sum is not divided by n or the window's gain, so it means something only as a ratio to
    // another value taken with the same n.
    return std::hypot(re, im);
}

// The largest normalised autocorrelation of x[at, at + n) over lags within 3 % of period.
double periodicity(const std::vector<float>& x, std::size_t at, std::size_t n, double period)
{
    double best = -1.0;
    // The caller must leave room for n plus the longest lag after at. For a period of 366.4
    // samples the lags run from 355 to 378.
    for (auto lag = static_cast<std::size_t>(0.97 * period); lag <= static_cast<std::size_t>(1.03 * period) + 1; ++lag)
    {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (std::size_t k = 0; k < n; ++k)
        {
            xy += static_cast<double>(x[at + k]) * x[at + k + lag];
            xx += static_cast<double>(x[at + k]) * x[at + k];
            yy += static_cast<double>(x[at + k + lag]) * x[at + k + lag];
        }
        // The small term keeps silence from dividing 0 by 0: it then scores 0, which counts as not
        // periodic.
        best = std::max(best, xy / std::sqrt(xx * yy + 1e-30));
    }
    return best;
}

// Takes a copy because sorting reorders it. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Re-voiced from a jittered, shimmering lead, an upward part keeps the lead's own pitch far under
// its new fundamental, a downward part stays periodic at its new period, and the note change
// makes no high-band burst over the notes' steady level. An upward part of a swelling lead keeps
// the lead's pitch under too.
TEST(VoiceDsp, JitteredLeadReVoicesWithoutItsPitchOrAClick)
{
    struct Case
    {
        float semitones;
        float formantRatio;
        double sourceUnderDb; // at most, upward shifts
        double periodicShare; // at least, downward shifts
        bool swelling;        // the steady swelling tone instead of the sung "oo" with its note change
    };
    const Case cases[] = {
        {12.0f, 1.0f, -46.0, 0.0, false},
        {7.0f, 1.1f, -46.0, 0.0, false},
        {-12.0f, 0.85f, 0.0, 0.95, false},
        {-24.0f, 0.85f, 0.0, 0.85, false},
        {12.0f, 1.1f, -65.0, 0.0, true},
        {7.0f, 1.1f, -65.0, 0.0, true},
    };
    constexpr double kLeadHz = 262.0;
    const std::size_t length = 72192; // whole blocks of 128
    const std::size_t change = 36096;
    const SungOo sung = sungOo(kLeadHz, length, change);
    const SungOo swelling = swellingTone(kLeadHz, length);
    for (const Case& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.semitones << (k.swelling ? " semitones, swelling tone" : " semitones, sung oo"));
        const SungOo& lead = k.swelling ? swelling : sung;
        const auto pitch = [&lead](std::int64_t hop) {
            // Takes the pitch at the middle of the hop of 192 samples and stays on the last sample
            // past the end: hop 376 would ask for 72288 and gets 72191.
            return lead.hz[std::min(lead.hz.size() - 1, static_cast<std::size_t>(hop * 192 + 96))];
        };
        RevoicedLead r(lead.x, pitch);
        RevoiceControl c = singing(0.0f);
        c.formantRatio = k.formantRatio;
        c.periodJitter = k.swelling ? 0.0f : 0.0027f; // the swelling rows isolate the grains from the voice's own jitter
        std::vector<float> out(length, 0.0f);
        for (std::size_t at = 0; at < length; at += 128)
        {
            // The part follows the lead's note at a fixed interval, set once a block. The glide of
            // 1920 samples thus reaches the voice in 15 steps, and those steps are part of what
            // the burst check below listens to.
            c.f0 = lead.hz[at] * std::exp2(k.semitones / 12.0f);
            r.dsp->process(out.data() + at, 128, r.position, 0, r.lead.get(), c);
            r.position += 128;
        }

        const double hz = kLeadHz * std::exp2(k.semitones / 12.0);
        const double period = kRate / hz;
        // Pitch is judged within the first note only, from 0.2 s after the start to 0.1 s before
        // the change, because hz and period above are computed for that note.
        const std::size_t steadyFrom = 9600, steadyTo = change - 4800;
        if (k.semitones > 0.0f)
        {
            std::vector<double> under;
            // Nine windows overlapping by half fit here; the median then keeps one odd window from
            // deciding the result.
            for (std::size_t at = steadyFrom; at + 4096 <= steadyTo; at += 2048)
                under.push_back(20.0 * std::log10(magnitudeAt(out, at, 4096, kLeadHz) / magnitudeAt(out, at, 4096, hz)));
            EXPECT_LE(medianOf(under), k.sourceUnderDb) << "the lead's own pitch against the new fundamental, dB";
        }
        else
        {
            // At least three periods are compared: 2048 samples cover more than five at an octave
            // down, while two octaves down the period is 732.8 and 2198 samples are used.
            const auto n = static_cast<std::size_t>(std::max(2048.0, 3.0 * period));
            int frames = 0, periodic = 0;
            for (std::size_t at = steadyFrom; at + n + 1.1 * period <= steadyTo; at += 512, ++frames)
                periodic += periodicity(out, at, n, period) >= 0.7 ? 1 : 0;
            EXPECT_GE(static_cast<double>(periodic) / frames, k.periodicShare) << "frames periodic at the new period";
        }

        if (k.swelling)
            continue;
        // The high band (above 6 kHz, fourth order) in 5 ms windows around the change, against
        // the louder of the two notes' steady medians.
        Biquad high1, high2;
        designHighPass(high1, 6000.0f, 0.5412f, static_cast<float>(kRate));
        designHighPass(high2, 6000.0f, 1.3066f, static_cast<float>(kRate));
        std::vector<double> level;
        // The filters run from the first sample through the whole output without a reset, so their
        // state carries across the 5 ms windows and their own start lies far from the windows
        // compared.
        for (std::size_t at = 0; at + 240 <= length; at += 240)
        {
            double sum = 0.0;
            for (std::size_t i = at; i < at + 240; ++i)
            {
                const double y = high2.process(high1.process(out[i]));
                sum += y * y;
            }
            level.push_back(sum / 240.0 + 1e-30);
        }
        const auto window = [](std::size_t sample) { return sample / 240; };
        const double steady = std::max(medianOf({level.begin() + window(steadyFrom), level.begin() + window(steadyTo)}),
                                       medianOf({level.begin() + window(change + 9600), level.begin() + window(length - 4800)}));
        // Windows 146 to 161 are searched, 80 ms that begin about 20 ms before the glide and end
        // about 20 ms after it.
        const double burst = *std::max_element(level.begin() + window(change - 960), level.begin() + window(change + 2880));
        EXPECT_LE(10.0 * std::log10(burst / steady), 4.0) << "high-band burst at the note change, dB";
    }
}

TEST(VoiceDsp, ShortUnvoicedGapIsHeldAndItsConsonantPassed)
{
    // 0.5 s voiced, a 0.1 s noise gap, 0.4 s voiced again.
    const std::size_t length = 48000;
    std::vector<float> x = test::pulseVowelLead(220.0, length);
    std::uint32_t noise = 777;
    for (std::size_t i = 24000; i < 28800; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23 lie from 0 to just under 2, so the noise stays within
        // 0.02 either side of 0. It replaces the vowel instead of being added to it.
        x[i] = 0.02f * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
    }
    // Pitch 0 marks a hop as unvoiced: hops 125 to 149, 25 hops of 4 ms, exactly the noise gap.
    const auto pitch = [](std::int64_t hop) { return hop * 192 >= 24000 && hop * 192 < 28800 ? 0.0f : 220.0f; };
    // A hold of 0.16 s outlasts the 0.1 s gap and can bridge all of it; 0 switches holding off and
    // gives the comparison.
    for (const float holdSeconds : {0.16f, 0.0f})
    {
        SCOPED_TRACE(holdSeconds);
        RevoicedLead r(x, pitch);
        RevoiceControl c = singing(261.6f);
        c.holdSeconds = holdSeconds;
        std::vector<float> out(length);
        float lowestHold = 1.0f;
        int consonantGrains = 0;
        for (std::size_t at = 0; at < length; at += 128)
        {
            r.dsp->process(out.data() + at, 128, r.position, 0, r.lead.get(), c);
            r.position += 128;
            // Looks only at blocks lying well inside the gap, away from the switches at its edges.
            // A grain that lasts over several blocks is counted in each, so the total is a measure
            // of activity, not a number of separate grains.
            if (at >= 24400 && at < 28400)
            {
                lowestHold = std::min(lowestHold, r.dsp->holdGain);
                consonantGrains += activeGrains(*r.dsp, false);
            }
        }
        const double voicedLevel = rms(out, 12000, 23000);
        const double gapLevel = rms(out, 25000, 28000);
        EXPECT_GT(consonantGrains, 10) << "the gap's noise passes as unshifted grains";
        if (holdSeconds > 0.0f)
        {
            EXPECT_NEAR(lowestHold, 0.4f, 0.02f);
            EXPECT_GT(gapLevel, 0.25 * voicedLevel) << "held by looping";
        }
        else
        {
            EXPECT_EQ(lowestHold, 1.0f);
            EXPECT_LT(gapLevel, 0.25 * voicedLevel);
        }
        EXPECT_GT(rms(out, 36000, 46000), 0.5 * voicedLevel) << "sings again after the gap";
    }
}

TEST(VoiceDsp, AirJoinsLargeDownwardShiftsOnly)
{
    struct Case
    {
        float semitones;
        float mix;
        float cutoff;
    };
    // The three rows stand for no air, full air, and full air with a lower cutoff for the deeper
    // shift. The values are read after 20000 samples, and the lead is 24000 long so that it does
    // not run out first.
    for (const Case& c : {Case{-3.0f, 0.0f, 0.0f}, Case{-8.0f, 1.0f, 5500.0f}, Case{-15.0f, 1.0f, 3500.0f}})
    {
        SCOPED_TRACE(c.semitones);
        RevoicedLead r(test::pulseVowelLead(220.0, 24000), test::constantPitch(220.0f));
        const std::vector<float> out = r.render(20000, singing(220.0f * std::exp2(c.semitones / 12.0f)));
        EXPECT_NEAR(r.dsp->airMix, c.mix, 0.02f);
        EXPECT_NEAR(r.dsp->airCutoff, c.cutoff, 1.0f);
        for (const float v : out)
            ASSERT_TRUE(std::isfinite(v));
        EXPECT_GT(rms(out, 10000, 20000), 0.01);
    }
}

TEST(VoiceDsp, WhitenedVoicesFallIdleOnceNoLongerAsked)
{
    struct Case
    {
        const char* name;
        std::uint8_t singOn;
        float f0;
    };
    // 330 Hz is above the lead, so that row whitens only because of singOn; the other has singOn
    // at 0 and whitens because of its shift. Together they cover both ways the players' sound is
    // filtered.
    for (const Case& c : {Case{"sing-on vowel through the bank", 1, 330.0f},
                          Case{"8 semitones down through the lattice", 0, 220.0f * std::exp2(-8.0f / 12.0f)}})
    {
        SCOPED_TRACE(c.name);
        RevoicedLead r(test::pulseVowelLead(220.0, 48000), test::constantPitch(220.0f));
        RevoiceControl control = singing(c.f0);
        control.singOn = c.singOn;
        const std::vector<float> sung = r.render(24000, control);
        EXPECT_TRUE(r.dsp->lpcMode);
        EXPECT_EQ(r.dsp->bankMode, c.singOn != 0);
        EXPECT_FALSE(r.dsp->playersIdle);
        if (c.singOn != 0)
        {
            EXPECT_EQ(r.dsp->airMix, 0.0f) << "no air on a sing-on vowel";
        }
        EXPECT_GT(rms(sung, 12000, 24000), 0.01);

        // The players carry an LPC voice between grains; once it is no longer asked they stop,
        // and the voice goes quiet and idle.
        RevoiceControl quiet = control;
        // Only the gains drop; pitch and singOn stay as they were, so the voice must stop because
        // nothing is asked of it and not because its mode was changed.
        quiet.voicedGain = 0.0f;
        quiet.consonantGain = 0.0f;
        const std::vector<float> after = r.render(48000, quiet);
        EXPECT_FALSE(r.dsp->bankMode);
        EXPECT_TRUE(r.dsp->playersIdle);
        EXPECT_TRUE(r.dsp->isIdle());
        EXPECT_EQ(after.back(), 0.0f);

        r.dsp->reset(7);
        // A reset voice starts out as one that has long been silent, with the silence counter
        // already at its top value.
        EXPECT_EQ(r.dsp->silentCount, VoiceDsp::kSilenceSaturation);
        EXPECT_FALSE(r.dsp->lpcMode);
    }
}

TEST(VoiceDsp, MovesItsBuffersAndSingsNothingWithoutALead)
{
    VoiceDsp a;
    a.prepare(44100.0);
    // Two periods at 35 Hz take 2 x 44100 / 35 = 2520 samples, and 8 more make a slot of 2528. The
    // store holds eight such slots, 20224 samples in all.
    EXPECT_EQ(a.slotLen, static_cast<std::int32_t>(std::ceil(2.0 * 44100.0 / 35.0)) + 8);
    EXPECT_EQ(a.grainStore.size(), static_cast<std::size_t>(8 * a.slotLen));
    // Taken before the move: finding the same address in b shows that the buffer changed owner and
    // was neither copied nor allocated again.
    const float* store = a.grainStore.data();
    VoiceDsp b(std::move(a));
    EXPECT_EQ(b.grainStore.data(), store);

    std::vector<float> out(256, 1.0f);
    b.process(out.data(), 256, 0, 0, nullptr, singing(220.0f));
    for (const float v : out)
        ASSERT_EQ(v, 0.0f);
    RevoiceControl bad = singing(std::nanf(""));
    bad.formantRatio = std::nanf("");
    bad.voicedGain = std::numeric_limits<float>::infinity();
    RevoicedLead r(test::pulseVowelLead(220.0, 24000), test::constantPitch(220.0f));
    // A NaN that reached a recursive filter would stay in its state and spoil the samples after
    // it, so the whole output is checked and not just the first block.
    const std::vector<float> sung = r.render(8192, bad);
    for (const float v : sung)
        ASSERT_TRUE(std::isfinite(v));
}

} // namespace
} // namespace torvalune
