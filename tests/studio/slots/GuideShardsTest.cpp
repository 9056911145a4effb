#include "studio/slots/GuideShards.h"

#include "studio/StudioJob.h"

#include <gtest/gtest.h>

namespace torvalune::studio {
namespace {

TEST(GuideShards, SlotSets)
{
    EXPECT_EQ(shardSlotSet(0, 1).count(), 96u);
    std::bitset<kSlotCount> all;
    for (int t = 0; t < 6; ++t)
    {
        const std::bitset<kSlotCount> set = shardSlotSet(t, 6);
        // 96 slots over 6 shards are 16 each. Together with the disjointness check and the final
        // all(), this makes the sets a partition: no slot is rendered twice or left out.
        EXPECT_EQ(set.count(), 16u);
        EXPECT_TRUE((all & set).none());
        all |= set;
        for (int slot = t; slot < kSlotCount; slot += 6)
            EXPECT_TRUE(set.test(static_cast<std::size_t>(slot)));
    }
    EXPECT_TRUE(all.all());
    // Slot 90 is 15 x 6 and falls to shard 0; slot 95 is 15 x 6 + 5 and falls to shard 5.
    EXPECT_TRUE(shardSlotSet(0, 6).test(90));
    EXPECT_TRUE(shardSlotSet(5, 6).test(95));
}

TEST(GuideShards, ProgressReachesTheScaleAndNeverPassesIt)
{
    OfflineJob job;
    StudioProgress progress;
    std::atomic<std::int64_t> blocks{0};
    GuideShardContext context;
    context.shards = 2;
    context.templateJob = &job;
    context.sampleRate = 48000.0;
    context.seconds = 1.0;
    context.progress = &progress;
    context.scale = 0.35f;
    context.blocks = &blocks;
    // 2 shards x 1 s = 375 blocks of 256 samples.
    for (int n = 1; n <= 1000; ++n)
    {
        unitRenderProgress(context, 0.0);
        EXPECT_LE(progress.progress.load(), 0.35f);
        // 187 blocks are 47872 of 96000 samples, just under half, so progress stands near 0.1745.
        if (n == 187)
        {
            EXPECT_NEAR(progress.progress.load(), 0.35f * 187.0f * 256.0f / 96000.0f, 1e-6f);
        }
    }
    // Compared exactly, since the end value must be the scale itself and not a rounded neighbour.
    // The counter goes on to 1000 regardless.
    EXPECT_EQ(progress.progress.load(), 0.35f);
    EXPECT_EQ(blocks.load(), 1000);
}

TEST(GuideShards, MergeKeepsShardZerosCacheAndAddsTheOthers)
{
    OfflineJob job;
    CapturedPerformance performance;
    std::atomic<std::int64_t> blocks{0};
    for (const bool firstHasCache : {true, false})
    {
        std::vector<PrerenderResult> results(3);
        std::vector<std::exception_ptr> errors(3);
        GuideShardContext context;
        context.shards = 3;
        context.templateJob = &job;
        context.performance = &performance;
        context.blocks = &blocks;
        context.results = &results;
        context.errors = &errors;
        context.render = [firstHasCache](const OfflineJob&, double, std::shared_ptr<const SingerSourceBank>,
                                         std::unique_ptr<CapturedPerformance> copy, bool,
                                         const std::bitset<kSlotCount>* slots) {
            // Each render call takes ownership of a performance copy, so a shard must never be
            // handed null.
            EXPECT_NE(copy, nullptr);
            PrerenderResult result;
            // Slot 0 belongs to shard 0 alone, so this test singles out that shard.
            if (!firstHasCache && slots->test(0))
                return result;
            result.cache = std::make_unique<PhraseCache>();
            for (int slot = 0; slot < kSlotCount; ++slot)
                if (slots->test(static_cast<std::size_t>(slot)) && slot % 2 == 0)
                {
                    result.cache->slots[static_cast<std::size_t>(slot)].assign(4, static_cast<float>(slot));
                    PrerenderSlot record;
                    record.slot = slot;
                    result.slots.push_back(record);
                }
            return result;
        };
        const PrerenderResult merged = renderGuides(context);
        if (!firstHasCache)
        {
            // Without shard 0's cache there is nothing to merge into, and the result has none even
            // though the other two shards returned theirs.
            EXPECT_EQ(merged.cache, nullptr);
            continue;
        }
        ASSERT_NE(merged.cache, nullptr);
        EXPECT_EQ(merged.slots.size(), 48u);
        for (int slot = 0; slot < kSlotCount; ++slot)
            EXPECT_EQ(merged.cache->slots[static_cast<std::size_t>(slot)].size(), slot % 2 == 0 ? 4u : 0u);
        // Slot 94 is 3 x 31 + 1, so its audio comes from shard 1 and must have been carried over.
        EXPECT_EQ(merged.cache->slots[95 - 1][0], 94.0f);
    }
}

} // namespace
} // namespace torvalune::studio
