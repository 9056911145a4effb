#include "studio/dsp/LevelEnvelopes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace torvalune::studio {
namespace {

// The grid frame nearest to 10 ms step i (frame t is centred at (256 + 512 t) / 44100 s).
double gridPosition(int i)
{
    return (0.01 * i * 44100.0 - 256.0) / 512.0;
}

TEST(F0PerTenMs, UnvoicedAndEmptyGiveZeros)
{
    EXPECT_EQ(f0PerTenMs({}, 5), std::vector<float>(5, 0.0f));
    EXPECT_EQ(f0PerTenMs(std::vector<float>(40, 0.0f), 30), std::vector<float>(30, 0.0f));
    EXPECT_TRUE(f0PerTenMs({200.0f}, 0).empty());
    EXPECT_TRUE(f0PerTenMs({200.0f}, -3).empty());
}

TEST(F0PerTenMs, NoteKeepsItsEdgeValuesAndInterpolatesInside)
{
    // Grid frames 10..20 voiced, rising 200 + 10 (t - 10) Hz; silence around them.
    std::vector<float> f0(40, 0.0f);
    for (int t = 10; t <= 20; ++t)
        f0[static_cast<std::size_t>(t)] = 200.0f + 10.0f * (t - 10);
    const std::vector<float> out = f0PerTenMs(f0, 45);
    for (int i = 0; i < 45; ++i)
    {
        const double p = gridPosition(i);
        const long nearest = std::lround(p);
        if (nearest < 10 || nearest > 20)
        {
            EXPECT_EQ(out[i], 0.0f) << i;
        }
        else if (p < 10.0)
        {
            EXPECT_EQ(out[i], 200.0f) << i;
        }
        else if (p > 20.0)
        {
            EXPECT_EQ(out[i], 300.0f) << i;
        }
        else
        {
            EXPECT_NEAR(out[i], 200.0 + 10.0 * (p - 10.0), 1e-3) << i;
        }
    }
    // The first step lies before grid frame 0 and reads it.
    EXPECT_EQ(f0PerTenMs({150.0f, 160.0f}, 1), std::vector<float>{150.0f});
}

TEST(F0PerTenMs, BridgesAnUnvoicedGridFrameBetweenVoicedOnes)
{
    // Frame 5 unvoiced inside a voiced stretch: steps nearest to 4 or 6 interpolate across it.
    std::vector<float> f0(12, 100.0f);
    f0[5] = 0.0f;
    f0[6] = 130.0f;
    const std::vector<float> out = f0PerTenMs(f0, 14);
    for (int i = 0; i < 14; ++i)
    {
        const double p = gridPosition(i);
        if (std::lround(p) == 5)
        {
            EXPECT_EQ(out[i], 0.0f) << i;
        }
        else if (p > 4.0 && p < 5.0)
        {
            EXPECT_NEAR(out[i], 100.0 + 30.0 * (p - 4.0) / 2.0, 1e-3) << i;
        }
    }
}

TEST(LevelEnvelopes, RmsEnvelope10ms)
{
    const std::vector<double> silence = rmsEnvelope10ms(std::vector<float>(1000, 0.0f), 48000.0);
    ASSERT_EQ(silence.size(), 3u); // 1000 / 480 + 1
    for (double v : silence)
        EXPECT_DOUBLE_EQ(v, 1e-6);

    // A step from 0 to 0.5 at sample 960: value 2 covers [480, 1440), half of it loud.
    std::vector<float> step(4800, 0.0f);
    std::fill(step.begin() + 960, step.end(), 0.5f);
    const std::vector<double> env = rmsEnvelope10ms(step, 48000.0);
    ASSERT_EQ(env.size(), 11u);
    EXPECT_NEAR(env[1], 1e-6, 1e-12);
    EXPECT_NEAR(env[2], std::sqrt(0.125), 1e-9);
    EXPECT_NEAR(env[3], 0.5, 1e-9);
    // The last value has only the samples before the end: [4320, 4800) of [4320, 5280).
    EXPECT_NEAR(env[10], 0.5, 1e-9);
    EXPECT_EQ(rmsEnvelope10ms({}, 48000.0).size(), 1u);
}

TEST(LevelEnvelopes, RmsFramesReadLowerAtTheEdges)
{
    const std::vector<float> constant(2200, 0.5f);
    const std::vector<float> frames = rmsFrames(constant, 1024, 220, 14);
    ASSERT_EQ(frames.size(), 14u);
    EXPECT_NEAR(frames[0], 0.5f / std::sqrt(2.0f), 1e-6f);
    EXPECT_NEAR(frames[5], 0.5f, 1e-6f);
    EXPECT_NEAR(frames[10], 0.5f / std::sqrt(2.0f), 1e-6f); // [1688, 2712): half inside
    EXPECT_EQ(frames[13], 0.0f); // [2348, 3372) lies past the end
    EXPECT_EQ(rmsFrames(constant, 0, 220, 3), std::vector<float>(3, 0.0f));
}

} // namespace
} // namespace torvalune::studio
