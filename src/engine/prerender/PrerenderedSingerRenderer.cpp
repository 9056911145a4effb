#include "engine/prerender/PrerenderedSingerRenderer.h"

#include "engine/prerender/PhraseCache.h"

#include <algorithm>

namespace torvalune {

void PrerenderedSingerRenderer::render(float* out, std::int32_t n, const VoiceControl&) noexcept
{
    const std::int64_t length = buffer_ != nullptr ? static_cast<std::int64_t>(buffer_->size()) : 0;
    // readyEnd first: the maker stores the second window before it.
    const std::int64_t b = readyEndRef_ != nullptr ? readyEndRef_->load(std::memory_order_acquire) : length;
    const std::int64_t c = secondStartRef_ != nullptr ? secondStartRef_->load(std::memory_order_acquire) : length;
    const std::int64_t d = secondEndRef_ != nullptr ? secondEndRef_->load(std::memory_order_acquire) : 0;
    const std::int64_t firstEnd = std::min(b, length);
    const std::int64_t secondEnd = std::min(d, length);
    // Inside the first window (the usual case) the block is one run without per-sample tests.
    const std::int64_t p0 = position_;
    if (n > 0 && p0 >= 0 && p0 + n <= firstEnd)
    {
        float* track = buffer_->data() + p0;
        // The maker may rewrite published samples in place, so each stays an atomic load; these
        // do not vectorise, and unrolled each costs little more than its load and store.
#pragma GCC unroll 8
        for (std::int32_t i = 0; i < n; ++i)
            out[i] = std::atomic_ref<float>(track[i]).load(std::memory_order_relaxed);
        position_ += n;
        return;
    }
    for (std::int32_t i = 0; i < n; ++i, ++position_)
    {
        const std::int64_t p = position_;
        if (p >= 0 && (p < firstEnd || (p >= c && p < secondEnd)))
            out[i] = std::atomic_ref<float>((*buffer_)[static_cast<std::size_t>(p)]).load(std::memory_order_relaxed);
        else
            out[i] = 0.0f;
    }
}

bool PrerenderedSingerRenderer::isIdle() const noexcept
{
    return buffer_ == nullptr || position_ >= static_cast<std::int64_t>(buffer_->size());
}

void PrerenderedSingerRenderer::bind(const PhraseCache* cache, int slot, std::int64_t base) noexcept
{
    if (cache == nullptr || slot < 0 || slot >= kSlotCount)
    {
        buffer_ = nullptr;
        readyEndRef_ = secondStartRef_ = secondEndRef_ = nullptr;
        base_ = 0;
        return;
    }
    std::vector<float>& track = cache->slots[static_cast<std::size_t>(slot)];
    buffer_ = track.empty() ? nullptr : &track;
    readyEndRef_ = &cache->readyEnd;
    secondStartRef_ = &cache->secondStart;
    secondEndRef_ = &cache->secondEnd;
    base_ = base;
}

} // namespace torvalune
