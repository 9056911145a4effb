/*
 * Checks a renderer by its output and by the state it exposes, mostly with a parametric singer:
 * idling, pitch limits, formant movement, resonator spacing, effort, level ramps, repeatability
 * and memory use. The fixture supplies one synthetic and one sampled singer, and tests prepare
 * their own renderers on them or on edited copies. Some render audio, while others call
 * updateFormants alone and read the result without any sound. A reset or a stretch of silence
 * between calls matters, since it decides whether values jump or glide and whether the renderer is
 * idle.
 */
#include "engine/voice/units/UnitRenderer.h"

#include "engine/voice/VoiceFixtures.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace torvalune {
namespace {

using test::preparedRenderer;
using test::sing;
using test::singing;

// The frequency a resonator is tuned to, from its coefficients.
double resonatorHz(const UnitRenderer::Resonator& r, double rate)
{
    // For a pole pair of radius R and angle w, a1 is 2R cos w and a2 is -R * R, so the radius
    // comes from a2 and the angle from a1. An angle of a quarter of pi is 6000 Hz at 48 kHz. The
    // poles must be complex, or acos gets an argument outside its range.
    const double radius = std::sqrt(-static_cast<double>(r.a2));
    return std::acos(r.a1 / (2.0 * radius)) * rate / (2.0 * std::numbers::pi);
}

// Dividing by both energies makes the result independent of loudness: near 1 when the signal
// repeats after lag samples, near 0 for noise. The caller uses from to skip the onset.
double correlationAtLag(const std::vector<float>& x, std::size_t from, std::size_t lag)
{
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t i = from; i + lag < x.size(); ++i)
    {
        xy += static_cast<double>(x[i]) * x[i + lag];
        xx += static_cast<double>(x[i]) * x[i];
        yy += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    // The small constant makes silence give 0 instead of dividing by zero.
    return xy / std::sqrt(xx * yy + 1e-30);
}

class UnitRendererTest : public testing::Test
{
protected:
    // The bank is declared first because members are initialised in order and the two pointers
    // lead into it.
    std::unique_ptr<SingerSourceBank> bank = test::makeVoiceTestBank();
    const SingerSource* synthetic = &bank->singers[0];
    const SingerSource* sampled = &bank->singers[1];
};

TEST_F(UnitRendererTest, InterfaceContract)
{
    EXPECT_STREQ(UnitRenderer(UnitRenderMode::Hybrid).name(), "hybrid (recorded units + parametric)");
    EXPECT_STREQ(UnitRenderer(UnitRenderMode::Synthetic).name(), "synthetic");
    EXPECT_STREQ(UnitRenderer(UnitRenderMode::RecordedUnits).name(), "recorded units");

    // Without a singer: zeros, and a consonant does nothing.
    UnitRenderer none = preparedRenderer(nullptr);
    // Idle is cleared so that the zeros come from the missing singer and not from an idle
    // renderer.
    none.clearIdle();
    none.startConsonant(1, 1.0f, 1.0f, -1.0f, 0);
    // The fill value of 5 shows both that zeros are really written and where the writing stops.
    std::vector<float> out(100, 5.0f);
    none.render(out.data(), 100, singing(220.0f));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(out[static_cast<std::size_t>(i)], 0.0f);
    for (int i = 64; i < 100; ++i)
        ASSERT_EQ(out[static_cast<std::size_t>(i)], 5.0f); // beyond 64 samples nothing is written
    EXPECT_FALSE(none.consonantSounding());

    // Noise type 0 changes nothing.
    UnitRenderer r = preparedRenderer(synthetic);
    // A type that does nothing must not draw random numbers either, or the sound after it would
    // change for the same seed.
    const std::uint32_t rng = r.rng;
    r.startConsonant(0, 1.0f, 1.0f, -1.0f, 0);
    EXPECT_TRUE(r.isIdle());
    EXPECT_EQ(r.rng, rng);
    EXPECT_FALSE(r.consonantSounding());
}

TEST_F(UnitRendererTest, IdleAfterResetAndAfterATailOfSilence)
{
    UnitRenderer r = preparedRenderer(synthetic);
    EXPECT_TRUE(r.isIdle());
    const std::vector<float> quiet = sing(r, singing(220.0f, 0, 0.0f), 0.05);
    EXPECT_TRUE(r.isIdle());
    EXPECT_EQ(test::rms(quiet), 0.0);

    r.clearIdle();
    EXPECT_FALSE(r.isIdle());
    sing(r, singing(220.0f), 0.2);
    // The resonator tail and the DC blocker keep sounding through 0.12 s of silence.
    const std::vector<float> tail = sing(r, singing(220.0f, 0, 0.0f), 0.12);
    EXPECT_FALSE(r.isIdle());
    EXPECT_GT(test::rms(tail, 0, 64), 0.0);
    // 0.12 s is 5760 samples. The renderer is awake at that point and idle 64 samples later, which
    // pins the limit to within those 64.
    sing(r, singing(220.0f, 0, 0.0f), 64.0 / 48000.0); // past 0.12 s of silence
    EXPECT_TRUE(r.isIdle());
    const std::uint32_t rng = r.rng;
    EXPECT_EQ(test::rms(sing(r, singing(220.0f, 0, 0.0f), 0.05)), 0.0);
    EXPECT_EQ(r.rng, rng); // nothing computed

    // A new voiced level wakes it.
    float out[32];
    r.render(out, 32, singing(220.0f));
    EXPECT_FALSE(r.isIdle());
}

TEST_F(UnitRendererTest, PitchIsLimitedTo30HzAndAFifthOfTheRate)
{
    struct Case
    {
        float f0;
        double expectedHz;
    };
    // The upper limit is 48000 / 5 = 9600 Hz.
    for (const Case c : {Case{10.0f, 30.0}, Case{220.0f, 220.0}, Case{20000.0f, 9600.0}})
    {
        SCOPED_TRACE(c.f0);
        UnitRenderer r = preparedRenderer(synthetic);
        const double start = r.glottalPhase;
        float out[64];
        r.render(out, 64, singing(c.f0));
        // The advance is in cycles: 64 samples at 220 Hz are about 0.293, and at 9600 Hz 12.8, of
        // which fmod keeps 0.8. The starting phase is read from the renderer, so it need not be 0.
        const double advance = 64.0 * c.expectedHz / 48000.0;
        EXPECT_NEAR(r.glottalPhase, std::fmod(start + advance, 1.0), 1e-4);
    }
}

TEST_F(UnitRendererTest, FormantTargetsJumpFirstAndGlideAfter)
{
    UnitRenderer r = preparedRenderer(synthetic);
    VoiceControl c = singing(220.0f, 7);
    c.glideMs = 20.0f;
    // The first update after preparation has nothing to glide from, so the targets are taken at
    // once despite the 20 ms glide.
    r.updateFormants(32, c);
    for (std::size_t k = 0; k < 5; ++k)
    {
        EXPECT_NEAR(r.formants[k], synthetic->formants[7].formantHz[k], 1e-3f * synthetic->formants[7].formantHz[k]);
        // The array holds five frequencies followed by their five bandwidths.
        EXPECT_NEAR(r.formants[5 + k], synthetic->formants[7].bandwidthHz[k], 1e-3f);
    }

    c.vowelRows[0] = 0;
    r.updateFormants(32, c);
    // The glide closes a fixed share of the gap per update: 20 ms is 960 samples, so a block of 32
    // covers 1 - exp(-32 / 960), about 3.3% of the way.
    const float g = 1.0f - std::exp(-32.0f / (20.0f * 0.001f * 48000.0f));
    const float f1 = synthetic->formants[7].formantHz[0]
                     + g * (synthetic->formants[0].formantHz[0] - synthetic->formants[7].formantHz[0]);
    EXPECT_NEAR(r.formants[0], f1, 0.01f);

    // All weights 0: row 2 (AH), here after a reset so that it jumps.
    r.reset(3);
    c.vowelWeights[0] = 0.0f;
    r.updateFormants(32, c);
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_NEAR(r.formants[k], synthetic->formants[2].formantHz[k], 1e-3f * synthetic->formants[2].formantHz[k]);

    // Two rows mix in the log domain: equal weights give the geometric mean.
    r.reset(3);
    c.vowelWeights[0] = 1.0f;
    c.vowelWeights[1] = 1.0f;
    c.vowelRows[0] = 0;
    c.vowelRows[1] = 10;
    r.updateFormants(32, c);
    EXPECT_NEAR(r.formants[1], std::sqrt(synthetic->formants[0].formantHz[1] * synthetic->formants[10].formantHz[1]), 0.1f);
}

// A singer bound after another may occupy the same memory (a new bank where the old one was).
TEST_F(UnitRendererTest, RebindingReadsTheNewSingersRecipes)
{
    SingerSource singer = *synthetic;
    UnitRenderer r = preparedRenderer(&singer);
    r.updateFormants(32, singing(220.0f, 0));
    singer.formants[0].formantHz[1] *= 1.2f;
    // The pointer is the same as before but the recipe has changed, so a renderer that kept
    // derived values for an equal address would fail here.
    r.setSinger(&singer);
    // The reset makes the next update jump; a glide would still be far from the new value.
    r.reset(7);
    r.updateFormants(32, singing(220.0f, 0));
    EXPECT_NEAR(r.formants[1], singer.formants[0].formantHz[1], 0.1f);
}

TEST_F(UnitRendererTest, ResonatorsStayAboveThePitchAndApart)
{
    struct Case
    {
        float f0;
        float f2Scale;
    };
    // A pitch of 600 Hz pushes the low first formant up, an f2Scale of 0.2 pulls the second down
    // towards it, and 1500 Hz crowds the lower resonators together. Plain 220 Hz is the control.
    for (const Case c : {Case{220.0f, 1.0f}, Case{600.0f, 1.0f}, Case{500.0f, 0.2f}, Case{1500.0f, 1.0f}})
    {
        SCOPED_TRACE(c.f0);
        UnitRenderer r = preparedRenderer(synthetic);
        VoiceControl control = singing(c.f0, 10); // UW: a low F1
        control.f2Scale = c.f2Scale;
        r.updateFormants(32, control);
        // The lowest resonator keeps 5% above the pitch, so at 600 Hz it is at 630 Hz or more,
        // less 1 Hz for rounding.
        EXPECT_GE(resonatorHz(r.resonators[0], 48000.0), 1.05 * c.f0 - 1.0);
        for (std::size_t k = 1; k < 5; ++k)
            EXPECT_GE(resonatorHz(r.resonators[k], 48000.0) - resonatorHz(r.resonators[k - 1], 48000.0), 119.0);
    }
}

TEST_F(UnitRendererTest, EffortZeroWhispersAndFullEffortIsVoiced)
{
    SingerSource dry = *synthetic;
    // Without breathiness there is no noise, so at zero effort the output must be exactly 0.
    dry.breathiness = 0.0f;
    VoiceControl c = singing(200.0f);
    c.effort = 0.0f;
    UnitRenderer silent = preparedRenderer(&dry);
    EXPECT_EQ(test::rms(sing(silent, c, 0.2)), 0.0); // no pulse and no aspiration: nothing

    SingerSource breathy = *synthetic;
    breathy.breathiness = 0.15f;
    UnitRenderer whisper = preparedRenderer(&breathy);
    const std::vector<float> w = sing(whisper, c, 0.3);
    EXPECT_GT(test::rms(w, 4800), 1e-4);
    // A whisper must not repeat at the period of the pitch it was asked for.
    EXPECT_LT(std::fabs(correlationAtLag(w, 4800, 240)), 0.3); // 200 Hz at 48 kHz: 240 samples

    // A slight effort is already enough for periods to repeat closely, and the dry singer adds no
    // noise that would lower the correlation.
    c.effort = 0.12f;
    UnitRenderer voiced = preparedRenderer(&dry);
    const std::vector<float> v = sing(voiced, c, 0.3);
    EXPECT_GT(correlationAtLag(v, 4800, 240), 0.95);
}

TEST_F(UnitRendererTest, LevelRampsAcrossTheBlock)
{
    for (const int block : {64, 16})
    {
        SCOPED_TRACE(block);
        UnitRenderer r = preparedRenderer(synthetic);
        r.clearIdle();
        sing(r, singing(220.0f, 0, 0.5f), 0.1, block);
        EXPECT_FLOAT_EQ(r.level, 0.5f);
        float out[64];
        r.render(out, block, singing(220.0f, 0, 1.0f));
        EXPECT_FLOAT_EQ(r.level, 1.0f); // reached at the block's end whatever its length
    }

    // From silence the first block rises.
    UnitRenderer r = preparedRenderer(synthetic);
    std::vector<float> out(64);
    r.render(out.data(), 64, singing(110.0f));
    // The first 16 samples lie at the foot of the ramp and the last 16 near its top.
    EXPECT_LT(test::rms(out, 0, 16), 0.5 * test::rms(out, 48, 64));
}

TEST_F(UnitRendererTest, OneSeedGivesOneSoundAndCopiesContinueAlike)
{
    auto take = [&](const SingerSource* singer, std::uint64_t seed) {
        UnitRenderer r = preparedRenderer(singer, UnitRenderMode::Hybrid, 48000.0, seed);
        // The consonant adds noise, which gives the seed something audible to change.
        r.startConsonant(10, 0.8f, 1.0f, -1.0f, -1);
        return sing(r, singing(196.0f, 4), 0.2);
    };
    for (const SingerSource* singer : {synthetic, sampled})
    {
        EXPECT_EQ(take(singer, 11), take(singer, 11));
        EXPECT_NE(take(singer, 11), take(singer, 12));
    }

    UnitRenderer a = preparedRenderer(sampled);
    sing(a, singing(220.0f), 0.1);
    // The copy is taken in mid-note, so it must carry the phases, players and random state along,
    // and rendering one must not disturb the other.
    UnitRenderer b = a;
    EXPECT_EQ(sing(a, singing(233.0f), 0.1), sing(b, singing(233.0f), 0.1));
}

TEST_F(UnitRendererTest, RenderingAllocatesNothing)
{
    UnitRenderer parametric = preparedRenderer(synthetic);
    UnitRenderer units = preparedRenderer(sampled);
    float out[64];
    // Counting starts after both renderers have been prepared, so their setup may allocate.
    test::AllocationScope scope;
    for (UnitRenderer* r : {&parametric, &units})
    {
        r->startConsonant(1, 1.0f, 1.0f, 120.0f, 0);
        r->setFricationLevels(0.3f, 0.2f);
        for (int i = 0; i < 400; ++i)
        {
            // The step from 220 to 262 Hz is about 3 semitones, enough for a new unit choice, and
            // the row moves on every 50 blocks from 0 to 7.
            r->render(out, 32, singing(i < 200 ? 220.0f : 262.0f, static_cast<std::uint8_t>(i / 50)));
            if (i == 100)
                r->startConsonant(6, 1.0f, 1.0f, -1.0f, 1);
        }
        r->releaseConsonants();
        r->clearIdle();
        r->isIdle();
    }
    EXPECT_EQ(scope.allocations(), 0u);
    // Freeing memory is counted too, so handing back a buffer while rendering also fails.
    EXPECT_EQ(scope.deallocations(), 0u);
}

} // namespace
} // namespace torvalune
