/*
 * Keeps the newest analysis frames in a fixed ring addressed by hop index, so that a voice can ask
 * for the frame at an engine sample without searching. store moves lastIndex forward and frameAt
 * limits its answer by it; prepare must run first to size the ring.
 */
#include "engine/voice/revoicing/LeadFrameRing.h"

#include <algorithm>
#include <limits>

namespace torvalune {

void LeadFrameRing::prepare(std::int32_t capacity, std::int32_t analysisHop)
{
    hop = std::max<std::int32_t>(1, analysisHop);
    frames.assign(static_cast<std::size_t>(std::max<std::int32_t>(1, capacity)), AnalysisFrame{});
    reset();
}

void LeadFrameRing::reset() noexcept
{
    defaultFrame = AnalysisFrame{};
    std::fill(frames.begin(), frames.end(), defaultFrame);
    lastIndex = -1;
}

// Audio thread.
void LeadFrameRing::store(std::int64_t index, const AnalysisFrame& frame) noexcept
{
    if (index < 0 || frames.empty())
        return;
    const std::int64_t n = capacity();
    // Index 10 after 7 also writes the frame to 8 and 9, so readers find no stale slots there.
    if (lastIndex >= 0 && lastIndex + 1 < index && index - lastIndex <= kMaxFilledGap)
        for (std::int64_t i = lastIndex + 1; i < index; ++i)
            frames[static_cast<std::size_t>(i % n)] = frame;
    frames[static_cast<std::size_t>(index % n)] = frame;
    lastIndex = std::max(lastIndex, index);
}

// Audio thread.
const AnalysisFrame& LeadFrameRing::frameAt(std::int64_t sample) const noexcept
{
    if (lastIndex < 0 || frames.empty())
        return defaultFrame;
    const std::int64_t n = capacity();
    // Rounds to the nearest hop: with hop 192, sample 95 gives 0 and 96 gives 1. The middle case
    // keeps the addition from overflowing.
    std::int64_t i = sample < 0 ? 0
                   : sample > std::numeric_limits<std::int64_t>::max() - hop ? lastIndex
                                                                              : (sample + hop / 2) / hop;
    i = std::clamp(i, lastIndex - (n - 1), lastIndex);
    if (i < 0)
        return defaultFrame;
    return frames[static_cast<std::size_t>(i % n)];
}

} // namespace torvalune
