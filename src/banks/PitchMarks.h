#pragma once

#include "banks/SingerSourceBank.h"

#include <cstdint>
#include <vector>

namespace torvalune {

// Finishing of a voiced unit's audio: pitch marks, sustain region, its level and a per-mark gain.
// Runs on the bank-loader thread while a bank is built, never on the audio thread.

// Completes what the loader did not give: marks from the source pitch when there are none, a
// sustain region from the marks when it is empty (then clamped to the samples), the region's RMS
// (at least 1e-5) and the mark envelope.
void finaliseSampleData(SampleData& sample);

// One mark per period of a voice of pitch f0 (Hz): positions of the peaks of the zero-phase
// low-passed signal, fractional, strictly ascending and inside 0 .. n - 1, tracked outward from
// the middle until a search would leave the recording. No marks below 64 samples, or for a pitch
// or rate that gives no usable period.
std::vector<float> findPitchMarks(const float* samples, std::int32_t n, double sampleRate, float f0);

// One gain per mark that evens out the level of the periods from half the sustain start on,
// towards the sustain RMS (by at most 2x, to the power 0.75). Empty for fewer than 8 marks or an
// empty sustain region.
void computeMarkEnvelope(SampleData& sample);

} // namespace torvalune
