#include "analysis/records/VocalAnalysis.h"

#include <algorithm>

namespace torvalune {

bool VocalAnalysis::restoreFrames(std::span<const std::uint8_t> bytes, std::int32_t recordSize)
{
    if (!readFrameArray(bytes, recordSize, frames))
    {
        synthesizeFrames();
        return false;
    }
    // The frames come from a saved state; their event indexes must point into the events held.
    const auto lastEvent = static_cast<std::int32_t>(std::min<std::size_t>(events.size(), 0x7fffffff)) - 1;
    for (AnalysisFrame& frame : frames)
        frame.eventIndex = std::clamp(frame.eventIndex, -1, lastEvent);
    return true;
}

} // namespace torvalune
