/*
 * Checks how a ring of analysis frames stores by hop index and reads back by sample position. Each
 * test marks its frames with distinct levels, so the level read back tells which frame a slot or a
 * lookup holds.
 */
#include "engine/voice/revoicing/LeadFrameRing.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

AnalysisFrame frameWithLevel(float rms)
{
    AnalysisFrame f;
    f.rms = rms;
    f.f0 = 220.0f;
    return f;
}

TEST(LeadFrameRing, FillsGapsOfAtMost16Hops)
{
    // A gap of 16 leaves hops 1 to 15 to be filled with the newer frame, while at 17 they stay at
    // zero. At 1 nothing lies between.
    for (const auto& [gap, filled] : {std::pair{16, true}, std::pair{17, false}, std::pair{1, true}})
    {
        LeadFrameRing ring;
        ring.prepare(4096, 192);
        ring.store(0, frameWithLevel(0.1f));
        ring.store(gap, frameWithLevel(0.5f));
        EXPECT_EQ(ring.lastIndex, gap);
        for (int i = 1; i < gap; ++i)
            EXPECT_EQ(ring.frames[static_cast<std::size_t>(i)].rms, filled ? 0.5f : 0.0f) << "gap " << gap << " hop " << i;
        EXPECT_EQ(ring.frames[0].rms, 0.1f);
        EXPECT_EQ(ring.frames[static_cast<std::size_t>(gap)].rms, 0.5f);
    }
}

TEST(LeadFrameRing, ReadsTheNearestFrameWithinTheLastN)
{
    LeadFrameRing ring;
    ring.prepare(8, 192);
    EXPECT_EQ(&ring.frameAt(0), &ring.defaultFrame) << "empty";
    EXPECT_EQ(ring.frameAt(1000).f1, 600.0f);
    ring.store(-1, frameWithLevel(9.0f));
    EXPECT_EQ(ring.lastIndex, -1);

    for (int i = 0; i < 20; ++i)
        ring.store(i, frameWithLevel(static_cast<float>(i)));
    struct Case
    {
        std::int64_t sample;
        float level;
    };
    // After 20 frames a ring of 8 still holds 12 to 19, and positions outside are limited to those
    // ends. Sample 15 x 192 + 95 rounds down to hop 15, one sample more rounds up to 16. INT64_MAX
    // checks that the rounding does not overflow.
    for (const Case& c : {Case{15 * 192 + 95, 15.0f}, Case{15 * 192 + 96, 16.0f}, Case{19 * 192, 19.0f},
                          Case{1'000'000'000, 19.0f}, Case{0, 12.0f}, Case{-5, 12.0f}, Case{12 * 192 - 97, 12.0f},
                          Case{INT64_MAX, 19.0f}})
        EXPECT_EQ(ring.frameAt(c.sample).rms, c.level) << c.sample;

    // Out of order and old frames land in their slots without moving the newest index back.
    ring.store(18, frameWithLevel(40.0f));
    EXPECT_EQ(ring.lastIndex, 19);
    EXPECT_EQ(ring.frameAt(18 * 192).rms, 40.0f);

    ring.reset();
    EXPECT_EQ(ring.lastIndex, -1);
    EXPECT_EQ(ring.frames[3].rms, 0.0f);
}

} // namespace
} // namespace torvalune
