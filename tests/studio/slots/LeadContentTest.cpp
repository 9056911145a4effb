/*
 * Checks the encoding of the lead into content frames, both while it is being captured and after
 * it has ended. ContentStream::update encodes a segment once enough input has arrived, and
 * leadContentFeatures reuses those segments and encodes the rest, with the same result as
 * encodeLeadContent over the whole lead. Segments start 448000 samples apart at 16 kHz and are up
 * to 480000 long, so neighbours overlap. Most tests use a network that counts its passes, which
 * shows what was reused and what was encoded again.
 */
#include "studio/slots/LeadContent.h"

#include "studio/StudioVoices.h"
#include "studio/dsp/Resample.h"
#include "support/TempFolder.h"
#include "support/studio/StudioVoicesFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace torvalune::studio {
namespace {

std::vector<float> noise(std::size_t count, std::uint32_t seed)
{
    // A fixed seed gives the same samples on every run, and noise makes neighbouring samples
    // differ, so a missing or shifted one changes the result.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> audio(count);
    for (float& sample : audio)
        sample = value(random);
    return audio;
}

struct CountingVoices
{
    // Must stay declared ahead of voices, whose initializer hands this counter to the network;
    // members are initialized in order of declaration.
    std::shared_ptr<std::atomic<int>> passes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<StudioVoices> voices = test::readyStudioVoices(test::countingContentNetwork(passes));
};

TEST(LeadContent, UpdateWaitsForTheResamplersReach)
{
    CountingVoices set;
    // The first segment needs count > 32 / (min(r, 1) 0.97) + 479999 / r + 2; the second
    // 448000 samples further on at 16 kHz.
    const struct
    {
        // below is the largest count still refused. At 48 kHz r is 1/3, so the limit is 98.97 +
        // 1439997 + 2 = 1440097.97: 1440097 is too few and 1440098 is enough.
        double rate;
        std::size_t finished, below;
    } cases[] = {{48000.0, 0, 1440097}, {44100.0, 0, 1323090}, {48000.0, 1, 2784097}, {16000.0, 0, 480033}};
    for (const auto& c : cases)
    {
        const std::vector<float> audio(c.below + 1, 0.25f);
        ContentStream stream;
        stream.sampleRate = c.rate;
        // Placeholders for finished segments. Their number alone places the next one, here 448000
        // x 3 = 1344000 input samples later at 48 kHz.
        stream.segments.resize(c.finished, ContentSegment{{}, 1});
        EXPECT_FALSE(stream.update(*set.voices, audio.data(), c.below)) << c.rate << " Hz, " << c.below;
        EXPECT_EQ(stream.segments.size(), c.finished);
        EXPECT_TRUE(stream.update(*set.voices, audio.data(), c.below + 1)) << c.rate << " Hz, " << c.below + 1;
        ASSERT_EQ(stream.segments.size(), c.finished + 1);
        EXPECT_EQ(stream.segments.back().frames, 1500);
    }
    // Four accepted updates make four passes, so a refused update never runs the network.
    EXPECT_EQ(set.passes->load(), 4);
}

TEST(LeadContent, EncodingEarlierWouldResampleMissingInput)
{
    // At 1440032 captured samples of 48 kHz the window's last 16 kHz samples still depend on
    // input not yet captured; from the count update waits for they do not.
    const std::vector<float> lead = noise(1500000, 7);
    // Samples 479990 to 479999 are the last ten of the first window, the ones that reach furthest
    // into the input.
    const std::vector<float> full = resampleRange(lead.data(), 1500000, 48000.0, 16000.0, 479990, 10);
    EXPECT_NE(resampleRange(lead.data(), 1440032, 48000.0, 16000.0, 479990, 10), full);
    // 1440098 is the first count update accepts at 48 kHz, so the segment it encodes then already
    // equals one made from the full lead.
    EXPECT_EQ(resampleRange(lead.data(), 1440098, 48000.0, 16000.0, 479990, 10), full);
}

TEST(LeadContent, StreamedSegmentsAreReusedBitForBit)
{
    // 996000 samples at 16 kHz: grid segments 0 and 1 and a shorter last one.
    const double rate = 48000.0;
    const std::vector<float> lead = noise(2988000, 11);
    CountingVoices set;
    ContentStream captured;
    captured.sampleRate = rate;
    for (std::size_t count = 48000; count <= lead.size(); count += 48000)
        captured.update(*set.voices, lead.data(), count);
    // The second segment completes at the 2832000 step, the first multiple of 48000 above 2784097.
    // A third full one would need 1344000 more samples than the second, beyond this lead's end.
    ASSERT_EQ(captured.segments.size(), 2u);

    int frames = 0;
    set.passes->store(0);
    const std::vector<float> whole = encodeLeadContent(*set.voices, lead, rate, frames, 2);
    EXPECT_EQ(frames, 996000 / 320);
    // The segments start at 0, 448000 and 896000; the last has only 100000 samples.
    EXPECT_EQ(set.passes->load(), 3);

    for (std::size_t finished = 0; finished <= 2; ++finished)
    {
        ContentStream stream = captured;
        stream.segments.resize(finished);
        set.passes->store(0);
        int streamedFrames = 0;
        EXPECT_EQ(leadContentFeatures(stream, *set.voices, lead, streamedFrames, 2), whole) << finished << " finished";
        EXPECT_EQ(streamedFrames, frames);
        // Each finished segment saves one pass. Even with two finished, the short last one is left
        // to encode, as update takes full windows only.
        EXPECT_EQ(set.passes->load(), static_cast<int>(3 - finished)) << finished << " finished";
    }

    // A segment that encoded to nothing is encoded again.
    ContentStream stream = captured;
    stream.segments[1] = ContentSegment{};
    set.passes->store(0);
    EXPECT_EQ(leadContentFeatures(stream, *set.voices, lead, frames, 0), whole);
    // Segment 0 is reused; segment 1 and the last one are encoded.
    EXPECT_EQ(set.passes->load(), 2);
}

TEST(LeadContent, OnePassUpToThirtySeconds)
{
    CountingVoices set;
    ContentStream stream;
    stream.sampleRate = 16000.0;
    const struct
    {
        // One sample over 480000 starts a second segment but adds no frame, since 480001 / 320 is
        // still 1500. 400 samples are the least that give a frame: 399 give none and never reach
        // the network.
        std::size_t samples;
        int passes, frames;
    } cases[] = {{480000, 1, 1500}, {480001, 2, 1500}, {400, 1, 1}, {399, 0, 0}};
    for (const auto& c : cases)
    {
        set.passes->store(0);
        int frames = -1;
        const std::vector<float> features = leadContentFeatures(stream, *set.voices, noise(c.samples, 3), frames, 1);
        EXPECT_EQ(set.passes->load(), c.passes) << c.samples;
        EXPECT_EQ(frames, c.frames) << c.samples;
        EXPECT_EQ(features.size(), static_cast<std::size_t>(c.frames) * 768u) << c.samples;
    }
}

TEST(LeadContent, NothingWithoutEncoderOrLead)
{
    CountingVoices set;
    const StudioVoices empty;
    const std::vector<float> lead = noise(48000, 5);
    ContentStream stream;
    // A stale count of 9 shows that each empty return also resets frames to 0. A caller sizing
    // buffers by it would otherwise read past the empty features.
    int frames = 9;
    EXPECT_TRUE(leadContentFeatures(stream, empty, lead, frames, 1).empty());
    EXPECT_EQ(frames, 0);
    frames = 9;
    EXPECT_TRUE(leadContentFeatures(stream, *set.voices, {}, frames, 1).empty());
    EXPECT_EQ(frames, 0);
    frames = 9;
    EXPECT_TRUE(encodeLeadContent(empty, lead, 48000.0, frames, 1).empty());
    EXPECT_EQ(frames, 0);
    frames = 9;
    EXPECT_TRUE(encodeLeadContent(*set.voices, {}, 48000.0, frames, 1).empty());
    EXPECT_EQ(frames, 0);
    const std::vector<float> capture(2000000, 0.1f);
    EXPECT_FALSE(stream.update(empty, capture.data(), capture.size()));
    EXPECT_TRUE(stream.segments.empty());
    EXPECT_EQ(set.passes->load(), 0);
}

TEST(LeadContentConcurrency, SegmentErrorReachesTheCallerAfterTheJoins)
{
    // The last, shorter segment fails at once while the others are still being encoded.
    auto running = std::make_shared<std::atomic<int>>(0);
    const auto voices = test::readyStudioVoices([running](const float*, std::int32_t count, std::int32_t& frames) {
        // At 16 kHz the 996000 samples make two full windows and one of 100000, so only the last
        // segment throws.
        if (count < kContentWindowSamples)
            throw std::runtime_error("missing weight tail");
        running->fetch_add(1);
        // The sleep keeps the full windows busy when the error occurs, so an early return would
        // find running above 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        running->fetch_sub(1);
        frames = count / kContentHop;
        return std::vector<float>(static_cast<std::size_t>(frames) * kContentFrameSize, 0.0f);
    });
    ContentStream stream;
    stream.sampleRate = 16000.0;
    const std::vector<float> lead = noise(996000, 13);
    int frames = 0;
    try
    {
        leadContentFeatures(stream, *voices, lead, frames, 3);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "missing weight tail");
        // Zero means that no encoding is still going on when the caller gets the exception, so the
        // lead and voices it passed in may be released.
        EXPECT_EQ(running->load(), 0);
    }

    // The real network over a content.cvw that holds only the load-check tensor.
    test::TempFolder temp;
    StudioVoices loaded;
    std::string message;
    ASSERT_TRUE(loaded.contentEncoder.load(temp.write("content.cvw", test::contentFileBytes()).string(), message))
        << message;
    EXPECT_THROW(leadContentFeatures(stream, loaded, lead, frames, 3), std::runtime_error);
}

} // namespace
} // namespace torvalune::studio
