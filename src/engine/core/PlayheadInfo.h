#pragma once

#include <cstdint>

namespace torvalune {

// The host transport at a block's first sample, filled by the plug-in processor.
struct PlayheadInfo
{
    std::uint8_t positionValid = 0; // timeSamples is valid
    std::uint8_t isPlaying = 0;
    std::int64_t timeSamples = 0;   // host time of the block's first sample
    std::uint8_t tempoValid = 0;    // bpm and the quarter-note positions are valid
    double bpm = 120.0;
    double ppqPosition = 0.0;       // quarter notes at the block's first sample
    double ppqBarStart = 0.0;       // quarter notes at the last bar start
    std::int32_t timeSigNumerator = 4;
    std::int32_t timeSigDenominator = 4;
};

// The anchor of the host's beat grid in engine positions: engine position t lies at quarter note
// anchorPpq + (t - anchorSample) / (60 / bpm x sampleRate).
struct BeatGrid
{
    bool valid = false;
    double bpm = 120.0;
    double anchorPpq = 0.0;
    double barStartPpq = 0.0;
    std::int64_t anchorSample = 0;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;

    // The quarter-note position of engine position t.
    double ppqAt(std::int64_t t, double sampleRate) const noexcept
    {
        return anchorPpq + static_cast<double>(t - anchorSample) / (60.0 / bpm * sampleRate);
    }
};

} // namespace torvalune
