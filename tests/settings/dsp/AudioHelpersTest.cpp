#include "settings/dsp/AudioHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace torvalune {
namespace {

using Channels = std::vector<std::vector<float>>;

TEST(AudioHelpers, MixToMono)
{
    struct Case
    {
        const char* name;
        Channels channels;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"no channels", {}, {}},
        {"empty first channel", {{}, {1.0f, 2.0f}}, {}},
        {"one channel unchanged", {{0.3f, -0.7f, 1e-20f}}, {0.3f, -0.7f, 1e-20f}},
        {"two channels averaged", {{1.0f, 1.0f}, {0.0f, 0.0f}}, {0.5f, 0.5f}},
        {"three channels", {{3.0f, -3.0f}, {3.0f, 0.0f}, {0.0f, 6.0f}}, {2.0f, 1.0f}},
        {"longer channels cut at the first", {{1.0f}, {1.0f, 5.0f, 5.0f}}, {1.0f}},
        // A shorter channel is silent past its end instead of being read beyond it.
        {"shorter channel", {{1.0f, 1.0f, 1.0f}, {1.0f}}, {1.0f, 0.5f, 0.5f}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mixToMono(c.channels), c.expected) << c.name;

    // Each sample is divided by the count before it is added: (x / 3 + x / 3) + x / 3 in f32.
    const float x = 0.1f;
    const std::vector<float> mixed = mixToMono({{x}, {x}, {x}});
    EXPECT_EQ(mixed[0], x / 3.0f + (x / 3.0f + (x / 3.0f + 0.0f)));
}

TEST(AudioHelpers, RmsOf)
{
    EXPECT_EQ(rmsOf({}), 0.0f);
    EXPECT_FLOAT_EQ(rmsOf({3.0f, 4.0f}), std::sqrt(12.5f));
    EXPECT_FLOAT_EQ(rmsOf({-2.0f}), 2.0f);
    // Summed in f64: a million small values keep their level.
    EXPECT_FLOAT_EQ(rmsOf(std::vector<float>(1000000, 0.001f)), 0.001f);
}

} // namespace
} // namespace torvalune
