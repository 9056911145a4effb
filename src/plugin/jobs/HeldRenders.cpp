/*
 * Keeps finished studio renders for reuse within a byte budget and turns sizes and times into
 * text. rememberRender orders the list by how recently a render was given, so trimming from the
 * back drops the oldest; heldRenderMatches decides whether an entry can serve a request.
 */
#include "plugin/jobs/HeldRenders.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace torvalune {

std::uint64_t renderAudioBytes(const PhraseCache& cache) noexcept
{
    std::uint64_t samples = 0;
    for (const auto& slot : cache.slots)
        samples += slot.size();
    return samples * sizeof(float);
}

bool heldRenderMatches(const PhraseCache& cache, std::uint64_t key, std::int64_t start, double sampleRate) noexcept
{
    return cache.key == key && cache.startOffset == start && std::abs(cache.sampleRate - sampleRate) <= 0.5;
}

void rememberRender(std::vector<HeldRender>& held, HeldRender render, const RenderByteSize& bytes)
{
    if (render.cache == nullptr)
        return;
    const auto& given = *render.cache;
    // Removing the twin first moves a repeated render to the front and keeps its bytes from being
    // counted twice.
    std::erase_if(held, [&](const HeldRender& entry) {
        return entry.cache == render.cache
               || (entry.cache != nullptr && entry.cache->key == given.key && entry.cache->startOffset == given.startOffset);
    });
    held.insert(held.begin(), std::move(render));

    std::uint64_t total = 0;
    for (std::size_t i = 0; i < held.size(); ++i)
    {
        total += held[i].cache != nullptr ? (bytes ? bytes(*held[i].cache) : renderAudioBytes(*held[i].cache)) : 0;
        // Renders of 0.7, 0.6 and 0.5 GiB reach 1.8 GiB at the third, which goes; a first one that
        // is over the limit by itself stays.
        if (i > 0 && total > kHeldRenderLimit)
        {
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i), held.end());
            return;
        }
    }
}

std::uint64_t studioCacheBytes(std::int32_t slots, std::int64_t leadSamples, double sampleRate,
                               std::int32_t latencySamples) noexcept
{
    // 96 slots and 180 s at 48000 Hz with no latency give 8692096 samples a slot, 3337764864 bytes
    // in all, which gigabytesText shows as 3.3.
    const auto perSlot = std::max<std::int64_t>(leadSamples, 0) + static_cast<std::int64_t>(std::lround(sampleRate))
                         + std::max(latencySamples, 0) + 4096;
    return static_cast<std::uint64_t>(std::max(slots, 0)) * static_cast<std::uint64_t>(perSlot) * sizeof(float);
}

std::string gigabytesText(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(bytes) / 1e9);
    return text;
}

std::string minutesSecondsText(double seconds)
{
    // Truncated, not rounded: 125.9 becomes 2:05.
    const auto whole = static_cast<int>(seconds);
    char text[32];
    std::snprintf(text, sizeof(text), "%d:%02d", whole / 60, whole % 60);
    return text;
}

} // namespace torvalune
