/*
 * Checks the noise side of UnitRenderer: consonants played by two players and frication from two
 * sources that follow target levels. Tests start a consonant or set levels, render silent-voiced
 * samples, then read the players' gain, envelope, stage and position directly. A player moves
 * through its stages only as samples are rendered, so the order of start, render and release
 * decides the result. Two singers from one bank, one synthetic and one with recorded units, show
 * when noise is generated and when it is read from a sample.
 */
#include "engine/voice/units/UnitRenderer.h"

#include "engine/voice/VoiceFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace torvalune {
namespace {

using test::preparedRenderer;
using test::sing;
using test::singing;

class ConsonantNoiseTest : public testing::Test
{
protected:
    // Owns both singers, so it must be declared before the two pointers, which are initialised
    // from it, and must outlive the renderers that refer to them.
    std::unique_ptr<SingerSourceBank> bank = test::makeVoiceTestBank();
    const SingerSource* synthetic = &bank->singers[0];
    const SingerSource* sampled = &bank->singers[1];

    // Renders one sample at a time until the player reaches `stage` or goes inactive; returns the
    // samples rendered.
    static int samplesUntil(UnitRenderer& r, std::size_t player, std::uint32_t stage, int limit = 200000)
    {
        float out[1];
        int count = 0;
        // Rendering one sample at a time gives the exact sample of a stage change, and that sample
        // is included in the count. A player already at the stage or inactive gives 0; a result
        // equal to limit means the stage was not reached.
        while (r.consonants[player].active && r.consonants[player].stage < stage && count < limit)
        {
            r.render(out, 1, singing(220.0f, 0, 0.0f));
            ++count;
        }
        return count;
    }
};

TEST_F(ConsonantNoiseTest, AThirdStartTakesOverTheQuieterPlayer)
{
    struct Case
    {
        bool active0;
        float envelope0;
        bool active1;
        float envelope1;
        std::size_t chosen;
    };
    // An inactive player is taken first, player 0 if both are free. With both busy the lower
    // envelope loses its place, and equal envelopes give it to player 1.
    const Case cases[] = {
        {false, 0.0f, false, 0.0f, 0}, {false, 0.0f, true, 0.2f, 0}, {true, 0.2f, false, 0.0f, 1},
        {true, 0.3f, true, 0.6f, 0},   {true, 0.6f, true, 0.3f, 1},  {true, 0.5f, true, 0.5f, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.envelope0 << " " << c.envelope1);
        UnitRenderer r = preparedRenderer(synthetic, UnitRenderMode::Synthetic);
        r.consonants[0].active = c.active0;
        r.consonants[0].envelope = c.envelope0;
        r.consonants[1].active = c.active1;
        r.consonants[1].envelope = c.envelope1;
        r.startConsonant(10, 1.0f, 1.0f, -1.0f, 0);
        EXPECT_EQ(r.consonants[c.chosen].envelope, 0.0f);
        // In the first row both envelopes are 0 anyway, so the gain is what shows which player was
        // started.
        EXPECT_FLOAT_EQ(r.consonants[c.chosen].gain, synthetic->consonants[10].level);
    }

    // In quick succession: the second start gets player 1, the third takes it over again.
    UnitRenderer r = preparedRenderer(synthetic, UnitRenderMode::Synthetic);
    float out[8];
    r.startConsonant(6, 1.0f, 1.0f, -1.0f, 0);
    r.render(out, 8, singing(220.0f, 0, 0.0f));
    r.startConsonant(7, 1.0f, 1.0f, -1.0f, 0);
    // Player 0 has now risen for ten samples and player 1 for two, so player 1 is the quieter one
    // when the third start arrives.
    r.render(out, 2, singing(220.0f, 0, 0.0f));
    r.startConsonant(1, 1.0f, 1.0f, -1.0f, 0);
    EXPECT_FALSE(r.consonants[0].sustained); // still the T
    EXPECT_TRUE(r.consonants[1].sustained);  // the S
    EXPECT_GT(r.consonants[0].envelope, 0.0f);
}

TEST_F(ConsonantNoiseTest, GainsOfSyntheticAndRecordedNoise)
{
    UnitRenderer r = preparedRenderer(synthetic);
    r.startConsonant(1, 0.8f, 1.0f, -1.0f, 0);
    EXPECT_FLOAT_EQ(r.consonants[0].gain, 0.8f * synthetic->consonants[1].level * 0.28f);
    // Player 0 still sounds, so this start goes to player 1. Its gain is velocity times level,
    // without the further factor of 0.28 that consonant 1 gets above.
    r.startConsonant(10, 0.8f, 1.0f, -1.0f, 0);
    EXPECT_FLOAT_EQ(r.consonants[1].gain, 0.8f * synthetic->consonants[10].level);
    EXPECT_EQ(r.consonants[1].samples, nullptr);

    // The sampled singer's S unit is normalised to the S target RMS.
    UnitRenderer s = preparedRenderer(sampled);
    s.startConsonant(1, 0.8f, 1.0f, -1.0f, 0);
    const SampleData* unit = sampled->units.units[1].sample.get();
    EXPECT_EQ(s.consonants[0].samples, unit);
    // Dividing by the unit's own rms makes the loudness independent of how loud the recording is:
    // a unit with twice the rms gets half the gain.
    EXPECT_FLOAT_EQ(s.consonants[0].gain, 0.125f * 0.8f * 0.1f / unit->rms);
    // The envelope rises by 1/144 a sample, reaching full level after 3 ms.
    EXPECT_FLOAT_EQ(s.consonants[0].attackStep, 1.0f / (0.003f * 48000.0f));
    EXPECT_FALSE(s.consonants[0].toTract);
    // No breath unit: synthetic breath.
    s.startConsonant(10, 0.8f, 1.0f, -1.0f, 0);
    EXPECT_EQ(s.consonants[1].samples, nullptr);
}

TEST_F(ConsonantNoiseTest, SustainedNoiseReleasesAtItsLimitOrWhenReleased)
{
    struct Case
    {
        float holdMs;
        int expectedHold;
    };
    // A negative hold means the built-in limit, 43200 samples or 0.9 s; 200 ms is 9600 samples.
    for (const Case c : {Case{-1.0f, 43200}, Case{200.0f, 9600}})
    {
        SCOPED_TRACE(c.holdMs);
        UnitRenderer r = preparedRenderer(synthetic);
        r.startConsonant(1, 1.0f, 1.0f, c.holdMs, 0);
        // Runs through the attack first, so that the count that follows holds the sustained stage
        // alone.
        samplesUntil(r, 0, 1);
        const int hold = samplesUntil(r, 0, 2);
        EXPECT_NEAR(hold, c.expectedHold, 2);
        samplesUntil(r, 0, 3);
        EXPECT_FALSE(r.consonantSounding());
    }

    UnitRenderer r = preparedRenderer(synthetic);
    r.startConsonant(1, 1.0f, 1.0f, -1.0f, 0);
    samplesUntil(r, 0, 1);
    // 0.1 s is far short of the 0.9 s limit, so the stage change that follows can only come from
    // the release. It takes effect on the next rendered sample, hence the count of 1.
    sing(r, singing(220.0f, 0, 0.0f), 0.1);
    r.releaseConsonants();
    EXPECT_EQ(samplesUntil(r, 0, 2), 1);

    // A short consonant runs its own course: releaseConsonants leaves it alone.
    r.startConsonant(6, 1.0f, 1.0f, -1.0f, 0);
    r.releaseConsonants();
    EXPECT_FALSE(r.consonants[1].released);
}

TEST_F(ConsonantNoiseTest, HeldRecordedNoiseLoopsInsideTheSustainRegion)
{
    UnitRenderer r = preparedRenderer(sampled);
    const SampleData& unit = *sampled->units.units[1].sample;
    r.startConsonant(1, 1.0f, 1.0f, 800.0f, 0); // longer than the 0.5 s unit
    samplesUntil(r, 0, 1);
    double lowest = 1e9, highest = 0.0;
    bool turned = false;
    float out[32];
    // 2000 blocks of 32 are 64000 samples, enough for the hold of 38400 and the release after it.
    for (int i = 0; i < 2000; ++i)
    {
        r.render(out, 32, singing(220.0f, 0, 0.0f));
        turned = turned || r.consonants[0].direction < 0;
        // Positions count only from the first turn on, because the player enters from before the
        // region, and only in the sustained stage.
        if (turned && r.consonants[0].stage == 1)
        {
            lowest = std::min(lowest, r.consonants[0].position);
            highest = std::max(highest, r.consonants[0].position);
        }
    }
    EXPECT_FALSE(r.consonantSounding());
    // Needed for the bounds below to mean anything: without a turn, lowest and highest would keep
    // their starting values and both checks would pass.
    EXPECT_TRUE(turned);
    EXPECT_GE(lowest, unit.sustainStart - 2.0);
    EXPECT_LE(highest, unit.sustainEnd + 2.0);
}

TEST_F(ConsonantNoiseTest, SyntheticModeNeverUsesRecordedNoise)
{
    // Both renderers get the same recorded singer, so a difference between them can come only from
    // the mode.
    UnitRenderer hybrid = preparedRenderer(sampled, UnitRenderMode::Hybrid);
    UnitRenderer synth = preparedRenderer(sampled, UnitRenderMode::Synthetic);
    for (UnitRenderer* r : {&hybrid, &synth})
    {
        r->startConsonant(1, 1.0f, 1.0f, -1.0f, 0);
        r->setFricationLevels(0.5f, 0.5f);
    }
    EXPECT_NE(hybrid.consonants[0].samples, nullptr);
    EXPECT_NE(hybrid.frication[0].samples, nullptr);
    EXPECT_EQ(synth.consonants[0].samples, nullptr);
    EXPECT_EQ(synth.frication[0].samples, nullptr);
    EXPECT_EQ(synth.frication[1].samples, nullptr);
    EXPECT_GT(test::rms(sing(synth, singing(220.0f, 0, 0.0f), 0.05)), 1e-4);
}

TEST_F(ConsonantNoiseTest, FricationLevels)
{
    UnitRenderer r = preparedRenderer(synthetic);
    // Levels are held to 0 to 2: 3 becomes 2 and -1 becomes 0. The target alone ends the idle
    // state, before anything has been rendered.
    r.setFricationLevels(3.0f, -1.0f);
    EXPECT_EQ(r.frication[0].target, 2.0f);
    EXPECT_EQ(r.frication[1].target, 0.0f);
    EXPECT_FALSE(r.isIdle());
    EXPECT_EQ(r.fricationSinger, synthetic);

    // 1.5 ms attack, 20 ms release.
    r.setFricationLevels(1.0f, 0.0f);
    float out[72];
    r.render(out, 64, singing(220.0f, 0, 0.0f));
    r.render(out, 8, singing(220.0f, 0, 0.0f));
    // 64 + 8 samples are 1.5 ms, one time constant of the attack, so the level has covered 63 % of
    // the way to 1.
    EXPECT_NEAR(r.frication[0].level, 1.0f - std::exp(-1.0f), 0.01f);
    r.setFricationLevels(0.0f, 0.0f);
    const float start = r.frication[0].level;
    sing(r, singing(220.0f, 0, 0.0f), 0.02);
    // 0.02 s is one time constant of the release, which leaves 37 % of the starting level.
    EXPECT_NEAR(r.frication[0].level, start * std::exp(-1.0f), 0.01f);

    // Below 1e-5 a source is held at exactly 0 and draws no noise.
    r.frication[0].level = 5e-6f;
    const std::uint32_t rng = r.rng;
    std::fill(std::begin(out), std::end(out), 0.0f);
    r.renderFrication(out, 32);
    EXPECT_EQ(r.frication[0].level, 0.0f);
    EXPECT_EQ(r.rng, rng);
    EXPECT_EQ(out[0], 0.0f);

    // Tiny levels do not wake an idle renderer.
    r.reset(5);
    r.setFricationLevels(1e-5f, 0.0f);
    EXPECT_TRUE(r.isIdle());
}

TEST_F(ConsonantNoiseTest, CaptureHoldsOnlyTheNoiseSentToTheOutput)
{
    UnitRenderer r = preparedRenderer(synthetic);
    r.startConsonant(1, 1.0f, 1.0f, -1.0f, 0); // straight out
    float out[32];
    r.render(out, 32, singing(220.0f, 0, 0.0f));
    const auto& capture = r.consonantOutput();
    double sum = 0.0;
    for (int i = 0; i < 32; ++i)
    {
        // The consonant is the only thing sounding, so capture and output must agree sample by
        // sample.
        EXPECT_FLOAT_EQ(capture[static_cast<std::size_t>(i)], out[i]);
        sum += std::fabs(capture[static_cast<std::size_t>(i)]);
    }
    EXPECT_GT(sum, 0.0);
    // Index 40 lies beyond the 32 samples rendered; the rest of the capture has to read as
    // silence.
    EXPECT_EQ(capture[40], 0.0f);

    UnitRenderer h = preparedRenderer(synthetic);
    h.startConsonant(5, 1.0f, 1.0f, -1.0f, 0); // HH goes through the tract
    ASSERT_TRUE(h.consonants[0].toTract);
    const std::vector<float> sound = sing(h, singing(220.0f, 0, 0.0f), 0.02);
    // The sound must be heard in the output, or the empty capture checked next would prove nothing
    // about where the noise was sent.
    EXPECT_GT(test::rms(sound), 0.0);
    for (const float v : h.consonantOutput())
        ASSERT_EQ(v, 0.0f);

    // An idle renderer's capture is silent.
    r.releaseConsonants();
    // Half a second lets the release finish. The capture must then be cleared by the idle renderer
    // too, or the last block of noise would stay in it.
    sing(r, singing(220.0f, 0, 0.0f), 0.5);
    ASSERT_TRUE(r.isIdle());
    for (const float v : r.consonantOutput())
        ASSERT_EQ(v, 0.0f);
}

} // namespace
} // namespace torvalune
