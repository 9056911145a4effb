#pragma once

#include "engine/stage/StageKernels.h"

#include <cstdint>

namespace torvalune {

// 0.5 - 0.5 cos(2 pi phase) for phase in [0, 1], from a Taylor polynomial (error about 2e-7).
float hannWindow(float phase) noexcept;

// sums[i] += hannWindow(phases[i]) samples[i] gain for i below n: one grain's windowed run added
// into the block's sums. Every path vectorises across samples and keeps the scalar order of
// operations of each sample, so all give the same bits (the path enum and its run-time choice are
// the stage's). Audio thread; sums must not overlap the inputs.
void addWindowedOn(StageKernelPath path, float* sums, const float* phases, const float* samples, std::int32_t n,
                   float gain) noexcept;

} // namespace torvalune
