/*
 * Feeds a brightness shelf synthetic dry signals step by step and checks how far it cuts the
 * highs. The dry signal is what the shelf listens to, while a separate probe in ten output
 * channels shows what it does to the sound. Heard time, smoothed levels, gain and filter state
 * live in the shelf and carry over from one apply to the next, so a test needing a settled gain
 * runs many steps on one object. Results are read both from the shelf's fields and from the level
 * of the filtered probe.
 */
#include "engine/mix/BrightnessShelf.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace torvalune {
namespace {

// At 48 kHz, 2000 steps are 256000 samples, or about 5.3 s. The step is even, so an alternating
// probe continues without a break from one step to the next.
constexpr std::int32_t kStep = 128;
constexpr double kPi = 3.14159265358979323846;

// Ten output channels of one step, each holding a copy of the same probe.
struct Outputs
{
    std::array<std::vector<float>, 10> channels;
    // These point into this object's own vectors, so a copied Outputs would still point at the
    // original's samples; build it in place.
    std::array<float*, 10> pointers{};

    explicit Outputs(const std::vector<float>& probe)
    {
        for (std::size_t c = 0; c < channels.size(); ++c)
        {
            channels[c] = probe;
            pointers[c] = channels[c].data();
        }
    }
};

// Runs steps of a dry signal made by source(sample index) through the shelf; the outputs of the
// last step carry probe.
std::vector<float> run(BrightnessShelf& shelf, double rate, int steps, float power, float (*source)(std::int64_t, double),
                       const std::vector<float>& probe)
{
    // Needs at least one step, otherwise the result is empty. The sample index starts at 0 on
    // every call, so a tone is continuous within one call but not across calls.
    std::vector<float> dry(kStep);
    std::vector<float> last;
    for (int s = 0; s < steps; ++s)
    {
        for (std::int32_t i = 0; i < kStep; ++i)
            dry[static_cast<std::size_t>(i)] = source(static_cast<std::int64_t>(s) * kStep + i, rate);
        // The outputs are filtered in place, so each step gets a new probe; reusing them would
        // apply the cut again and again.
        Outputs out(probe);
        shelf.apply(dry.data(), out.pointers.data(), kStep, power, rate);
        // apply must clear the dry buffer, which is why the loop above refills it for every step.
        for (const float v : dry)
            EXPECT_EQ(v, 0.0f) << "drySum not zeroed";
        last = out.channels[9];
    }
    return last;
}

float silence(std::int64_t, double) { return 0.0f; }
float bodyOnly(std::int64_t i, double rate) { return 0.3f * static_cast<float>(std::sin(2.0 * kPi * 500.0 * i / rate)); }
// Much more air than body: a strong 8 kHz tone over a weak 1 kHz one.
float airHeavy(std::int64_t i, double rate)
{
    // The 8 kHz tone is six times the 1 kHz one, about 15.6 dB above it.
    return 0.3f * static_cast<float>(std::sin(2.0 * kPi * 8000.0 * i / rate))
           + 0.05f * static_cast<float>(std::sin(2.0 * kPi * 1000.0 * i / rate));
}

// Air 25 dB below body: inside the range where "power" decides the cut.
float moderate(std::int64_t i, double rate)
{
    return 0.3f * static_cast<float>(std::sin(2.0 * kPi * 1000.0 * i / rate))
           + 0.0169f * static_cast<float>(std::sin(2.0 * kPi * 8000.0 * i / rate));
}

// Level of the steady second half of a Nyquist probe's output, dB against the probe.
double nyquistGainDb(const std::vector<float>& out)
{
    double energy = 0.0;
    for (std::size_t i = out.size() / 2; i < out.size(); ++i)
        energy += static_cast<double>(out[i]) * out[i];
    // 0.25 is the power of a probe at ±0.5, so this fits only that probe. For 128 samples the
    // reference is 64 x 0.25 = 16, and a 12 dB cut leaves an energy of about 1.01.
    return 10.0 * std::log10(energy / (static_cast<double>(out.size() / 2) * 0.25));
}

// Alternating samples form a tone at half the sample rate, where a high shelf reaches its full
// gain, so the measured level can be compared with the gain directly.
std::vector<float> nyquistProbe()
{
    std::vector<float> probe(kStep);
    for (std::int32_t i = 0; i < kStep; ++i)
        probe[static_cast<std::size_t>(i)] = (i % 2 == 0) ? 0.5f : -0.5f;
    return probe;
}

TEST(BrightnessShelf, SilenceNeverMovesIt)
{
    BrightnessShelf shelf;
    const std::vector<float> probe = nyquistProbe();
    const std::vector<float> out = run(shelf, 48000.0, 200, 0.5f, silence, probe);
    EXPECT_EQ(shelf.heardSeconds, 0.0f);
    EXPECT_EQ(shelf.smoothedLow, 0.0f);
    EXPECT_EQ(shelf.shelfGain, 0.0f);
    EXPECT_EQ(out, probe);
}

TEST(BrightnessShelf, CutsExcessAirUpToTwelveDecibelsAndLeavesADarkChoirAlone)
{
    {
        BrightnessShelf shelf;
        // Long enough to pass 5 s heard, so the gain of 0 comes from the missing air and not from
        // too short a listen.
        run(shelf, 48000.0, 2000, 0.5f, bodyOnly, nyquistProbe());
        EXPECT_GT(shelf.heardSeconds, 5.0f);
        EXPECT_EQ(shelf.shelfGain, 0.0f);
    }
    BrightnessShelf shelf;
    const std::vector<float> out = run(shelf, 48000.0, 3000, 0.5f, airHeavy, nyquistProbe());
    // The pair of checks lets the gain approach -12 dB from above but never pass it.
    EXPECT_NEAR(shelf.shelfGain, -12.0f, 0.05f);
    EXPECT_GE(shelf.shelfGain, -12.0f);
    EXPECT_NEAR(nyquistGainDb(out), shelf.lastShelfGain, 0.3);
}

// Below about 10.2 kHz the shelf sits at 0.49 x rate and the air band's low-pass at 0.45 x rate;
// the shelf still reaches its gain at Nyquist and stays stable.
TEST(BrightnessShelf, LowRates)
{
    for (const double rate : {8000.0, 10000.0})
    {
        SCOPED_TRACE(rate);
        BrightnessShelf shelf;
        // Set by hand because silence does not move the gain, so it holds at -12 dB for all 50
        // steps while the filter state settles.
        shelf.shelfGain = -12.0f;
        std::vector<float> out;
        for (int s = 0; s < 50; ++s)
            out = run(shelf, rate, 1, 0.5f, silence, nyquistProbe());
        EXPECT_NEAR(nyquistGainDb(out), -12.0, 0.3);
        for (const float v : out)
            ASSERT_TRUE(std::isfinite(v));
        Biquad airLowPass;
        // Same float arithmetic as the expected design, since the coefficients are compared
        // exactly: the cutoff is 3600 Hz at 8 kHz and 4500 Hz at 10 kHz.
        designLowPass(airLowPass, 0.45f * static_cast<float>(rate), 0.707f, static_cast<float>(rate));
        EXPECT_EQ(shelf.analysis[3].b0, airLowPass.b0);
        EXPECT_EQ(shelf.analysis[3].a1, airLowPass.a1);
    }
}

TEST(BrightnessShelf, AppliedOnlyBelowAHundredthOfADecibel)
{
    struct Case
    {
        float gain;
        bool applied;
    };
    for (const Case c : {Case{-0.005f, false}, Case{-0.02f, true}})
    {
        SCOPED_TRACE(c.gain);
        BrightnessShelf shelf;
        shelf.shelfGain = c.gain; // nothing heard, so it stays there
        const std::vector<float> probe = nyquistProbe();
        const std::vector<float> out = run(shelf, 48000.0, 1, 0.5f, silence, probe);
        // The gain is recorded even when it is too small to be applied and the probe comes out
        // unchanged.
        EXPECT_EQ(shelf.lastShelfGain, c.gain);
        EXPECT_EQ(out != probe, c.applied);
    }
}

TEST(BrightnessShelf, PowerOutsideTheRangeActsAsItsEnd)
{
    struct Case
    {
        float power;
        float same;
    };
    for (const Case c : {Case{3.0f, 1.0f}, Case{-2.0f, 0.0f}})
    {
        BrightnessShelf a;
        BrightnessShelf b;
        run(a, 48000.0, 300, c.power, airHeavy, nyquistProbe());
        run(b, 48000.0, 300, c.same, airHeavy, nyquistProbe());
        EXPECT_EQ(a.shelfGain, b.shelfGain) << c.power;
    }
    // The signal sits where power matters: at 0 the cut exceeds 3 dB, at 1 it stays under 0.5 dB.
    BrightnessShelf low;
    BrightnessShelf high;
    run(low, 48000.0, 1000, 0.0f, moderate, nyquistProbe());
    run(high, 48000.0, 1000, 1.0f, moderate, nyquistProbe());
    EXPECT_LT(low.shelfGain, -3.0f);
    EXPECT_GT(high.shelfGain, -0.5f);
    EXPECT_LT(low.shelfGain, high.shelfGain) << "more power allows more air";
}

TEST(BrightnessShelf, ResetDesignsAfreshAndAllocatesNothingWhileApplying)
{
    BrightnessShelf shelf;
    std::vector<float> dry(kStep);
    Outputs out(nyquistProbe());
    run(shelf, 48000.0, 500, 0.5f, airHeavy, nyquistProbe());
    shelf.reset();
    // 1 differs from the reset gain of 0, so the equality at the end shows that the next apply
    // brought the two back together.
    EXPECT_EQ(shelf.lastShelfGain, 1.0f);
    EXPECT_EQ(shelf.shelfGain, 0.0f);
    for (std::int32_t i = 0; i < kStep; ++i)
        dry[static_cast<std::size_t>(i)] = airHeavy(i, 48000.0);
    // The buffers are made before this point so that only apply is counted, and the air-heavy
    // input gives it a real signal to analyse.
    test::AllocationScope allocations;
    shelf.apply(dry.data(), out.pointers.data(), kStep, 0.5f, 48000.0);
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(shelf.lastShelfGain, shelf.shelfGain);
}

} // namespace
} // namespace torvalune
