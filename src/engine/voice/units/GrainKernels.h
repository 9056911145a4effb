#pragma once

#include "engine/stage/StageKernels.h"

#include <cstdint>

namespace torvalune {

// One grain's run inside its unit added into the block's sums: for i below n,
// sums[i] += w(phases[i]) r gain with w the Hann window 0.5 - 0.5 cos(2 pi phase)
// (a Taylor polynomial, error about 2e-7), r = x[j] + (x[j + 1] - x[j]) float(positions[i] - j)
// and j = trunc(positions[i]). Every position lies in [0, unit size - 1), and below 2^31. Every
// path vectorises across samples and keeps the scalar order of operations of each sample, so
// all give the same bits (the path enum and its run-time choice are the stage's). Audio thread;
// sums must not overlap the inputs.
void addGrainRunOn(StageKernelPath path, float* sums, const float* phases, const double* positions, const float* x,
                   std::int32_t n, float gain) noexcept;

} // namespace torvalune
