#include "plugin/records/SharedFloatBuffer.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvalune {
namespace {

std::unique_ptr<std::vector<float>> vectorOf(float value, std::size_t size = 4)
{
    return std::make_unique<std::vector<float>>(size, value);
}

TEST(SharedFloatBuffer, ASecondPublishReplacesTheFirstBeforeTheAudioThreadSeesIt)
{
    SharedFloatBuffer buffer;
    buffer.publish(vectorOf(1.0f));
    buffer.publish(vectorOf(2.0f));
    buffer.adopt();
    ASSERT_NE(buffer.current(), nullptr);
    EXPECT_EQ((*buffer.current())[0], 2.0f);
    EXPECT_EQ(buffer.retiredCount(), 0u); // nothing was current before
    EXPECT_FALSE(buffer.hasPending());
}

TEST(SharedFloatBuffer, EachPublishFreesWhatTheAudioThreadRetired)
{
    SharedFloatBuffer buffer;
    buffer.publish(vectorOf(0.0f));
    buffer.adopt();
    for (int i = 1; i <= 40; ++i)
    {
        buffer.publish(vectorOf(static_cast<float>(i)));
        EXPECT_EQ(buffer.retiredCount(), 0u);
        buffer.adopt();
        EXPECT_EQ(buffer.retiredCount(), 1u);
        EXPECT_EQ((*buffer.current())[0], static_cast<float>(i));
    }
}

TEST(SharedFloatBuffer, AnEmptyVectorClearsTheAudioThreadsCopy)
{
    SharedFloatBuffer buffer;
    buffer.publish(vectorOf(1.0f, 100));
    buffer.adopt();
    buffer.publish(std::make_unique<std::vector<float>>());
    buffer.adopt();
    ASSERT_NE(buffer.current(), nullptr);
    EXPECT_TRUE(buffer.current()->empty());
    EXPECT_EQ(buffer.retiredCount(), 1u);
    buffer.freeRetired();
    EXPECT_EQ(buffer.retiredCount(), 0u);
}

TEST(SharedFloatBuffer, AdoptingAllocatesAndFreesNothing)
{
    SharedFloatBuffer buffer;
    buffer.publish(vectorOf(1.0f));
    buffer.adopt();
    buffer.publish(vectorOf(2.0f));
    test::AllocationScope scope;
    buffer.adopt();
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.deallocations(), 0u);
}

// A copy goes into storage the audio thread no longer reads (pending or retired) when it fits,
// and into a new vector when that storage is too small or far too large.
TEST(SharedFloatBuffer, PublishedCopiesReuseStorageTheAudioThreadLeft)
{
    const std::vector<float> samples(1000, 3.0f);
    SharedFloatBuffer buffer;

    buffer.publishCopy(samples);
    buffer.publishCopy(samples); // the first copy was never taken: its storage is refilled
    {
        test::AllocationScope scope;
        buffer.publishCopy(samples);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    buffer.adopt();
    ASSERT_NE(buffer.current(), nullptr);
    EXPECT_EQ(*buffer.current(), samples);

    // The adopted copy is retired by the next adoption; a later copy reuses it.
    const auto* first = buffer.current();
    buffer.publishCopy(std::vector<float>(1000, 4.0f));
    buffer.adopt();
    EXPECT_EQ(buffer.retiredCount(), 1u);
    buffer.publishCopy(samples);
    EXPECT_EQ(buffer.retiredCount(), 0u);
    buffer.adopt();
    EXPECT_EQ(buffer.current(), first);
    EXPECT_EQ(*buffer.current(), samples);

    // Sizes that do not fit the retired or pending storage: fresh vectors, still exact.
    for (const std::size_t size : {std::size_t{5000}, std::size_t{10}, std::size_t{0}})
    {
        const std::vector<float> other(size, 7.0f);
        buffer.publishCopy(other);
        buffer.adopt();
        ASSERT_NE(buffer.current(), nullptr);
        EXPECT_EQ(*buffer.current(), other) << size;
        EXPECT_LE(buffer.current()->capacity(), std::max<std::size_t>(2 * size, 1)) << size;
    }
}

// An audio-role thread adopts and reads while a writer publishes and frees; run under
// ThreadSanitizer (label "concurrency").
TEST(SharedFloatBufferConcurrency, AudioThreadReadsWhileTheWorkerPublishes)
{
    SharedFloatBuffer buffer;
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread audio([&] {
        while (!done.load())
        {
            buffer.adopt();
            if (const auto* v = buffer.current(); v != nullptr && !v->empty())
            {
                const float first = v->front();
                for (float x : *v)
                    if (x != first)
                        mismatches.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 20000; ++i)
    {
        buffer.publish(vectorOf(static_cast<float>(i), 64));
        if (i % 7 == 0)
            buffer.freeRetired();
    }
    done.store(true);
    audio.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_LT(buffer.retiredCount(), SharedFloatBuffer::kRingSize);
}

} // namespace
} // namespace torvalune
