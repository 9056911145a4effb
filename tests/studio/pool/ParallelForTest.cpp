#include "studio/pool/ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace torvalune::studio {
namespace {

using namespace std::chrono_literals;

// Waits for a flag another thread sets; gives up after a few seconds so a broken pool fails
// instead of hanging.
void waitFor(const std::atomic<bool>& flag)
{
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (!flag.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(100us);
}

// Starts real threads and counts them; the start numbered failAt (1-based) throws instead, once
// the threads already started have begun an item.
struct CountingStart
{
    template <typename Work>
    std::thread operator()(Work&& work)
    {
        ++*starts;
        if (*starts == failAt)
        {
            waitFor(*itemBegun);
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::forward<Work>(work));
    }

    std::shared_ptr<int> starts = std::make_shared<int>(0);
    int failAt = 0;
    const std::atomic<bool>* itemBegun = nullptr;
};

TEST(ParallelForConcurrency, OneThreadRunsEveryItemOnTheCallerInOrder)
{
    const auto caller = std::this_thread::get_id();
    for (int threadCount : {1, 0, -2})
    {
        CountingStart start;
        std::vector<int> order;
        bool allOnCaller = true;
        parallelFor(5, threadCount, [&](int i) {
            order.push_back(i);
            allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
        }, start);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4})) << threadCount;
        EXPECT_TRUE(allOnCaller) << threadCount;
        EXPECT_EQ(*start.starts, 0) << threadCount;
    }
}

TEST(ParallelForConcurrency, NoItemsStillStartsAndJoinsTheThreads)
{
    CountingStart start;
    std::atomic<int> runs{0};
    parallelFor(0, 3, [&](int) { ++runs; }, start);
    EXPECT_EQ(*start.starts, 2);
    EXPECT_EQ(runs.load(), 0);
}

TEST(ParallelForConcurrency, ManyThreadsRunEveryItemExactlyOnce)
{
    constexpr int items = 20000;
    std::vector<std::atomic<int>> runs(items);
    std::atomic<int> onOtherThreads{0};
    std::atomic<bool> otherThreadRan{false};
    const auto caller = std::this_thread::get_id();
    parallelFor(items, 8, [&](int i) {
        runs[static_cast<std::size_t>(i)].fetch_add(1);
        if (std::this_thread::get_id() != caller)
        {
            onOtherThreads.fetch_add(1);
            otherThreadRan = true;
        }
        else if (i < 8)
        {
            // Holds the caller back until a started thread takes part, however busy the machine.
            waitFor(otherThreadRan);
        }
    });
    for (int i = 0; i < items; ++i)
        ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
    EXPECT_GT(onOtherThreads.load(), 0);
}

TEST(ParallelForConcurrency, ThrowOnAStartedThreadReachesTheCallerAfterTheJoins)
{
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    std::atomic<bool> callerBegun{false};
    std::atomic<int> begun{0};
    std::atomic<int> finished{0};
    try
    {
        parallelFor(1000, 2, [&](int) {
            ++begun;
            if (std::this_thread::get_id() != caller)
            {
                // A worker that threw before the caller took its first item would stop the
                // caller's loop before it began.
                waitFor(callerBegun);
                thrown = true;
                throw std::runtime_error("missing weight");
            }
            // The caller's first item outlasts the throw, so the pool has stopped by its end.
            callerBegun = true;
            waitFor(thrown);
            std::this_thread::sleep_for(50ms);
            ++finished;
        });
        FAIL() << "the body's exception did not reach the caller";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "missing weight");
    }
    // One item on each thread, none after the throw; the caller's item ended before the rethrow.
    EXPECT_EQ(begun.load(), 2);
    EXPECT_EQ(finished.load(), 1);
}

TEST(ParallelForConcurrency, ThrowOnTheCallerWaitsForTheStartedThreads)
{
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> workerBegun{false};
    std::atomic<int> begun{0};
    std::atomic<int> finished{0};
    EXPECT_THROW(parallelFor(1000, 4, [&](int) {
        ++begun;
        if (std::this_thread::get_id() == caller)
        {
            waitFor(workerBegun);
            throw std::bad_alloc();
        }
        workerBegun = true;
        std::this_thread::sleep_for(30ms);
        ++finished;
    }), std::bad_alloc);
    // Every started item finished before the exception left the call, and few began at all.
    EXPECT_EQ(finished.load(), begun.load() - 1);
    EXPECT_LT(begun.load(), 1000);
}

TEST(ParallelForConcurrency, AThreadThatCannotStartEndsTheLoopAfterTheJoins)
{
    std::atomic<bool> itemBegun{false};
    std::atomic<int> begun{0};
    std::atomic<int> finished{0};
    CountingStart start;
    start.failAt = 3;
    start.itemBegun = &itemBegun;
    try
    {
        parallelFor(1000, 6, [&](int) {
            ++begun;
            itemBegun = true;
            // Long enough that no thread reaches a second item before the failed start.
            std::this_thread::sleep_for(100ms);
            ++finished;
        }, start);
        FAIL() << "the start failure did not reach the caller";
    }
    catch (const std::system_error& e)
    {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_EQ(*start.starts, 3);
    EXPECT_GE(begun.load(), 1);
    EXPECT_EQ(finished.load(), begun.load());
    EXPECT_LE(begun.load(), 2);
}

} // namespace
} // namespace torvalune::studio
