#pragma once

#include "analysis/records/AnalysisFrame.h"

#include <cstdint>
#include <vector>

namespace torvalune {

// The lead's analysis frames by hop index: frame i stands for engine samples [i x hop,
// (i + 1) x hop) and lives in slot i mod capacity. Written by the note sources (live analysis,
// learned take, step words), read by every voice.
//
// Threads: prepare allocates; store, frameAt and reset run on the engine's thread and allocate
// nothing.
struct LeadFrameRing
{
    static constexpr std::int64_t kMaxFilledGap = 16; // hops

    std::vector<AnalysisFrame> frames;
    AnalysisFrame defaultFrame{};
    std::int32_t hop = 192; // samples, at least 1
    std::int64_t lastIndex = -1;

    // capacity frames (at least 1), all default. Allocates.
    void prepare(std::int32_t capacity, std::int32_t analysisHop);

    // Every frame back to the default, none written.
    void reset() noexcept;

    // Stores frame at index (ignored when negative); a gap of at most 16 hops since the newest
    // frame is filled with copies of it first. Audio thread.
    void store(std::int64_t index, const AnalysisFrame& frame) noexcept;

    // The frame nearest to an engine sample, limited to the frames kept; the default frame when
    // none was stored. Audio thread.
    const AnalysisFrame& frameAt(std::int64_t sample) const noexcept;

    std::int64_t capacity() const noexcept { return static_cast<std::int64_t>(frames.size()); }
};

} // namespace torvalune
