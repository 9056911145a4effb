#pragma once

#include "engine/voice/units/RecordedUnits.h"

#include <cstdint>

namespace torvalune {

// The instruction-set paths of a grain's run. The vector path computes eight samples' window and
// interpolation at once but steps the read position and the window phase one sample after
// another, as the scalar loop does, so both give the same bits. The widest path the processor
// supports is found once per process.
enum class GrainKernelPath : std::int32_t
{
    Scalar = 0,
    Avx2 = 1,
};

bool grainKernelPathAvailable(GrainKernelPath path) noexcept;
GrainKernelPath grainKernelPathInUse() noexcept;

// An active grain's output samples from .. to - 1 added into sums[from .. to - 1], its read
// position and window phase moving on; it ends (becomes inactive) after the sample at which its
// phase reaches 1. Reads outside the unit add nothing. An inactive grain adds nothing. Audio
// thread.
void addGrainOn(GrainKernelPath path, Grain& grain, float* sums, std::int32_t from, std::int32_t to) noexcept;

} // namespace torvalune
