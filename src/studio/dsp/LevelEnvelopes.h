#pragma once

#include <vector>

namespace torvalune::studio {

// f0 per analysis-grid frame (Hz, 0 = unvoiced) resampled to `count` values at 10 ms steps.
// Voiced values are interpolated between the nearest voiced grid frames; a value whose nearest
// grid frame is unvoiced is 0, so a note keeps its edge values and no more. An empty list or
// count < 1 gives count (at least 0) zeros.
std::vector<float> f0PerTenMs(const std::vector<float>& f0, int count);

// RMS every 10 ms (hop = lround(rate / 100), at least 1): floor(n / hop) + 1 values, value k
// over the samples of [k hop - hop, k hop + hop) that lie inside the audio, plus 1e-12 inside
// the root.
std::vector<double> rmsEnvelope10ms(const std::vector<float>& audio, double sampleRate);

// `count` RMS values, value k over [k hop - window / 2, k hop + window / 2) with samples outside
// the audio counted as 0 (the edges read lower). A window or hop below 1 gives zeros.
std::vector<float> rmsFrames(const std::vector<float>& audio, int window, int hop, int count);

} // namespace torvalune::studio
