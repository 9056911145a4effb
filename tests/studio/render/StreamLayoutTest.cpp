#include "studio/render/StreamLayout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace torvalune::studio {
namespace {

// Where the second window starts, at both common rates: on the 5.12 s grid at least one second
// before the listener, never in the first ten seconds nor the last two of the choir.
TEST(StreamLayout, PlayFromStartAndItsChunkGridFrame)
{
    struct Case
    {
        const char* name;
        double rate;
        double totalSeconds;
        double listener;
        std::int64_t playFrom;
        std::int32_t frame; // with chunks of 150 frames (hop 50)
    };
    const Case cases[] = {
        {"48 kHz, listener at 95 s", 48000.0, 180.0, 95.0, 4423680, 9200},
        {"44.1 kHz, listener at 95 s", 44100.0, 180.0, 95.0, 4064256, 9200},
        {"48 kHz, choir just long enough", 48000.0, 94.17, 95.0, 4423680, 9200},
        {"48 kHz, choir too short to keep P", 48000.0, 94.16, 95.0, 0, 0},
        {"listener at 9 s", 48000.0, 180.0, 9.0, 0, 0},
        {"listener in the first ten seconds of blocks", 48000.0, 180.0, 11.2, 0, 0},
        {"first block at ten seconds or later", 48000.0, 180.0, 12.0, 491520, 1000},
        {"no listener", 48000.0, 180.0, 0.0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto total = static_cast<std::int64_t>(std::llround(c.totalSeconds * c.rate));
        const StreamValues v = streamValues(c.rate, total, 150, c.listener);
        EXPECT_EQ(v.block, std::llrint(5.12 * c.rate));
        EXPECT_EQ(v.hop, 50);
        EXPECT_EQ(v.playFrom, c.playFrom);
        EXPECT_EQ(v.playFromFrame, c.frame);
        if (v.playFrom > 0)
        {
            EXPECT_EQ(v.playFrom % v.block, 0);
        }
    }
}

TEST(StreamLayout, RoundValuesAndTheHeadChunksThatReachP)
{
    const StreamValues v = streamValues(44100.0, 180 * 44100, 150, 95.0);
    EXPECT_EQ(v.context, 529200);
    EXPECT_EQ(v.holdBack, 11025);
    // trunc(P x 100 / rate) = 9216 frames: (50 + 9216 - 150 - 1) / 50 + 1 chunks reach P.
    EXPECT_EQ(headChunksReaching(1000, v), 183);
    EXPECT_EQ(headChunksReaching(100, v), 100);
    EXPECT_EQ(headChunksReaching(1000, streamValues(48000.0, 180 * 48000, 150, 0.0)), 1000);
    // Without a hop there is no chunk grid to start on, so no second window either.
    EXPECT_EQ(streamValues(48000.0, 180 * 48000, 100, 95.0).playFrom, 0);
}

} // namespace
} // namespace torvalune::studio
