#pragma once

#include "engine/voice/units/SingerRenderer.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace torvalune {

struct PhraseCache;

// Plays one singer slot of a phrase cache. The engine holds one per slot; binding sets pointers
// only (no audio is copied) and leaves the play position alone. The track's samples are read as
// relaxed atomics and the cache's ready windows with acquire order once per render call, because
// the cache's maker may still be writing past the published window ends.
class PrerenderedSingerRenderer final : public ISingerRenderer
{
public:
    const char* name() const noexcept override { return "prerendered"; }
    void prepare(double) override {}
    void reset(std::uint64_t) noexcept override { position_ = 0; }
    void setSinger(const SingerSource*) noexcept override {}
    void startConsonant(std::uint8_t, float, float, float, std::int32_t) noexcept override {}
    void releaseConsonants() noexcept override {}

    // Writes buffer[position] for each playable position and 0 elsewhere; the position advances
    // by one for every sample, played or not. n is not limited here. Audio thread.
    void render(float* out, std::int32_t n, const VoiceControl& control) noexcept override;

    bool isIdle() const noexcept override;
    void clearIdle() noexcept override {}

    // Binds slot `slot` of the cache (null unbinds), its sample 0 lying at host position base.
    // A slot without samples stays without buffer. Audio thread.
    void bind(const PhraseCache* cache, int slot, std::int64_t base) noexcept;

    bool hasBuffer() const noexcept { return buffer_ != nullptr; }
    std::int64_t base() const noexcept { return base_; }
    std::int64_t position() const noexcept { return position_; }
    void setPosition(std::int64_t position) noexcept { position_ = position; }

private:
    std::vector<float>* buffer_ = nullptr; // the cache's (mutable) slot storage; only read
    const std::atomic<std::int64_t>* readyEndRef_ = nullptr;
    const std::atomic<std::int64_t>* secondStartRef_ = nullptr;
    const std::atomic<std::int64_t>* secondEndRef_ = nullptr;
    std::int64_t base_ = 0;
    std::int64_t position_ = 0;
};

} // namespace torvalune
