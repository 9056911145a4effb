/*
 * Runs a whole engine in the test harness and compares its mix with values worked out beside it:
 * gains, ramps, echo delay, clipping, and the handling of non-finite tracks, released slots and a
 * moved lead. Sound goes in as a lead or as a phrase cache started at host time 0. It comes out as
 * channels: 0 and 1 the Choir pair, 2 to 9 the section stems, 10 and 11 the room, 12 and 13 the
 * lead. Settings are changed before the step that has to take them up. Inner state such as gains
 * and slot flags is read through EngineTestAccess.
 */
#include "engine/core/EngineHarness.h"
#include "support/EngineTestAccess.h"

#include <cmath>

namespace torvalune {
namespace {

using Access = EngineTestAccess;
using test::Channels;
using test::EngineHarness;

// An engine (a harness's) that plays the given cache from host time 0 on.
void playFromZero(EngineHarness& h, std::shared_ptr<PhraseCache> cache)
{
    // Offset 0 puts the first sample of the cache at host time 0. The playhead is rewound last,
    // after the step has moved the host time; otherwise the next run would start inside the tracks
    // instead of at their beginning.
    h.engine->setPhraseCache(std::move(cache), 0);
    h.step();
    h.engine->resetEngine();
    h.playhead.timeSamples = 0;
}

// A cache whose listed slots hold a constant over the whole track.
std::shared_ptr<PhraseCache> constantCache(std::uint64_t key, std::size_t length, std::initializer_list<int> slots, float value)
{
    auto cache = std::make_shared<PhraseCache>();
    cache->key = key;
    // Slots that are not listed keep their empty tracks, so the cache holds sound only for the
    // singers a test names.
    for (const int slot : slots)
        cache->slots[static_cast<std::size_t>(slot)].assign(length, value);
    return cache;
}

// Each case changes one setting on a fresh engine and checks all three gains, so a setting that
// leaks into a gain it should leave alone is caught too. Cases that leave the number of singers
// alone expect the factor for 24 people.
TEST(Mix, GainTargets)
{
    struct Case
    {
        const char* name;
        void (*change)(ChoirSettings&);
        float choir; // target choir gain over 0.6 x the conductor gain
        float lead;
        float room;
    };
    // The choir is turned down as it grows, by people to the power -0.42: about 0.263 for 24
    // singers and 0.147 for 96. Zero people use the factor 1 of a single singer.
    const float all96 = std::pow(96.0f, -0.42f);
    const float single = 1.0f;
    const float people24 = std::pow(24.0f, -0.42f);
    const Case cases[] = {
        {"no singer counts as one", [](ChoirSettings& s) { s.people = 0; }, single, 1.0f, 1.0f},
        {"96 singers", [](ChoirSettings& s) { s.people = 96; }, all96, 1.0f, 1.0f},
        {"blend 0 silences the choir", [](ChoirSettings& s) { s.blend = 0.0f; }, 0.0f, 1.0f, 1.0f},
        {"blend 0.25", [](ChoirSettings& s) { s.blend = 0.25f; }, 0.5f * people24, 1.0f, 1.0f},
        {"blend 1 silences the lead", [](ChoirSettings& s) { s.blend = 1.0f; }, people24, 0.0f, 1.0f},
        {"choir level at the floor", [](ChoirSettings& s) { s.choirLevelDb = -59.9f; }, 0.0f, 1.0f, 1.0f},
        {"choir level just above it", [](ChoirSettings& s) { s.choirLevelDb = -59.8f; }, std::pow(10.0f, -59.8f / 20.0f) * people24, 1.0f, 1.0f},
        {"dry level at the floor", [](ChoirSettings& s) { s.dryLevelDb = -60.0f; }, people24, 0.0f, 1.0f},
        {"out gain has no floor", [](ChoirSettings& s) { s.outGainDb = -70.0f; }, std::pow(10.0f, -3.5f) * people24, std::pow(10.0f, -3.5f), 1.0f},
        {"lead solo", [](ChoirSettings& s) { s.leadSolo = true; }, 0.0f, 1.0f, 1.0f},
        {"lead mute", [](ChoirSettings& s) { s.leadMute = true; }, people24, 0.0f, 1.0f},
        {"reverb above 1.5", [](ChoirSettings& s) { s.reverb = 2.0f; }, people24, 1.0f, 1.5f},
        {"negative reverb", [](ChoirSettings& s) { s.reverb = -0.5f; }, people24, 1.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        c.change(h.settings);
        h.step();
        h.step();
        // The tolerance of 1e-6 still tells the level just above the floor from silence: -59.8 dB
        // is about 0.00102, which with 24 singers and the factor 0.6 leaves about 0.00016 before
        // the conductor gain.
        EXPECT_NEAR(Access::choirGain(*h.engine), 0.6f * Access::conductor(*h.engine).gain * c.choir, 1e-6f);
        EXPECT_NEAR(Access::leadGain(*h.engine), c.lead, 1e-6f);
        EXPECT_FLOAT_EQ(Access::roomGain(*h.engine), c.room);
    }
}

// A changed level is heard as a linear ramp over one step, its first sample at the old gain.
TEST(Mix, GainsRampOverOneStep)
{
    EngineHarness h;
    const std::vector<float> dc(128, 0.5f);
    std::vector<float> heard;
    std::vector<float> out(128, 0.0f);
    // The other pointers stay null, so only the left channel of the Choir pair is captured.
    std::array<float*, ChoirEngine::kChannelCount> pointers{};
    pointers[0] = out.data();
    for (int block = 0; block < 80; ++block)
    {
        // The level changes between two calls, after 60 * 128 = 7680 samples, so the drop must not
        // be heard before that sample.
        if (block == 60)
            h.settings.dryLevelDb = -6.0f;
        h.process(dc.data(), 128, pointers.data());
        heard.insert(heard.end(), out.begin(), out.end());
    }
    const float g = std::pow(10.0f, -6.0f / 20.0f);
    // The search begins well past the output delay, where the constant input has settled at
    // exactly 0.5; starting earlier would take the silence before the lead arrives for the drop.
    std::size_t first = static_cast<std::size_t>(h.engine->latencySamples()) + 1000;
    ASSERT_EQ(heard[first], 0.5f);
    while (first < heard.size() && heard[first] >= 0.5f - 1e-6f)
        ++first;
    ASSERT_GT(first, 60u * 128u);
    ASSERT_LT(first + 200, heard.size());
    const std::size_t start = first - 1; // sample 0 of the ramp keeps the old gain
    // Ramps begin on step boundaries, which appear in the output moved by the spread delay. Taking
    // that delay off must leave a whole number of 128-sample steps.
    EXPECT_EQ((start - static_cast<std::size_t>(Access::spreadSamples(*h.engine))) % 128u, 0u);
    // With g about 0.501, sample 1 is already near 0.498, far below the search limit of 0.5 -
    // 1e-6, so the search cannot miss the beginning. Sample 128 would complete the line and is the
    // first one at the new gain.
    for (std::size_t k = 0; k < 128; ++k)
        EXPECT_FLOAT_EQ(heard[start + k], 0.5f * (1.0f + static_cast<float>(k) * (g - 1.0f) / 128.0f)) << k;
    EXPECT_FLOAT_EQ(heard[start + 128], 0.5f * g);
    EXPECT_FLOAT_EQ(heard.back(), 0.5f * g);
}

// The delay is the note length in samples. A half note at 120 BPM lasts two beats of 0.5 s, so
// 48000 samples at 48 kHz; a dotted eighth at 90 BPM lasts 0.75 * 60 / 90 = 0.5 s, so 22050 at
// 44.1 kHz. A half note at 40 BPM would need 144000 and is held at 120007. Without a usable tempo
// the bpm value has no effect: 20 and an unknown 60 give the same delay. Choice 9 acts like choice
// 5.
TEST(Mix, EchoDelayFollowsTheTempo)
{
    struct Case
    {
        const char* name;
        std::int32_t echoTime;
        bool tempoKnown;
        double bpm;
        double rate;
        std::int32_t delay;
    };
    const Case cases[] = {
        {"1/2 at 120 BPM", 5, true, 120.0, 48000.0, 48000},
        {"1/16 at 120 BPM", 0, true, 120.0, 48000.0, 6000},
        {"1/8 dotted at 90 BPM, 44.1 kHz", 2, true, 90.0, 44100.0, 22050},
        {"1/2 at 40 BPM exceeds the ring", 5, true, 40.0, 48000.0, 120007},
        {"20 BPM is no tempo", 3, true, 20.0, 48000.0, 24000},
        {"unknown tempo", 3, false, 60.0, 48000.0, 24000},
        {"choice above the list", 9, true, 120.0, 48000.0, 48000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EngineHarness h(c.rate, 512);
        h.settings.echoTime = c.echoTime;
        h.playhead.tempoValid = c.tempoKnown ? 1 : 0;
        h.playhead.bpm = c.bpm;
        h.step();
        EXPECT_EQ(Access::echoDelay(*h.engine), c.delay);
    }
}

// Checks every sample of the Choir pair against the two soft clippers applied to the stems' sum
// (no room, no echo) and the lead; returns the largest pre-clip choir magnitude seen.
float expectClippedChoirPair(const Channels& out, float leadGain)
{
    // Values up to t pass unchanged; above it the excess is bent so that the result approaches t +
    // h, which is 1 for both clippers. A choir sum of 1.0 becomes 0.8 + 0.2 * tanh(1), about
    // 0.952, and the second clipper then barely changes it.
    auto clip = [](float v, float t, float h) {
        const float a = std::fabs(v);
        return a > t ? std::copysign(t + h * std::tanh((a - t) / h), v) : v;
    };
    float largest = 0.0f;
    for (std::size_t side = 0; side < 2; ++side)
        for (std::size_t i = 0; i < out[side].size(); ++i)
        {
            float choir = 0.0f;
            for (std::size_t j = 0; j < 4; ++j)
                choir += out[2 + 2 * j + side][i];
            largest = std::max(largest, std::fabs(choir));
            // The order matters: the choir is clipped alone before the lead is added, and the
            // second clipper works on the sum. The lead channels carry the lead before its gain,
            // hence the factor here.
            const float want = clip(clip(choir, 0.8f, 0.2f) + out[12 + side][i] * leadGain, 0.95f, 0.05f);
            EXPECT_NEAR(out[side][i], want, 2e-5f) << "side " << side << " sample " << i;
            EXPECT_LE(std::fabs(out[side][i]), 1.0f);
            // Stops at the first failure instead of reporting thousands of samples. The check
            // covers the whole running test, so an earlier failure in it also ends this loop after
            // one sample.
            if (::testing::Test::HasFailure())
                return largest;
        }
    return largest;
}

TEST(Mix, SoftClippersShapeTheChoirPair)
{
    // A loud choir alone: above 0.8 the first clipper bends it.
    EngineHarness h;
    // The helper adds up the section stems alone, so room sound in the Choir pair would break the
    // comparison.
    h.settings.reverb = 0.0f;
    playFromZero(h, constantCache(h.learnPerformance(), 30000, {0, 1, 24, 25, 48, 72}, 8.0f));
    const Channels out = h.run(std::vector<float>(12000, 0.0f), 512);
    // A largest sum above 0.9 proves that the tracks really passed the 0.8 threshold; a quiet
    // choir would match without ever being clipped.
    EXPECT_GT(expectClippedChoirPair(out, 1.0f), 0.9f);

    // The lead alone: 0.9 passes, anything above 0.95 stays below 1.
    EngineHarness lead;
    std::vector<float> input(6000, 0.0f);
    input[100] = 0.9f;
    input[200] = 1.0f;
    input[300] = -4.0f;
    const Channels dry = lead.run(input, 512);
    const auto at = static_cast<std::size_t>(lead.engine->latencySamples());
    EXPECT_FLOAT_EQ(dry[0][at + 100], 0.9f);
    EXPECT_FLOAT_EQ(dry[0][at + 200], 0.95f + 0.05f * std::tanh(1.0f));
    // (4 - 0.95) / 0.05 = 61, where tanh is 1 in float precision, so the sample lands at -1 and
    // keeps its sign.
    EXPECT_FLOAT_EQ(dry[1][at + 300], -(0.95f + 0.05f * std::tanh(61.0f)));
    EXPECT_FLOAT_EQ(Access::outputPeak(*lead.engine), 0.0f); // the last step was quiet
}

// Each render builds its own engine, so no echo carries over and whole channels can be compared
// bit for bit. The lower feedback must sound different, or the equality of the other two would
// prove nothing.
TEST(Mix, EchoFeedbackAboveTheLimitActsAsTheLimit)
{
    auto render = [](float feedback) {
        EngineHarness h;
        h.settings.echo = 1.0f;
        h.settings.echoTime = 0;
        h.settings.echoFeedback = feedback;
        h.settings.reverb = 0.0f;
        playFromZero(h, test::impulseCache(h.learnPerformance(), 0, 4000, {{0, 1000, 0.5f}}));
        return h.run(std::vector<float>(30000, 0.0f), 512);
    };
    const Channels limit = render(0.85f);
    const Channels above = render(1.0f);
    const Channels lower = render(0.5f);
    EXPECT_EQ(limit[0], above[0]);
    EXPECT_EQ(limit[1], above[1]);
    EXPECT_NE(limit[0], lower[0]);
    // The echo is on the Choir pair only; the stems are alike.
    EXPECT_EQ(limit[2], lower[2]);
}

// Echo is on because a feedback loop can keep a single NaN or infinity circulating. Slot 25 has a
// good impulse on either side of its NaN, which tells a voice that recovers from one that stays
// silent.
TEST(Mix, NonFiniteSamplesNeverReachTheOutputs)
{
    EngineHarness h;
    h.settings.echo = 0.5f;
    auto cache = test::impulseCache(h.learnPerformance(), 0, 16000, {{0, 3000, std::numeric_limits<float>::infinity()},
                                                                    {25, 3000, 0.5f}});
    cache->slots[25][3100] = std::numeric_limits<float>::quiet_NaN();
    cache->slots[25][9000] = 0.5f;
    playFromZero(h, cache);
    const Channels out = h.run(std::vector<float>(16000, 0.25f), 512);
    for (std::size_t c = 0; c < out.size(); ++c)
        for (const float v : out[c])
            ASSERT_TRUE(std::isfinite(v)) << "channel " << c;
    // The alto's later impulse is heard again.
    const std::vector<float> late(out[4].begin() + 9000, out[4].end());
    EXPECT_LT(test::firstSound(late), late.size());
    // The lead still plays.
    EXPECT_EQ(out[12].back(), 0.25f);
}

TEST(Mix, SlotsOnlyKeepsTheTracksForTheSinkAndTheLeadForTheOutputs)
{
    EngineHarness h;
    // One flat array holds 20000 samples for each of the 96 slots, so sample i of slot s is at s *
    // 20000 + i. The sink drops positions outside that range, which would otherwise land in a
    // neighbouring slot or outside the array.
    std::vector<float> received(96 * 20000, 0.0f);
    std::int64_t calls = 0;
    h.engine->slotsOnly = true;
    h.engine->slotSink = [&received, &calls](std::int32_t slot, const float* samples, std::int32_t count, std::int64_t position) {
        ++calls;
        for (std::int32_t i = 0; i < count; ++i)
            if (position + i >= 0 && position + i < 20000)
                received[static_cast<std::size_t>(slot) * 20000 + static_cast<std::size_t>(position + i)] = samples[i];
    };
    h.settings.leadX = 3.0f; // staging stays off in this mode
    playFromZero(h, constantCache(h.learnPerformance(), 20000, {0, 25}, 0.5f));
    const Channels out = h.run(std::vector<float>(12000, 0.3f), 512);
    for (std::size_t c = 2; c < 12; ++c)
        EXPECT_EQ(test::firstSound(out[c]), out[c].size()) << "channel " << c;
    const auto at = static_cast<std::size_t>(h.engine->latencySamples());
    EXPECT_EQ(out[12][at + 10], 0.3f);
    // Equal sides show that the lead was not staged, although leadX is 3.
    EXPECT_EQ(out[13][at + 10], 0.3f);
    EXPECT_FLOAT_EQ(out[0][at + 10], 0.3f * Access::leadGain(*h.engine));
    // The sink hears the tracks before any gain, from their first sample.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(received[0], 0.5f);
    EXPECT_EQ(received[25 * 20000 + 5000], 0.5f);
    EXPECT_EQ(received[1 * 20000 + 5000], 0.0f);
}

// A slot whose singer the settings take away is rendered through the step that releases it, and
// leaves the list once its voice is idle (at once while no voice sounds by itself).
TEST(Mix, ADisabledSlotFinishesItsStepBeforeItLeaves)
{
    EngineHarness h;
    std::array<std::int32_t, kSlotCount> renders{};
    h.engine->slotSink = [&renders](std::int32_t slot, const float*, std::int32_t, std::int64_t) {
        ++renders[static_cast<std::size_t>(slot)];
    };
    h.settings.people = 24;
    h.step();
    const std::int32_t sounding = h.engine->identities().sections[0].soundingCount;
    // With one singer the last sounding slot would be slot 0, which stays enabled when the choir
    // shrinks.
    ASSERT_GT(sounding, 1);
    const int last = sounding - 1;
    ASSERT_TRUE(Access::slotActive(*h.engine, last));
    // Clears the renders of the first step, so the counts below cover only the steps after the
    // change.
    renders.fill(0);
    h.settings.people = 4; // one per section
    h.step();
    EXPECT_FALSE(Access::slotEnabled(*h.engine, last));
    EXPECT_EQ(renders[static_cast<std::size_t>(last)], 1);
    EXPECT_FALSE(Access::slotActive(*h.engine, last));
    EXPECT_FALSE(Access::choirStage(*h.engine).voices[static_cast<std::size_t>(last)].active);
    h.step();
    EXPECT_EQ(renders[static_cast<std::size_t>(last)], 1);
    EXPECT_EQ(renders[0], 2);
}

TEST(Mix, AMovedLeadIsStagedOnItsChannels)
{
    EngineHarness h;
    h.settings.leadX = 3.0f;
    const Channels out = h.run(test::testLead(24000), 512);
    EXPECT_TRUE(Access::leadStaged(*h.engine));
    EXPECT_FLOAT_EQ(Access::leadWeight(*h.engine), 1.0f);
    float difference = 0.0f;
    // Only the second half is compared, after the change to the staged lead has settled.
    for (std::size_t i = 12000; i < 24000; ++i)
    {
        // std::max keeps its first argument when the second is NaN, so a NaN on this channel would
        // vanish from the difference below.
        ASSERT_TRUE(std::isfinite(out[12][i]));
        difference = std::max(difference, std::fabs(out[12][i] - out[13][i]));
    }
    // Placed to the right, the lead no longer sounds the same on both sides.
    EXPECT_GT(difference, 1e-3f);
}

} // namespace
} // namespace torvalune
