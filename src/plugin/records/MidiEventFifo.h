#pragma once

#include "engine/core/MidiEvent.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace torvalune {

// Single-producer, single-consumer queue of MIDI events from the message thread to the audio
// callback: 256 slots, indexed by free-running counters masked with 255.
struct MidiEventFifo
{
    static constexpr std::uint32_t kSize = 256;
    static constexpr std::uint32_t kMask = kSize - 1;

    std::array<MidiEvent, kSize> slots{};
    std::atomic<std::uint32_t> writeCount{0};
    std::atomic<std::uint32_t> readCount{0};

    // Message thread. False when full.
    bool push(const MidiEvent& event) noexcept
    {
        const auto write = writeCount.load(std::memory_order_relaxed);
        if (write - readCount.load(std::memory_order_acquire) >= kSize)
            return false;
        slots[write & kMask] = event;
        writeCount.store(write + 1, std::memory_order_release);
        return true;
    }

    // Audio thread. False when empty.
    bool pop(MidiEvent& event) noexcept
    {
        const auto read = readCount.load(std::memory_order_relaxed);
        if (read == writeCount.load(std::memory_order_acquire))
            return false;
        event = slots[read & kMask];
        readCount.store(read + 1, std::memory_order_release);
        return true;
    }

    bool empty() const noexcept
    {
        return readCount.load(std::memory_order_acquire) == writeCount.load(std::memory_order_acquire);
    }
};

} // namespace torvalune
