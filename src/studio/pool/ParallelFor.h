#pragma once

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace torvalune::studio {

// Starts one standard thread at default priority; the pool's default way of starting a worker.
struct StartStandardThread
{
    template <typename Work>
    std::thread operator()(Work&& work) const
    {
        return std::thread(std::forward<Work>(work));
    }
};

// Runs body(i) once for every i in 0..itemCount-1 on threadCount threads: threadCount - 1
// short-lived threads and the calling thread take indices from one shared counter, in increasing
// order. Returns when every item is done and every started thread is joined (in creation order).
// The threads are started even when there are no items. No lock is taken; bodies synchronise
// whatever they share besides their own item.
//
// Errors: an exception leaving a body, on any thread, is caught; the first one is kept, no item
// starts after it, every started thread is joined, and the exception is rethrown on the caller.
// A thread that cannot be started (start throws, e.g. std::system_error) ends the loop the same
// way, after the threads already running have finished their current item and been joined.
//
// start(work) must return a joinable std::thread running work(); tests pass one that fails.
template <typename Body, typename Start = StartStandardThread>
void parallelFor(int itemCount, int threadCount, Body&& body, Start&& start = Start{})
{
    std::atomic<int> counter{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> errorClaimed{false};
    // Written only by the thread that claimed the error; read after the joins.
    std::exception_ptr error;

    auto fail = [&](std::exception_ptr e) noexcept {
        stopped.store(true, std::memory_order_release);
        if (!errorClaimed.exchange(true, std::memory_order_acq_rel))
            error = std::move(e);
    };

    auto takeLoop = [&counter, &stopped, &itemCount, &body, &fail]() noexcept {
        try
        {
            for (int i = counter.fetch_add(1); i < itemCount; i = counter.fetch_add(1))
            {
                if (stopped.load(std::memory_order_acquire))
                    return;
                body(i);
            }
        }
        catch (...)
        {
            fail(std::current_exception());
        }
    };

    std::vector<std::thread> threads;
    try
    {
        if (threadCount >= 2)
        {
            threads.reserve(static_cast<std::size_t>(threadCount - 1));
            for (int t = 1; t < threadCount; ++t)
                threads.push_back(start(takeLoop));
        }
    }
    catch (...)
    {
        fail(std::current_exception());
    }

    if (!stopped.load(std::memory_order_acquire))
        takeLoop();

    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();

    if (error)
        std::rethrow_exception(error);
}

// The normal thread count of a render: clamp(cores / 2 - 1, 1, 3).
int studioWorkerCount();
// The thread count of a render that may use more of the machine (the host is stopped):
// clamp(cores - 2, studioWorkerCount(), 6).
int studioFastWorkerCount();

// The same for a given hardware concurrency (0 when the library cannot tell).
int studioWorkerCount(int hardwareConcurrency);
int studioFastWorkerCount(int hardwareConcurrency);

} // namespace torvalune::studio
