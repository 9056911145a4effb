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
