/*
 * Pins the settings record as a flat block of bytes: the values it starts with, a construction
 * that defines its whole storage, and copies that match under memcmp. Tests elsewhere compare
 * whole records the same way, so they depend on what is checked here. The lead distance weight is
 * sampled at chosen positions, and building, copying and weighing a record must not touch the
 * heap.
 */
#include "settings/ChoirSettings.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace torvalune {
namespace {

TEST(ChoirSettings, DefaultRecordHoldsTheDocumentedDefaults)
{
    const ChoirSettings s;
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.key, -1);
    EXPECT_EQ(s.melody, -2);
    EXPECT_EQ(s.style, 4);
    EXPECT_TRUE(s.followDiatonic);
    EXPECT_EQ(s.divisi, 1);
    EXPECT_EQ(s.people, 24);
    EXPECT_FLOAT_EQ(s.tightness, 0.65f);
    EXPECT_EQ(s.vocalRegister, 1);
    EXPECT_EQ(s.quality, 0);
    EXPECT_FLOAT_EQ(s.mainGain, 1.0f);
    // These two are six-digit decimals of -9 dB and -6 dB: 10^(-9/20) = 0.354813 and 10^(-6/20) =
    // 0.501187.
    EXPECT_NEAR(s.closeGain, 0.354813f, 1e-6f);
    EXPECT_NEAR(s.roomGain, 0.501187f, 1e-6f);
    EXPECT_FLOAT_EQ(s.roomY, -8.0f);
    EXPECT_FLOAT_EQ(s.closeHeight, 2.1f);
    EXPECT_FLOAT_EQ(s.reverb, 1.0f);
    EXPECT_EQ(s.echoTime, 3);
    EXPECT_FALSE(s.presetMicValid);
    EXPECT_EQ(s.seed, 0x6b2f94d7u);

    const std::uint8_t follow[4] = {4, 1, 5, 3};
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        const SectionSettings& sec = s.sections[i];
        EXPECT_TRUE(sec.enabled);
        EXPECT_FALSE(sec.muted);
        EXPECT_FALSE(sec.soloed);
        EXPECT_EQ(sec.people, 0);
        EXPECT_FLOAT_EQ(sec.width, 1.0f);
        EXPECT_EQ(sec.octave, 0);
        EXPECT_EQ(sec.follow, follow[i]);
        EXPECT_EQ(sec.followCustom, 0);
    }
}

TEST(ChoirSettings, DefaultRecordsAreEqualByteForByte)
{
    // Filling the memory first shows that construction defines every byte, padding included.
    alignas(ChoirSettings) unsigned char storage[sizeof(ChoirSettings)];
    std::memset(storage, 0xAB, sizeof(storage));
    const auto* dirty = new (storage) ChoirSettings();
    const ChoirSettings clean;
    EXPECT_EQ(std::memcmp(dirty, &clean, sizeof(ChoirSettings)), 0);
}

TEST(ChoirSettings, LeadDistanceWeight)
{
    struct Case
    {
        float x, y, expected;
    };
    // The expected weights fit a smoothstep of u = distance / 1.2: at 0.3, u = 0.25 and 3u^2 -
    // 2u^3 = 0.15625. At 0.004 that curve would give about 0.00003, more than the tolerance, so a
    // flat zero is required near the origin. From 1.2 outwards the weight stays at 1.
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},   {0.004f, 0.0f, 0.0f}, {0.6f, 0.0f, 0.5f}, {0.0f, 0.3f, 0.15625f},
        {1.2f, 0.0f, 1.0f},   {5.0f, 0.0f, 1.0f},   {-3.0f, 4.0f, 1.0f}, {0.0f, -0.6f, 0.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        ChoirSettings s;
        s.leadX = c.x;
        s.leadY = c.y;
        EXPECT_NEAR(s.leadDistanceWeight(), c.expected, 1e-6f);
    }
}

TEST(ChoirSettings, CopyAcrossThreadsKeepsEveryByte)
{
    ChoirSettings original;
    original.people = 40;
    original.sections[2].posX = -3.5f;
    original.seed = 0x0123456789abcdefull;
    original.leadX = 0.7f;

    ChoirSettings roundTrip;
    std::thread worker([&] {
        const ChoirSettings onWorker = original;
        roundTrip = onWorker;
    });
    // join() orders the worker's write to roundTrip before the comparison reads it.
    worker.join();
    EXPECT_EQ(std::memcmp(&original, &roundTrip, sizeof(ChoirSettings)), 0);
}

TEST(ChoirSettings, ConstructionAndCopyAllocateNothing)
{
    {
        // Shows that the counter is live, since a counter that missed allocations would make the
        // zero counts below pass without meaning. The block closes before the second scope opens,
        // which keeps this allocation and its release out of those counts.
        test::AllocationScope probe;
        auto p = std::make_unique<int>(1);
        EXPECT_EQ(probe.allocations(), 1u) << "the allocation counter must see a plain new";
    }
    test::AllocationScope scope;
    ChoirSettings a;
    a.people = 12;
    ChoirSettings b = a;
    b.leadX = 1.0f;
    // The volatile target keeps the call from being optimized away.
    volatile float w = b.leadDistanceWeight();
    (void)w;
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.deallocations(), 0u);
}

} // namespace
} // namespace torvalune
