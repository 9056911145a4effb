#pragma once

#include "settings/ChoirShape.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace torvalune {

// Pre-rendered tracks of the 96 singer slots on the host timeline, with the prerender key they
// were made for. Made by the studio renderer or the offline pre-renderer and shared read-only
// (shared pointer to const) with the engine's audio thread.
//
// A cache may be published while its maker keeps rendering into it. Then:
// - the slot vectors have their final sizes before publication and are never resized;
// - the ready windows are atomics: the maker stores them with release order (setWindows stores the
//   second window before readyEnd), the engine loads them with acquire order, readyEnd first;
// - the maker writes only at and beyond the published window ends, and every sample written after
//   publication is written (writeSamples) and read (readSample) as a relaxed atomic_ref<float>.
// The slots are mutable so that these reads need no cast on the shared const cache.
//
// A buffer sample p of a slot is playable when p >= 0 and p < min(readyEnd, length), or
// secondStart <= p < min(secondEnd, length).
struct PhraseCache
{
    static constexpr std::int64_t kAllReady = std::numeric_limits<std::int64_t>::max();

    PhraseCache() = default;
    // Copies take the windows as they are now (acquire) and the samples as plain values; a cache
    // is copied only while nobody writes into it.
    PhraseCache(const PhraseCache& other);
    PhraseCache& operator=(const PhraseCache& other);

    std::uint64_t key = 0;                       // 0 = no key, never matches
    std::atomic<std::int64_t> readyEnd{kAllReady}; // [0, readyEnd) is ready
    std::atomic<std::int64_t> secondStart{kAllReady};
    std::atomic<std::int64_t> secondEnd{0};      // exclusive
    double sampleRate = 48000.0;                 // of the tracks, Hz
    std::int64_t startOffset = 0;                // host sample position of buffer sample 0
    std::string source = "engine";               // "engine" (offline pre-renderer) or "studio"
    mutable std::array<std::vector<float>, kSlotCount> slots; // empty = the slot has no track

    // Maker: publishes new windows, the second window first, then readyEnd (release order).
    void setWindows(std::int64_t ready, std::int64_t secondFrom, std::int64_t secondTo) noexcept;
    void setReadyEnd(std::int64_t ready) noexcept;
    void setSecondEnd(std::int64_t secondTo) noexcept;

    // Maker: writes count samples of a slot from offset on, as relaxed atomics; the range is cut
    // to the slot's length.
    void writeSamples(int slot, std::int64_t offset, const float* samples, std::int64_t count) noexcept;

    // One sample as a relaxed atomic read; 0 outside the slot's buffer. Audio thread.
    float readSample(int slot, std::int64_t index) const noexcept;

    // Whether buffer sample p of a slot is playable now (acquire loads).
    bool playable(int slot, std::int64_t p) const noexcept;

    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
    static_assert(std::atomic_ref<float>::is_always_lock_free);
};

} // namespace torvalune
