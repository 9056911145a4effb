#pragma once

#include <cstdint>

namespace torvalune {

// Follows the periodic swing of the sung pitch around its running mean, half-cycle by
// half-cycle. Allocation-free; runs per hop inside the vocal analyser.
struct VibratoTracker
{
    float hopRate = 250.0f;
    float mean = 0.0f;          // running mean of the input, cents
    float weight = 0.0f;        // smoothing weight of the mean
    float vibratoRate = 0.0f;   // Hz
    float vibratoDepth = 0.0f;  // cents
    float previousDeviation = 0.0f;
    float peakDeviation = 0.0f; // since the last crossing
    std::int32_t hopCount = 0;  // hops since the last crossing
    std::int32_t validCount = 0; // consecutive valid half-cycles

    void prepare(float hopsPerSecond) noexcept;
    void reset() noexcept;

    // x: the pitch deviation from the held note, cents. Audio thread.
    void update(float x, bool active) noexcept;
};

} // namespace torvalune
