/*
 * Checks that rendering stems can end early while it is still writing the silence before the lead.
 * The writers get their streams from an opener supplied by the test, which ignores the file it is
 * given, so the limit on each stream can stand for a full disk.
 */
#include "plugin/jobs/StemRender.h"

#include "support/DiscardingStream.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace torvalune {
namespace {

// A trim far longer than any learn (as a forged state carried before restores were clamped) ends
// at a stop request or once every stem has failed, inside the leading silence.
TEST(StemRender, TheLeadingSilenceEndsAtAStopOrWhenNoStemCanBeWritten)
{
    test::TempFolder folder{"torvalune-stem-render"};
    ChoirEngine engine;
    engine.prepare(48000.0, 256);
    const ChoirSettings settings;
    const std::vector<float> lead(4800, 0.0f);

    const struct
    {
        const char* what;
        juce::int64 capacity;
        int pollsBeforeStop; // -1: never
        // Failed writes still end as finished; only a stop request gives aborted. The failure is
        // recorded in each stem instead.
        StemRenderEnd end;
    } cases[] = {
        {"a stop during the silence", std::numeric_limits<juce::int64>::max(), 100, StemRenderEnd::aborted},
        {"a full disk during the silence", 20000, -1, StemRenderEnd::finished},
    };
    for (const auto& c : cases)
    {
        const auto open = [&](const juce::File&) -> std::unique_ptr<juce::OutputStream> {
            return std::make_unique<test::DiscardingStream>(c.capacity);
        };
        std::vector<StemWriter> stems;
        ASSERT_TRUE(openStemWriter(stems, juce::File(folder.str()), "x", "Full Choir", 0, 48000.0, open));
        ASSERT_TRUE(openStemWriter(stems, juce::File(folder.str()), "x", "Room", 5, 48000.0, open));
        int polls = 0;
        StemRenderRequest request;
        request.lead = lead.data();
        request.leadCount = static_cast<std::int64_t>(lead.size());
        // At the largest 64-bit value the silence could never be written out in full, and adding
        // anything to the trim would overflow.
        request.trim = std::numeric_limits<std::int64_t>::max();
        request.settings = &settings;
        // Answers true on the call after the allowed number: with 100, calls 1 to 100 return false
        // and call 101 returns true. With -1 the test stops at the first condition and polls stays
        // 0.
        request.stopRequested = [&] { return c.pollsBeforeStop >= 0 && ++polls > c.pollsBeforeStop; };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(renderStems(engine, stems, request), c.end) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
        if (c.pollsBeforeStop >= 0)
        {
            // An exact count shows that the renderer does not ask again once it has been told to
            // stop.
            EXPECT_EQ(polls, c.pollsBeforeStop + 1) << c.what;
        }
        for (const auto& stem : stems)
            EXPECT_EQ(stem.writeFailed, c.pollsBeforeStop < 0) << c.what;
        stems.clear();
    }
}

} // namespace
} // namespace torvalune
