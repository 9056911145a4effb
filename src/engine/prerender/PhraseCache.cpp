/*
 * Copies caches, publishes their ready windows and moves samples in and out of the slot tracks.
 * The maker writes samples first and moves a window end afterwards; the release store of that end,
 * met by the acquire load in playable, makes the relaxed sample writes visible to the reader.
 * Apart from copying, nothing here changes a track's length.
 */
#include "engine/prerender/PhraseCache.h"

#include <algorithm>

namespace torvalune {

// Written out because std::atomic members delete the implicit copy. The tracks are copied in full,
// so the two caches share no samples.
PhraseCache::PhraseCache(const PhraseCache& other)
    : key(other.key),
      readyEnd(other.readyEnd.load(std::memory_order_acquire)),
      secondStart(other.secondStart.load(std::memory_order_acquire)),
      secondEnd(other.secondEnd.load(std::memory_order_acquire)),
      sampleRate(other.sampleRate),
      startOffset(other.startOffset),
      source(other.source),
      slots(other.slots)
{
}

PhraseCache& PhraseCache::operator=(const PhraseCache& other)
{
    if (this == &other)
        return *this;
    key = other.key;
    secondStart.store(other.secondStart.load(std::memory_order_acquire), std::memory_order_release);
    secondEnd.store(other.secondEnd.load(std::memory_order_acquire), std::memory_order_release);
    readyEnd.store(other.readyEnd.load(std::memory_order_acquire), std::memory_order_release);
    sampleRate = other.sampleRate;
    startOffset = other.startOffset;
    source = other.source;
    // May reallocate the tracks, so no other thread may be reading this cache's samples meanwhile.
    slots = other.slots;
    return *this;
}

void PhraseCache::setWindows(std::int64_t ready, std::int64_t secondFrom, std::int64_t secondTo) noexcept
{
    secondStart.store(secondFrom, std::memory_order_release);
    secondEnd.store(secondTo, std::memory_order_release);
    // Stored last: a reader that sees this value also sees the second window stored above.
    readyEnd.store(ready, std::memory_order_release);
}

void PhraseCache::setReadyEnd(std::int64_t ready) noexcept
{
    readyEnd.store(ready, std::memory_order_release);
}

void PhraseCache::setSecondEnd(std::int64_t secondTo) noexcept
{
    secondEnd.store(secondTo, std::memory_order_release);
}

void PhraseCache::writeSamples(int slot, std::int64_t offset, const float* samples, std::int64_t count) noexcept
{
    if (slot < 0 || slot >= kSlotCount || samples == nullptr)
        return;
    std::vector<float>& track = slots[static_cast<std::size_t>(slot)];
    const auto length = static_cast<std::int64_t>(track.size());
    const std::int64_t from = std::max<std::int64_t>(offset, 0);
    // A negative offset drops the head of the input: offset -3 with count 5 fills samples 0 and 1
    // from samples[3] and samples[4]. A negative count is taken as 0 and writes nothing.
    const std::int64_t to = std::min(length, offset + std::max<std::int64_t>(count, 0));
    for (std::int64_t p = from; p < to; ++p)
        std::atomic_ref<float>(track[static_cast<std::size_t>(p)]).store(samples[p - offset], std::memory_order_relaxed);
}

float PhraseCache::readSample(int slot, std::int64_t index) const noexcept
{
    if (slot < 0 || slot >= kSlotCount)
        return 0.0f;
    std::vector<float>& track = slots[static_cast<std::size_t>(slot)];
    if (index < 0 || index >= static_cast<std::int64_t>(track.size()))
        return 0.0f;
    return std::atomic_ref<float>(track[static_cast<std::size_t>(index)]).load(std::memory_order_relaxed);
}

bool PhraseCache::playable(int slot, std::int64_t p) const noexcept
{
    if (slot < 0 || slot >= kSlotCount || p < 0)
        return false;
    const std::int64_t ready = readyEnd.load(std::memory_order_acquire);
    const std::int64_t from = secondStart.load(std::memory_order_acquire);
    const std::int64_t to = secondEnd.load(std::memory_order_acquire);
    const auto length = static_cast<std::int64_t>(slots[static_cast<std::size_t>(slot)].size());
    // With readyEnd at 1000 and 800 samples, the first window ends at 800. The default windows
    // make the whole track playable and leave the second window empty.
    return p < std::min(ready, length) || (p >= from && p < std::min(to, length));
}

} // namespace torvalune
