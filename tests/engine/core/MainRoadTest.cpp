#include "engine/core/EngineHarness.h"
#include "support/EngineTestAccess.h"

#include <cstring>

namespace torvalune {
namespace {

using Access = EngineTestAccess;
using test::Channels;
using test::EngineHarness;
using test::Impulse;

// The earliest sample at which a voice's main and close pickups reach one side of its section
// output (left when `right` is false).
std::int32_t earliestArrival(const StageAcoustics& stage, int voice, bool right)
{
    const SpatialVoice& v = stage.voices[static_cast<std::size_t>(voice)];
    std::int32_t best = std::numeric_limits<std::int32_t>::max();
    auto consider = [&](const PickupTap& t) {
        if (!t.active)
            return;
        if (!right && t.gainL != 0.0f)
            best = std::min(best, t.delayL);
        if (right && t.gainR != 0.0f)
            best = std::min(best, t.delayR);
    };
    for (std::int32_t c = 0; c < stage.mainArray.capsuleCount; ++c)
        consider(v.taps[SpatialVoice::kMainTaps + static_cast<std::size_t>(c)]);
    for (std::size_t c = 0; c < 4; ++c)
        consider(v.taps[SpatialVoice::kCloseTaps + c]);
    return best;
}

// The main road: the live engine (only pre-rendered singers, position match accepted) plays a
// cache of impulse tracks through the choir stage. Each impulse reaches its own section's stems,
// and the Choir pair, at its host time plus the engine's output delay plus the stage's earliest
// pickup delay; a cache handed over with an offset plays exactly that much later.
TEST(MainRoad, ACacheOfImpulsesArrivesOnTheSectionStemsAndTheChoirPairInTime)
{
    const std::vector<Impulse> impulses{{0, 3000, 0.5f}, {25, 3400, -0.5f}, {49, 3800, 0.5f}, {72, 4200, 0.5f}};
    const std::int64_t start = 1500;
    std::array<Channels, 2> runs;
    // Whole steps apart: the brightness shelf adapts step by step, so only a shift by whole steps
    // leaves its decisions the same.
    const std::int64_t offsets[2] = {0, 768};
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE(testing::Message() << "offset " << offsets[run]);
        EngineHarness h;
        h.engine->preRenderedOnly = true;
        h.engine->acceptsPositionMatch = true;
        const std::uint64_t key = h.learnPerformance();
        h.engine->setPhraseCache(test::impulseCache(key, start, 8000, impulses), offsets[run]);
        // From the first sample (the harness's host time already moved by one step).
        h.engine->resetEngine();
        h.playhead.timeSamples = 0;
        runs[static_cast<std::size_t>(run)] = h.run(std::vector<float>(16384, 0.0f), 512);
        const Channels& out = runs[static_cast<std::size_t>(run)];
        ASSERT_TRUE(Access::usePrerendered(*h.engine));
        EXPECT_TRUE(h.engine->phrasesValid());

        const std::int64_t delay = Access::spreadSamples(*h.engine) + Access::stepSize(*h.engine);
        std::size_t choirLeft = out[0].size();
        std::size_t choirRight = out[1].size();
        for (const Impulse& impulse : impulses)
        {
            const int section = impulse.slot / kSingersPerSection;
            SCOPED_TRACE(testing::Message() << "section " << section);
            ASSERT_LT(impulse.slot % kSingersPerSection, h.engine->identities().sections[static_cast<std::size_t>(section)].soundingCount);
            const std::int64_t host = start + offsets[run] + impulse.at + delay;
            const std::int32_t left = earliestArrival(Access::choirStage(*h.engine), impulse.slot, false);
            const std::int32_t right = earliestArrival(Access::choirStage(*h.engine), impulse.slot, true);
            ASSERT_LT(left, 4800); // a real pickup, not the sentinel
            EXPECT_EQ(test::firstSound(out[static_cast<std::size_t>(2 + 2 * section)]), static_cast<std::size_t>(host + left));
            EXPECT_EQ(test::firstSound(out[static_cast<std::size_t>(3 + 2 * section)]), static_cast<std::size_t>(host + right));
            choirLeft = std::min(choirLeft, static_cast<std::size_t>(host + left));
            choirRight = std::min(choirRight, static_cast<std::size_t>(host + right));
        }
        EXPECT_EQ(test::firstSound(out[0]), choirLeft);
        EXPECT_EQ(test::firstSound(out[1]), choirRight);
        // The room pair stands further back: its stem starts later than the choir pair.
        EXPECT_GT(test::firstSound(out[10]), choirLeft);
        EXPECT_LT(test::firstSound(out[10]), out[10].size());
        // No lead went in, none comes out.
        EXPECT_EQ(test::firstSound(out[12]), out[12].size());
    }
    // The section stems (direct pickups only) are the same sound, moved by the offset; only the
    // flushing of decayed filter tails (below 1e-20) may fall on other samples.
    const auto shift = static_cast<std::size_t>(offsets[1]);
    for (std::size_t c = 2; c < 10; ++c)
    {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        const std::vector<float>& a = runs[0][c];
        const std::vector<float>& b = runs[1][c];
        for (std::size_t i = 0; i + shift < a.size(); ++i)
            ASSERT_NEAR(a[i], b[i + shift], 1e-12f) << "sample " << i;
    }
}

} // namespace
} // namespace torvalune
