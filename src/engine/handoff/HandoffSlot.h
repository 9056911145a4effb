#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace torvalune {

// A single-object mailbox from any thread into the audio thread, with a ring of retired boxes
// that other threads free. The audio thread never frees and never allocates here.
//
// - publish (any thread but the audio thread): swaps the new box into `pending`; a box it
//   displaces was never taken and is freed at once by the publisher; then reclaims.
// - take (audio thread; also prepare): adopts the pending box, parking the box it replaces in
//   the retire ring. While 30 or more retired boxes wait, a pending box stays pending.
// - reclaim (any thread but the audio thread): frees the retired boxes under `reclaimLock`.
//
// The audio thread is the only writer of retireWrite and `current`; reclaimers the only writers
// of retireRead. Ring entries are written before the index that publishes them (release) and
// read after it (acquire), in both directions.
template <typename Box>
class HandoffSlot
{
public:
    static constexpr std::uint64_t kRingSize = 32;
    static constexpr std::uint64_t kTakeLimit = 30; // no take while this many boxes wait

    HandoffSlot() : retired(kRingSize, nullptr) {}

    ~HandoffSlot()
    {
        delete pending.exchange(nullptr, std::memory_order_acq_rel);
        reclaim();
        delete current;
    }

    HandoffSlot(const HandoffSlot&) = delete;
    HandoffSlot& operator=(const HandoffSlot&) = delete;

    void publish(std::unique_ptr<Box> box)
    {
        offer(std::move(box));
        reclaim();
    }

    // publish without the reclaim, for a caller that reclaims later itself.
    void offer(std::unique_ptr<Box> box)
    {
        Box* displaced = pending.exchange(box.release(), std::memory_order_seq_cst);
        delete displaced;
    }

    // Audio thread: one exchange when something is pending, plain loads otherwise.
    Box* take() noexcept
    {
        const std::uint64_t write = retireWrite.load(std::memory_order_relaxed);
        const std::uint64_t read = retireRead.load(std::memory_order_acquire);
        if (write - read >= kTakeLimit)
            return current;
        if (pending.load(std::memory_order_relaxed) == nullptr)
            return current;
        Box* box = pending.exchange(nullptr, std::memory_order_seq_cst);
        if (box == nullptr)
            return current;
        if (current != nullptr && write - read < kRingSize)
        {
            retired[write & mask] = current;
            retireWrite.store(write + 1, std::memory_order_release);
        }
        current = box;
        return current;
    }

    void reclaim()
    {
        std::lock_guard<std::mutex> lock(reclaimLock);
        std::uint64_t read = retireRead.load(std::memory_order_relaxed);
        while (read != retireWrite.load(std::memory_order_acquire))
        {
            Box* box = retired[read & mask];
            retired[read & mask] = nullptr;
            delete box;
            ++read;
            retireRead.store(read, std::memory_order_release);
        }
    }

    // The box the audio thread uses; read on the audio thread (or while it is not running).
    Box* currentBox() const noexcept { return current; }

    // Retired boxes not yet freed; exact only while neither side runs.
    std::uint64_t waiting() const noexcept
    {
        return retireWrite.load(std::memory_order_acquire) - retireRead.load(std::memory_order_acquire);
    }

    bool hasPending() const noexcept { return pending.load(std::memory_order_acquire) != nullptr; }

    static_assert(std::atomic<Box*>::is_always_lock_free);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

private:
    std::atomic<Box*> pending{nullptr};
    std::vector<Box*> retired;
    static constexpr std::uint64_t mask = kRingSize - 1;
    std::atomic<std::uint64_t> retireWrite{0};
    std::atomic<std::uint64_t> retireRead{0};
    std::mutex reclaimLock;
    Box* current = nullptr;
};

} // namespace torvalune
