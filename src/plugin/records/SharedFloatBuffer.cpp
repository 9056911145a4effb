#include "plugin/records/SharedFloatBuffer.h"

namespace torvalune {

SharedFloatBuffer::~SharedFloatBuffer()
{
    delete pending_.exchange(nullptr, std::memory_order_acq_rel);
    freeRetired();
    delete current_;
}

void SharedFloatBuffer::publish(std::unique_ptr<std::vector<float>> vector)
{
    delete pending_.exchange(vector.release(), std::memory_order_acq_rel);
    freeRetired();
}

void SharedFloatBuffer::freeRetired()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    auto read = readCount_.load(std::memory_order_relaxed);
    while (read != writeCount_.load(std::memory_order_acquire))
    {
        auto& slot = ring_[read & kMask];
        delete slot;
        slot = nullptr;
        ++read;
        readCount_.store(read, std::memory_order_release);
    }
}

// Audio thread.
void SharedFloatBuffer::adopt() noexcept
{
    const auto write = writeCount_.load(std::memory_order_relaxed);
    if (write - readCount_.load(std::memory_order_acquire) >= kAdoptLimit)
        return;
    auto* taken = pending_.exchange(nullptr, std::memory_order_acq_rel);
    if (taken == nullptr)
        return;
    if (current_ != nullptr)
    {
        ring_[write & kMask] = current_;
        writeCount_.store(write + 1, std::memory_order_release);
    }
    current_ = taken;
}

} // namespace torvalune
