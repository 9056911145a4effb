#pragma once

#include "engine/offline/OfflinePrerender.h"
#include "engine/prerender/PhraseCache.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace torvalune::test {

// Pieces of a guide render without the engine, for stand-in GuideRender functions.

// A result with an empty phrase cache for the job at `rate`; no slots yet.
inline PrerenderResult emptyGuideResult(const OfflineJob& job, double rate)
{
    PrerenderResult result;
    result.cache = std::make_unique<PhraseCache>();
    result.cache->sampleRate = rate;
    result.cache->startOffset = job.startOffset;
    return result;
}

// Gives `slot` a 220 Hz tone (amplitude 0.2) of `n` samples at `rate`, and a record saying so:
// 100 rows a second, pitch 220 Hz, level 0.5, a vowel.
inline void addToneSlot(PrerenderResult& result, int slot, std::size_t n, double rate)
{
    std::vector<float>& buffer = result.cache->slots[static_cast<std::size_t>(slot)];
    buffer.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        buffer[i] = 0.2f * static_cast<float>(std::sin(2.0 * 3.14159265 * 220.0 * static_cast<double>(i) / rate));
    PrerenderSlot record;
    record.slot = slot;
    record.rowsPerSecond = 100.0;
    const auto rows = n / 480 + 1;
    record.pitchHz.assign(rows, 220.0f);
    record.level.assign(rows, 0.5f);
    record.phoneme.assign(rows, 2);
    result.slots.push_back(std::move(record));
}

} // namespace torvalune::test
