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

// A looping noise unit's reads added into out: for i below n, out[i] += r levels[i] norm with r
// read at clamp(positions[i], 0, top) as above. top is the unit's size - 2, below 2^31; no
// position is NaN or -0. Same paths and bits as above; audio thread; out must not overlap the inputs.
void addNoiseRunOn(StageKernelPath path, float* out, const float* levels, const double* positions, const float* x,
                   double top, std::int32_t n, float norm) noexcept;

} // namespace torvalune
