/*
 * Drives the room reverberator without an engine and reads its delay lengths, decays and line
 * contents as well as its four output channels. prepare comes first in each test because it sizes
 * the lines from the sample rate; configure then derives delays and decays from the geometry.
 * process carries the contents of the lines on from call to call until clear wipes them.
 */
#include "engine/stage/RoomModel.h"

#include "settings/dsp/Biquad.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace torvalune {
namespace {

struct Outputs
{
    std::vector<float> a, b, c, d;
};

// Feeds the input in blocks of up to 128 samples, the last one possibly shorter: 72000 samples end
// with a block of 64. The right channel must be as long as the left, whose size alone is read.
Outputs run(RoomModel& room, const std::vector<float>& left, const std::vector<float>& right)
{
    const std::size_t n = left.size();
    Outputs out{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    constexpr std::size_t block = 128;
    for (std::size_t i = 0; i < n; i += block)
    {
        const auto count = static_cast<std::int32_t>(std::min(block, n - i));
        room.process(left.data() + i, right.data() + i, out.a.data() + i, out.b.data() + i, out.c.data() + i,
                     out.d.data() + i, count);
    }
    return out;
}

TEST(RoomModel, DelaysAreOddAndWithinTheLinesForAnyMeanFreePath)
{
    for (const double rate : {22050.0, 44100.0, 48000.0, 96000.0})
    {
        RoomModel room;
        room.prepare(rate);
        EXPECT_EQ(room.maxLength, 16 + static_cast<std::int32_t>(rate / 4.0));
        // At 48 kHz the lines hold 16 + 12000 = 12016 samples, so a delay may run from 31 to
        // 12008. The limit has to apply before the conversion to an integer, which is undefined
        // for an infinite value.
        for (const float path : {0.0f, 0.01f, 39.22f, 200.0f, 1e5f, std::numeric_limits<float>::infinity()})
        {
            RoomGeometry geometry;
            geometry.meanFreePath = path;
            room.configure(RoomSettings{}, geometry);
            for (const std::int32_t d : room.delays)
            {
                EXPECT_EQ(d % 2, 1) << rate << " Hz, " << path << " ms";
                EXPECT_GE(d, 31);
                EXPECT_LE(d, room.maxLength - 8);
            }
        }
    }
}

TEST(RoomModel, ReverberationTimeHasAFloor)
{
    RoomModel room;
    room.prepare(48000.0);
    RoomGeometry geometry;
    geometry.reverbTime = 0.15f;
    room.configure(RoomSettings{}, geometry);
    // This is a copy, so the decays for exactly 0.15 s survive the next configure and can be
    // compared with those for 0.01 s.
    const auto floor = room.decays;
    geometry.reverbTime = 0.01f;
    room.configure(RoomSettings{}, geometry);
    EXPECT_EQ(room.reverbTime, 0.15f);
    EXPECT_EQ(room.decays, floor);
}

TEST(RoomModel, EachInputExcitesItsFourLinesWithAlternatingSigns)
{
    struct Case
    {
        float left;
        float right;
        std::array<int, 8> signs;
    };
    for (const Case& c : {Case{1.0f, 0.0f, {1, 0, -1, 0, 1, 0, -1, 0}}, Case{0.0f, 1.0f, {0, 1, 0, -1, 0, 1, 0, -1}}})
    {
        RoomModel room;
        room.prepare(48000.0);
        float a, b, cc, d;
        room.process(&c.left, &c.right, &a, &b, &cc, &d, 1);
        for (std::size_t k = 0; k < 8; ++k)
        {
            // After one sample on empty lines the first cell holds only what the input put there,
            // with no feedback yet. Left feeds the even lines and right the odd ones.
            const float v = room.lines[k][0];
            const int sign = v > 0.0f ? 1 : (v < 0.0f ? -1 : 0);
            EXPECT_EQ(sign, c.signs[k]) << "line " << k;
        }
    }
}

TEST(RoomModel, ClearGivesSilence)
{
    RoomModel room;
    room.prepare(48000.0);
    std::vector<float> noise(9600);
    // Must not be zero, as a xorshift generator would then stay at zero and give no noise.
    std::uint32_t state = 1;
    for (float& s : noise)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        s = static_cast<float>(state) / 4294967296.0f - 0.5f;
    }
    const Outputs loud = run(room, noise, noise);
    EXPECT_GT(std::fabs(loud.a.back()) + std::fabs(loud.d.back()), 0.0f);

    room.clear();
    // One second is longer than the 12016 samples of a line, so anything left behind would come
    // out and break the exact zero.
    const std::vector<float> silence(48000, 0.0f);
    const Outputs quiet = run(room, silence, silence);
    for (const auto* channel : {&quiet.a, &quiet.b, &quiet.c, &quiet.d})
        for (const float s : *channel)
            ASSERT_EQ(s, 0.0f);
}

// The damping cannot be switched off, so the decay is judged below its cut-off: the low band of
// the impulse response falls by about 60 dB over the reverberation time.
TEST(RoomModel, LowBandFallsSixtyDecibelsOverTheReverberationTime)
{
    constexpr double rate = 48000.0;
    for (const float time : {1.0f, 2.0f})
    {
        RoomModel room;
        room.prepare(rate);
        RoomGeometry geometry;
        geometry.meanFreePath = 39.22f;
        geometry.reverbTime = time;
        room.configure(RoomSettings{}, geometry);

        std::vector<float> impulse(static_cast<std::size_t>(rate * (time + 0.5f)), 0.0f);
        impulse[0] = 1.0f;
        const std::vector<float> silence(impulse.size(), 0.0f);
        const Outputs out = run(room, impulse, silence);

        Biquad low1, low2;
        designLowPass(low1, 300.0f, 0.707f, static_cast<float>(rate));
        designLowPass(low2, 300.0f, 0.707f, static_cast<float>(rate));
        const std::size_t window = static_cast<std::size_t>(rate * 0.05);
        std::vector<double> t, level;
        double energy = 0.0;
        for (std::size_t i = 0; i < out.a.size(); ++i)
        {
            const float v = low2.process(low1.process(out.a[i] + out.c[i]));
            energy += static_cast<double>(v) * v;
            if ((i + 1) % window == 0)
            {
                const double centre = (static_cast<double>(i) + 1.0 - window / 2.0) / rate;
                // Leaves the build-up out of the fit. For a time of 1 s this keeps 16 windows,
                // centred from 0.225 to 0.975 s.
                if (centre > 0.2 && centre < time)
                {
                    t.push_back(centre);
                    level.push_back(10.0 * std::log10(energy + 1e-30));
                }
                energy = 0.0;
            }
        }
        // Least-squares slope of the window levels in dB per second.
        double mt = 0.0, ml = 0.0;
        for (std::size_t i = 0; i < t.size(); ++i)
        {
            mt += t[i] / static_cast<double>(t.size());
            ml += level[i] / static_cast<double>(t.size());
        }
        double num = 0.0, den = 0.0;
        for (std::size_t i = 0; i < t.size(); ++i)
        {
            num += (t[i] - mt) * (level[i] - ml);
            den += (t[i] - mt) * (t[i] - mt);
        }
        // The slope is negative while the level falls: -30 dB per second over 2 s gives a drop of
        // 60.
        const double dropOverTime = -num / den * time;
        EXPECT_NEAR(dropOverTime, 60.0, 6.0) << time << " s";
    }
}

TEST(RoomModel, ProcessAllocatesNothing)
{
    RoomModel room;
    room.prepare(48000.0);
    std::vector<float> in(256, 0.25f), a(256), b(256), c(256), d(256);
    // Opened after prepare and the buffers, so that only configure, process and clear are held to
    // using no heap memory.
    test::AllocationScope scope;
    room.configure(RoomSettings{}, RoomGeometry{});
    room.process(in.data(), in.data(), a.data(), b.data(), c.data(), d.data(), 256);
    room.clear();
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.deallocations(), 0u);
}

} // namespace
} // namespace torvalune
