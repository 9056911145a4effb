#pragma once

#include "analysis/records/VocalAnalysis.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace torvalune {

// The "frames" text of a saved state: the analysis frames' bytes as one zlib stream (level 6,
// window bits 15) in the framework's memory-block text form ("<count>.<characters>", its own
// alphabet and bit order).

// Never more than this is inflated, whatever the analysis says.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;
// Frames beyond length / hop + 1 that a saved array may hold.
inline constexpr std::int64_t kFrameMargin = 4;

juce::String encodeFrames(const std::vector<AnalysisFrame>& frames);

// What the frames of `analysis` (sample length and hop from its CTL1 header) can take up.
std::size_t frameByteLimit(const VocalAnalysis& analysis) noexcept;

// The inflated bytes, or nullopt when the text is undecodable: no ".", a count that is not
// 1..ceil(6 x characters / 8), a stream that does not inflate, or one that inflates past
// maxBytes. The zlib stream is read to its end or its first error. Never throws.
std::optional<std::vector<std::uint8_t>> decodeFrames(const juce::String& text, std::size_t maxBytes) noexcept;

} // namespace torvalune
