#pragma once

#include "engine/prerender/PhraseCache.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torvalune {

// A finished studio render with its serial number, the render's identity in the settings hash:
// every render object gets its own serial and keeps it while it is held. An address is never
// used for that, since a freed render's address can return for a later one and make an old export
// look current.
struct HeldRender
{
    std::shared_ptr<const PhraseCache> cache;
    std::uint64_t serial = 0; // 0 = no render
};

// The held renders' budget: past it the older renders go (the newest is always kept).
inline constexpr std::uint64_t kHeldRenderLimit = 0x60000000ull; // 1.5 GiB

// How many bytes of audio a render holds; the processor's is renderAudioBytes (tests give tiny
// caches large sizes).
using RenderByteSize = std::function<std::uint64_t(const PhraseCache&)>;

// The 96 slot buffers at 4 bytes a sample.
std::uint64_t renderAudioBytes(const PhraseCache& cache) noexcept;

// A held render answers a request when its key and start offset are the request's and its rate is
// within 0.5 Hz of the processor's.
bool heldRenderMatches(const PhraseCache& cache, std::uint64_t key, std::int64_t start, double sampleRate) noexcept;

// Puts `render` first in `held` (newest first), after removing every entry that is the same
// entry (one object, or equal keys and start offsets). Walking from the front and adding up the
// byte sizes, the first entry after the first at which the total passes kHeldRenderLimit goes,
// with every older one. Nothing happens without a render. The caller holds the lock guarding the
// list.
void rememberRender(std::vector<HeldRender>& held, HeldRender render, const RenderByteSize& bytes);

// Bytes of one studio cache: slots x (lead + 1 s + latency + 4096) samples x 4.
std::uint64_t studioCacheBytes(std::int32_t slots, std::int64_t leadSamples, double sampleRate,
                               std::int32_t latencySamples) noexcept;

// "3.3": bytes in decimal gigabytes with one decimal.
std::string gigabytesText(std::uint64_t bytes);

// m:ss of a time in seconds: whole minutes without padding, seconds with two digits.
std::string minutesSecondsText(double seconds);

} // namespace torvalune
