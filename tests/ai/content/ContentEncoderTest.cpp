/*
 * Checks how ContentEncoder cuts long signals into windows, runs them on workers and merges the
 * overlapping frames, with a cheap function in place of the real network. StandIn supplies that
 * function and logs its calls; because indexSignal stores each sample's own index, the first
 * sample of a call is the window's start. Tests choose the hooks, build the encoder, encode, and
 * read the log once encode has returned.
 */
#include "ai/ContentEncoder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace torvalune {
namespace {

// A signal whose every sample holds its own index, so a stand-in network can tell where its
// window lies.
std::vector<float> indexSignal(std::int32_t count)
{
    std::vector<float> signal(static_cast<std::size_t>(count));
    // The largest index used here, just under 2880000, stays below 2^24, so each one is exact as a
    // float.
    for (std::int32_t i = 0; i < count; ++i)
        signal[static_cast<std::size_t>(i)] = static_cast<float>(i);
    return signal;
}

// Stands in for the network: one frame per 320 samples, each frame filled by `value` (of the
// frame's first sample index), every call logged.
struct StandIn
{
    std::function<float(float first, float frameStart)> value = [](float, float frameStart) { return frameStart; };
    std::function<void(float first)> before = [](float) {};
    std::mutex lock;
    std::vector<ContentWindow> calls;
    std::set<std::thread::id> threads;

    ContentEncoder encoder()
    {
        ContentEncoder encoder;
        // The lambda keeps a pointer to this object, so a StandIn must outlive its encoder and
        // stay where it is.
        encoder.setNetwork([this](const float* samples, std::int32_t count, std::int32_t& frames) {
            {
                // Logging comes before the hook, and the lock ends with this block: a call that
                // throws is still counted, and workers run the rest in parallel.
                const std::lock_guard<std::mutex> guard(lock);
                calls.push_back({static_cast<std::int32_t>(samples[0]), count});
                threads.insert(std::this_thread::get_id());
            }
            before(samples[0]);
            frames = count / kContentHop;
            std::vector<float> features(static_cast<std::size_t>(frames) * kContentFrameSize);
            for (std::int32_t k = 0; k < frames; ++k)
                std::fill_n(features.begin() + static_cast<std::ptrdiff_t>(k) * kContentFrameSize, kContentFrameSize,
                            value(samples[0], samples[k * kContentHop]));
            return features;
        });
        return encoder;
    }
};

TEST(ContentEncoder, SegmentsLongInputs)
{
    // Windows are at most 480000 long and start 448000 apart. 928000 is exactly 448000 + 480000,
    // so two windows reach the end; one more sample needs a third, starting at 896000.
    const struct
    {
        std::int32_t count;
        std::vector<std::pair<std::int32_t, std::int32_t>> windows;
    } cases[] = {
        {480000, {{0, 480000}}},
        {480001, {{0, 480000}, {448000, 32001}}},
        {928000, {{0, 480000}, {448000, 480000}}},
        {928001, {{0, 480000}, {448000, 480000}, {896000, 32001}}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::pair<std::int32_t, std::int32_t>> windows;
        for (const ContentWindow& w : contentSegments(c.count))
            windows.emplace_back(w.start, w.length);
        EXPECT_EQ(windows, c.windows) << c.count;
    }
}

TEST(ContentEncoder, OnePassUpTo480000Samples)
{
    StandIn standIn;
    standIn.value = [](float, float) { return 1.0f; };
    const ContentEncoder encoder = standIn.encoder();
    std::int32_t frames = -1;
    EXPECT_TRUE(encoder.forward(indexSignal(399).data(), 399, frames).empty());
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(standIn.calls.empty()); // under 400 samples nothing runs

    const std::vector<float> features = encoder.encode(indexSignal(480000), frames, 4);
    EXPECT_EQ(frames, 1500);
    EXPECT_EQ(features.size(), 1500u * kContentFrameSize);
    ASSERT_EQ(standIn.calls.size(), 1u);
    EXPECT_EQ(standIn.calls[0].length, 480000);

    standIn.calls.clear();
    const std::vector<float> two = encoder.encode(indexSignal(480001), frames, 4);
    EXPECT_EQ(frames, 1500);
    ASSERT_EQ(standIn.calls.size(), 2u);
    // Workers may log their calls in either order, so the windows are compared as a set.
    std::set<std::pair<std::int32_t, std::int32_t>> seen;
    for (const ContentWindow& w : standIn.calls)
        seen.emplace(w.start, w.length);
    EXPECT_EQ(seen, (std::set<std::pair<std::int32_t, std::int32_t>>{{0, 480000}, {448000, 32001}}));
}

TEST(ContentEncoder, MergeWeightsCrossFadeTheOverlap)
{
    // Window 0 gives 1, window 1 gives 0, so a merged frame shows window 0's share of the weight.
    StandIn standIn;
    standIn.value = [](float first, float) { return first == 0.0f ? 1.0f : 0.0f; };
    std::int32_t frames = 0;
    const std::vector<float> merged = standIn.encoder().encode(indexSignal(928000), frames, 1);
    // 928000 / 320 frames. Window 1 starts at frame 448000 / 320 = 1400, so frames 1400 to 1499
    // belong to both windows.
    ASSERT_EQ(frames, 2900);
    const auto at = [&](std::int32_t frame) { return merged[static_cast<std::size_t>(frame) * kContentFrameSize + 5]; };
    for (std::int32_t frame : {0, 700, 1399})
        EXPECT_EQ(at(frame), 1.0f) << frame; // window 0 alone
    for (std::int32_t j = 0; j < 100; ++j)
    {
        // Window 0 falls from 100/101 to 1/101 while window 1 rises the other way. The expected
        // share divides by the float sum instead of taking it as 1, since the comparison is exact.
        const float out = static_cast<float>(100 - j) / 101.0f;
        const float in = static_cast<float>(j + 1) / 101.0f;
        EXPECT_EQ(at(1400 + j), out / (out + in)) << j;
    }
    for (std::int32_t frame : {1500, 2000, 2899})
        EXPECT_EQ(at(frame), 0.0f) << frame; // window 1 alone; it reaches the end, so no fade-out

    // A window that stops before the end fades out over its last 100 frames even without a
    // neighbour; frames that no window reached stay zero.
    ContentSegment piece;
    piece.frames = 200;
    piece.features.assign(200u * kContentFrameSize, 2.0f);
    // 64000 samples are 200 frames and 96000 are 300, so frames 200 to 299 lie past the window.
    const std::vector<float> alone = mergeContentSegments({{0, 64000}}, {piece}, 96000, frames);
    EXPECT_EQ(frames, 300);
    EXPECT_EQ(alone[199u * kContentFrameSize], 2.0f); // divided by its own weight again
    EXPECT_EQ(alone[250u * kContentFrameSize], 0.0f);

    // Frames of a window that would land before frame 0 fall away.
    const std::vector<float> early = mergeContentSegments({{-640, 64000}}, {piece}, 64000, frames);
    // The window starts two frames early, so the piece's frame 2 lands on frame 0 and its last,
    // 199, on 197; frame 198 gets nothing.
    EXPECT_EQ(frames, 200);
    EXPECT_EQ(early[0], 2.0f);
    EXPECT_EQ(early[198u * kContentFrameSize], 0.0f);
}

TEST(ContentEncoder, WorkerCountsGiveTheSameResult)
{
    const std::vector<float> signal = indexSignal(2880000); // 180 s: 7 windows
    std::vector<float> reference;
    // With 0 or 1 the work must stay on the calling thread; 20 exceeds the 7 windows, so no more
    // than 7 threads may show up.
    for (std::int32_t threads : {0, 1, 3, 20})
    {
        StandIn standIn;
        std::int32_t frames = 0;
        const std::vector<float> merged = standIn.encoder().encode(signal, frames, threads);
        EXPECT_EQ(frames, 9000);
        EXPECT_EQ(standIn.calls.size(), 7u) << threads;
        if (threads <= 1)
        {
            EXPECT_EQ(standIn.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << threads;
        }
        EXPECT_LE(standIn.threads.size(), 7u);
        // Overlapping windows hold the same absolute indices, so blending keeps the value at 320 *
        // frame apart from rounding. Frame 1450 lies in the first overlap.
        for (std::int32_t frame : {0, 1400, 1450, 4000, 8999})
            EXPECT_NEAR(merged[static_cast<std::size_t>(frame) * kContentFrameSize], 320.0f * frame, 1e-3f * frame) << frame;
        if (reference.empty())
            reference = merged;
        // Equality is exact, so the merge may not depend on the order in which workers finish.
        EXPECT_EQ(merged, reference) << threads;
    }
}

TEST(ContentEncoder, WorkerErrorsReachTheCaller)
{
    for (std::int32_t threads : {1, 3, 7})
    {
        StandIn standIn;
        standIn.before = [](float first) {
            if (first == 2.0f * kContentWindowStep)
                throw std::runtime_error("missing weight encoder.layer_norm.bias");
        };
        const ContentEncoder encoder = standIn.encoder();
        std::int32_t frames = -1;
        try
        {
            (void)encoder.encode(indexSignal(2880000), frames, threads);
            ADD_FAILURE() << "no exception with " << threads << " threads";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "missing weight encoder.layer_norm.bias");
        }
        EXPECT_EQ(frames, 0);
        // With several workers other windows may already be running when one throws, so the call
        // count is certain only for a single worker.
        if (threads == 1)
        {
            EXPECT_EQ(standIn.calls.size(), 3u); // no window starts after the failing one
        }
    }
}

TEST(ContentEncoder, InvalidEncoderGivesNoContent)
{
    const ContentEncoder encoder;
    std::int32_t frames = -1;
    EXPECT_TRUE(encoder.forward(indexSignal(1000).data(), 1000, frames).empty());
    EXPECT_TRUE(encoder.encode(indexSignal(480000), frames, 2).empty());
    EXPECT_EQ(frames, 0);
    // One sample past the single-window limit takes the merging path, which yields 1500 frames of
    // zeros where the shorter input gives none.
    const std::vector<float> zeros = encoder.encode(indexSignal(480001), frames, 2);
    EXPECT_EQ(frames, 1500);
    EXPECT_EQ(zeros, std::vector<float>(1500u * kContentFrameSize, 0.0f));
}

} // namespace
} // namespace torvalune
