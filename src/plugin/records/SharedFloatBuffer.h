#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace torvalune {

// Lock-free hand-off of one float vector (the learned lead) from the worker to the audio thread.
// Writers publish a new vector; the audio thread adopts the newest one and retires the one it had
// into a 32-slot ring; writers and the processor's timer free the retired vectors. The audio thread
// never frees and never blocks: it adopts only while fewer than 30 retirements wait.
class SharedFloatBuffer
{
public:
    static constexpr std::uint64_t kRingSize = 32;
    static constexpr std::uint64_t kAdoptLimit = 30;

    SharedFloatBuffer() = default;
    ~SharedFloatBuffer();
    SharedFloatBuffer(const SharedFloatBuffer&) = delete;
    SharedFloatBuffer& operator=(const SharedFloatBuffer&) = delete;

    // Any thread but the audio thread. A vector still pending is freed: the audio thread never saw
    // it. Null publishes nothing new but drops the pending one.
    void publish(std::unique_ptr<std::vector<float>> vector);

    // Any thread but the audio thread: publishes a copy of `samples`. The copy is written into a
    // vector the audio thread no longer reads (the pending one it never took, or one it retired)
    // when that one's capacity fits, else into a new one: for a long lead fresh pages cost more
    // than the copy itself.
    void publishCopy(const std::vector<float>& samples);

    // Any thread but the audio thread: frees the vectors the audio thread retired.
    void freeRetired();

    // Audio thread: takes the pending vector, if any and if the retire ring has room.
    void adopt() noexcept;

    // Audio thread: the adopted vector, or null.
    const std::vector<float>* current() const noexcept { return current_; }

    // Retirements not yet freed.
    std::uint64_t retiredCount() const noexcept
    {
        return writeCount_.load(std::memory_order_acquire) - readCount_.load(std::memory_order_acquire);
    }
    bool hasPending() const noexcept { return pending_.load(std::memory_order_acquire) != nullptr; }

private:
    static constexpr std::uint64_t kMask = kRingSize - 1;

    // A retired vector whose capacity fits `size` floats, taken out of the ring, or null.
    std::unique_ptr<std::vector<float>> takeRetired(std::size_t size);

    std::atomic<std::vector<float>*> pending_{nullptr};
    std::array<std::vector<float>*, kRingSize> ring_{};
    std::atomic<std::uint64_t> writeCount_{0}; // written by the audio thread only
    std::atomic<std::uint64_t> readCount_{0};  // written under mutex_ only
    std::mutex mutex_;
    std::vector<float>* current_ = nullptr;    // audio thread only
};

} // namespace torvalune
