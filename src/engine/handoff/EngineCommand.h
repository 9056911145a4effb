#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace torvalune {

// Values of EngineCommand::kind.
enum : std::int32_t
{
    kCommandSetSingerOffset = 0,
    kCommandResetSingerOffsets = 1,
};

// One entry of the engine's command ring.
struct EngineCommand
{
    std::int32_t kind = kCommandSetSingerOffset;
    std::int32_t slot = 0; // 0..95 for a singer offset; not validated by the writer
    float x = 0.0f;        // metres
    float y = 0.0f;
};

// A fixed ring of engine commands with one writing thread at a time and one reader (the thread
// in ChoirEngine::process). Allocated once at construction.
class EngineCommandRing
{
public:
    static constexpr std::uint64_t kCapacity = 4096;

    EngineCommandRing() : entries(std::make_unique<EngineCommand[]>(kCapacity)) {}

    // Writer: false (the command dropped) when the ring is full.
    bool push(const EngineCommand& command) noexcept
    {
        const std::uint64_t w = write.load(std::memory_order_relaxed);
        if (w - read.load(std::memory_order_acquire) >= kCapacity)
            return false;
        entries[w & mask] = command;
        write.store(w + 1, std::memory_order_release);
        return true;
    }

    // Reader, audio thread: false when the ring is empty.
    bool pop(EngineCommand& command) noexcept
    {
        const std::uint64_t r = read.load(std::memory_order_relaxed);
        if (r == write.load(std::memory_order_acquire))
            return false;
        command = entries[r & mask];
        read.store(r + 1, std::memory_order_release);
        return true;
    }

    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

private:
    std::unique_ptr<EngineCommand[]> entries;
    static constexpr std::uint64_t mask = kCapacity - 1;
    std::atomic<std::uint64_t> write{0};
    std::atomic<std::uint64_t> read{0};
};

} // namespace torvalune
