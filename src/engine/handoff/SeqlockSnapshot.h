#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace torvalune {

// A plain record published by one writer and read by any number of readers through a sequence
// counter: nobody waits for anybody. The published copy lives in 32-bit atomic words, written and
// read word by word with relaxed order, so an overlapping read is a well-defined (if mixed) copy
// that the counter check then rejects.
//
// Threads: publish from one thread at a time (the engine's processing thread); read from any
// thread. Neither allocates, locks or waits.
template <typename Record>
class SeqlockSnapshot
{
    static_assert(std::is_trivially_copyable_v<Record>);

public:
    static constexpr std::size_t kWordCount = (sizeof(Record) + 3) / 4;
    static constexpr int kReadTries = 16;

    SeqlockSnapshot() noexcept { store(Record{}); }
    explicit SeqlockSnapshot(const Record& initial) noexcept { store(initial); }
    SeqlockSnapshot(const SeqlockSnapshot&) = delete;
    SeqlockSnapshot& operator=(const SeqlockSnapshot&) = delete;

    // Writer only. The counter is odd while the words change; both increments are sequentially
    // consistent read-modify-writes, and the release fence orders the word stores after the first.
    void publish(const Record& record) noexcept
    {
        sequence_.fetch_add(1);
        std::atomic_thread_fence(std::memory_order_release);
        store(record);
        sequence_.fetch_add(1);
    }

    // Copies the published record into out. True when the copy passed the counter check within
    // kReadTries tries; otherwise a last unchecked copy is made, which may mix two publications.
    bool read(Record& out) const noexcept
    {
        for (int attempt = 0; attempt < kReadTries; ++attempt)
        {
            const std::int32_t s = sequence_.load(std::memory_order_acquire);
            if ((s & 1) != 0)
                continue;
            load(out);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == s)
                return true;
        }
        load(out);
        return false;
    }

    // Even: stable; odd: a publication is in progress. Wraps after 2^31 publications.
    std::int32_t sequence() const noexcept { return sequence_.load(std::memory_order_acquire); }

private:
    void store(const Record& record) noexcept
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        for (std::size_t i = 0; i < kWordCount; ++i)
        {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + 4 * i, std::min<std::size_t>(4, sizeof(Record) - 4 * i));
            words_[i].store(word, std::memory_order_relaxed);
        }
    }

    void load(Record& out) const noexcept
    {
        auto* bytes = reinterpret_cast<unsigned char*>(&out);
        for (std::size_t i = 0; i < kWordCount; ++i)
        {
            const std::uint32_t word = words_[i].load(std::memory_order_relaxed);
            std::memcpy(bytes + 4 * i, &word, std::min<std::size_t>(4, sizeof(Record) - 4 * i));
        }
    }

    std::atomic<std::int32_t> sequence_{0};
    std::array<std::atomic<std::uint32_t>, kWordCount> words_{};

    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    static_assert(std::atomic<std::int32_t>::is_always_lock_free);
};

} // namespace torvalune
