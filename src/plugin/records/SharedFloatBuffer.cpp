/*
 * Passes float vectors between threads by handing over raw pointers, each with one owner at a
 * time: pending_, the audio thread's current_ or a ring slot. Exchanging pending_ gives a
 * published vector a single taker. The mutex orders the threads that free or reuse retired
 * vectors; adopt never takes it.
 */
#include "plugin/records/SharedFloatBuffer.h"

namespace torvalune {

// current_ is deleted without any hand-off, so the audio thread must have stopped using the buffer
// by now.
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

namespace {

// Reused storage may be up to twice what it holds: more would keep a long lead's memory for a
// short one.
bool fits(const std::vector<float>* vector, std::size_t size) noexcept
{
    // For 1000 floats, capacities from 1000 to 2001 fit; 2002 halves to 1001 and is refused.
    return vector != nullptr && vector->capacity() >= size && vector->capacity() / 2 <= size;
}

} // namespace

void SharedFloatBuffer::publishCopy(const std::vector<float>& samples)
{
    std::unique_ptr<std::vector<float>> vector(pending_.exchange(nullptr, std::memory_order_acq_rel));
    if (!fits(vector.get(), samples.size()))
        vector = takeRetired(samples.size());
    if (vector != nullptr)
        vector->assign(samples.begin(), samples.end()); // within capacity: never reallocates
    else
        vector = std::make_unique<std::vector<float>>(samples);
    publish(std::move(vector));
}

std::unique_ptr<std::vector<float>> SharedFloatBuffer::takeRetired(std::size_t size)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto write = writeCount_.load(std::memory_order_acquire);
    for (auto read = readCount_.load(std::memory_order_relaxed); read != write; ++read)
    {
        auto& slot = ring_[read & kMask];
        if (fits(slot, size))
        {
            // The emptied slot is skipped when the ring is freed (deleting null).
            std::unique_ptr<std::vector<float>> taken(slot);
            slot = nullptr;
            return taken;
        }
    }
    return nullptr;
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
        // Released only after the slot is emptied, so adopt never writes to a slot still being
        // freed.
        readCount_.store(read, std::memory_order_release);
    }
}

// Audio thread.
void SharedFloatBuffer::adopt() noexcept
{
    const auto write = writeCount_.load(std::memory_order_relaxed);
    // Room is checked before the exchange: a vector left pending can be adopted by a later call,
    // while one taken without room would leave the old one nowhere to go.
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
