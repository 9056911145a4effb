#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace torvalune {

// Worker threads for an engine that never meets the audio thread: they run the independent part
// of a list of tasks (a step's voices) while the calling thread consumes the results strictly in
// list order, so whatever sums them does so in the order one thread would.
//
// The task is fixed at construction: task(context, i) for the i-th entry of a run. Workers and
// the calling thread claim entries through one atomic word holding the run's number, length and
// next entry, so a late worker can never claim an entry of another run. Each worker takes the
// caller's floating-point control word (flush-to-zero, rounding) for the run, so a task's bits do
// not depend on the thread it ran on.
//
// Threads: construction and destruction on the owner's thread while no run is in progress; run
// from one thread at a time. run allocates nothing and takes no lock but waits for the workers:
// never on the audio thread. Between runs the workers spin briefly, then sleep on an atomic.
class VoiceWorkers
{
public:
    using Task = void (*)(void* context, std::int32_t index) noexcept;
    static constexpr std::int32_t kMaxEntries = 0xffff;

    // threads >= 1 workers besides the calling thread. Allocates and starts them.
    VoiceWorkers(std::int32_t threads, std::int32_t capacity, Task task, void* context);
    ~VoiceWorkers();
    VoiceWorkers(const VoiceWorkers&) = delete;
    VoiceWorkers& operator=(const VoiceWorkers&) = delete;

    std::int32_t threadCount() const noexcept { return static_cast<std::int32_t>(threads_.size()); }

    // Runs the task for entries 0..count-1 (at most the capacity) and consume(i) on the calling
    // thread for i = 0, 1, ... each as soon as its task has finished. The task's data must not
    // change until run returns.
    template <class Consume>
    void run(std::int32_t count, Consume&& consume) noexcept
    {
        const std::uint32_t run = begin(count);
        for (std::int32_t i = 0; i < count; ++i)
        {
            waitFor(run, i);
            consume(i);
        }
    }

private:
    std::uint32_t begin(std::int32_t count) noexcept;
    void waitFor(std::uint32_t run, std::int32_t index) noexcept;
    bool claimAndRun(std::uint32_t run) noexcept;
    void workerLoop() noexcept;

    Task task_;
    void* context_;
    std::int32_t capacity_;
    std::atomic<std::uint32_t> control_{0}; // the caller's MXCSR for the latest run (x86)
    std::uint32_t runNumber_ = 0;          // the calling thread's; never 0 for a run
    alignas(64) std::atomic<std::uint64_t> claim_{0}; // run << 32 | count << 16 | next
    alignas(64) std::atomic<std::uint32_t> wake_{0}; // the latest run's number, for sleeping workers
    std::atomic<bool> stopping_{false};
    // Per entry, on a cache line of its own: the run that finished it.
    struct alignas(64) Finished
    {
        std::atomic<std::uint32_t> run{0};
    };
    std::unique_ptr<Finished[]> finished_;
    std::vector<std::thread> threads_;
};

} // namespace torvalune
