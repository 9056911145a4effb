#include "engine/core/ChoirEngine.h"

#include "engine/prerender/PrerenderKey.h"

#include <cmath>

namespace torvalune {

// Audio thread: binding a newly taken cache touches pointers only.
void ChoirEngine::takePhraseCache() noexcept
{
    const PhraseCacheBox* box = phraseCacheSlot_.take();
    if (box == boundCacheBox_)
        return;
    boundCacheBox_ = box;
    phraseCache_ = box != nullptr ? box->cache.get() : nullptr;
    cacheOffset_ = box != nullptr ? box->offset : 0;
    const std::int64_t base = phraseCache_ != nullptr ? phraseCache_->startOffset + cacheOffset_ : 0;
    for (int k = 0; k < kSlotCount; ++k)
        prerendered_[static_cast<std::size_t>(k)].bind(phraseCache_, k, base);
}

// Audio thread: whether the cache fits (the key recomputed from the step's settings) and whether
// this step plays it.
void ChoirEngine::decidePrerendered() noexcept
{
    const PhraseCache* cache = phraseCache_;
    const bool usable = cache != nullptr && cache->key != 0 && performance_ != nullptr
                        && std::abs(cache->sampleRate - sampleRate_) < 0.5;
    const bool keyMatch = usable && cache->key == prerenderKey(*performance_, stepSettings_, bank_);
    cacheValid_.store(keyMatch, std::memory_order_release);
    const bool positionMatch = usable && acceptsPositionMatch
                               && cacheOffset_ + cache->startOffset == performance_->hostStart;
    usePrerendered_ = (keyMatch || positionMatch) && stepSettings_.lyricSource() == LyricSource::captured
                      && playhead_.positionValid && playhead_.isPlaying
                      && (cache->source != "studio" || stepSettings_.quality == 1);
}

} // namespace torvalune
