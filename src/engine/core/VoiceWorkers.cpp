#include "engine/core/VoiceWorkers.h"

#include <algorithm>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define TORVALUNE_HAS_MXCSR 1
#endif

namespace torvalune {
namespace {

// Polls of the run word before a worker sleeps (a pause is 40 to 140 cycles): long enough to span
// the calling thread's own work between two steps (tens of microseconds), short enough not to
// hold a core while idle.
constexpr int kSpinsBeforeSleep = 4000;
// Polls of an entry claimed by another thread before the calling thread yields its core: on a
// busy machine the worker holding the entry may be waiting for one.
constexpr int kSpinsBeforeYield = 256;

void relax() noexcept
{
#if defined(TORVALUNE_HAS_MXCSR)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

std::uint32_t runOf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
std::int32_t countOf(std::uint64_t word) noexcept { return static_cast<std::int32_t>((word >> 16) & 0xffffu); }
std::int32_t nextOf(std::uint64_t word) noexcept { return static_cast<std::int32_t>(word & 0xffffu); }

} // namespace

VoiceWorkers::VoiceWorkers(std::int32_t threads, std::int32_t capacity, Task task, void* context)
    : task_(task), context_(context), capacity_(std::clamp<std::int32_t>(capacity, 0, kMaxEntries)),
      finished_(std::make_unique<Finished[]>(static_cast<std::size_t>(capacity_)))
{
    threads_.reserve(static_cast<std::size_t>(std::max<std::int32_t>(threads, 0)));
    for (std::int32_t t = 0; t < threads; ++t)
        threads_.emplace_back([this] { workerLoop(); });
}

VoiceWorkers::~VoiceWorkers()
{
    stopping_.store(true, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_acq_rel);
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

std::uint32_t VoiceWorkers::begin(std::int32_t count) noexcept
{
    count = std::clamp<std::int32_t>(count, 0, capacity_);
    if (++runNumber_ == 0)
    {
        // After 2^32 runs the numbers start again; no entry may still hold the new number.
        for (std::int32_t i = 0; i < capacity_; ++i)
            finished_[static_cast<std::size_t>(i)].run.store(0, std::memory_order_relaxed);
        runNumber_ = 1;
    }
#if defined(TORVALUNE_HAS_MXCSR)
    control_.store(_mm_getcsr(), std::memory_order_relaxed);
#endif
    const std::uint64_t word = static_cast<std::uint64_t>(runNumber_) << 32 | static_cast<std::uint64_t>(count) << 16;
    claim_.store(word, std::memory_order_release);
    wake_.store(runNumber_, std::memory_order_release);
    wake_.notify_all();
    return runNumber_;
}

bool VoiceWorkers::claimAndRun(std::uint32_t run) noexcept
{
    std::uint64_t word = claim_.load(std::memory_order_acquire);
    do
    {
        if (runOf(word) != run || nextOf(word) >= countOf(word))
            return false;
    } while (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    const std::int32_t index = nextOf(word);
    task_(context_, index);
    finished_[static_cast<std::size_t>(index)].run.store(run, std::memory_order_release);
    return true;
}

void VoiceWorkers::waitFor(std::uint32_t run, std::int32_t index) noexcept
{
    // The calling thread helps with unclaimed entries until its own is finished.
    for (int spin = 0; finished_[static_cast<std::size_t>(index)].run.load(std::memory_order_acquire) != run;)
    {
        if (claimAndRun(run))
            continue;
        if (++spin % kSpinsBeforeYield == 0)
            std::this_thread::yield();
        else
            relax();
    }
}

void VoiceWorkers::workerLoop() noexcept
{
    std::uint32_t seen = 0;
    for (;;)
    {
        std::uint32_t latest = wake_.load(std::memory_order_acquire);
        for (int spin = 0; latest == seen && spin < kSpinsBeforeSleep; ++spin)
        {
            relax();
            latest = wake_.load(std::memory_order_acquire);
        }
        if (latest == seen)
        {
            wake_.wait(seen, std::memory_order_acquire);
            continue;
        }
        seen = latest;
        if (stopping_.load(std::memory_order_acquire))
            return;
        const std::uint64_t word = claim_.load(std::memory_order_acquire);
#if defined(TORVALUNE_HAS_MXCSR)
        // Written before the run word was published; a later run's word only comes once every
        // entry of this run is finished, so no entry runs under another run's control word.
        if (const std::uint32_t control = control_.load(std::memory_order_relaxed); _mm_getcsr() != control)
            _mm_setcsr(control);
#endif
        while (claimAndRun(runOf(word)))
        {
        }
    }
}

} // namespace torvalune
