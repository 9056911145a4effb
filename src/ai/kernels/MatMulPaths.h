#pragma once

#include <cstdint>

namespace torvalune::kernels {

// The instruction-set paths of `matMulBlocked`. Every path vectorises across the output columns
// only and multiplies and adds separately, so all of them give the same bits; the widest one the
// processor supports is chosen once per process.
enum class MatMulPath : std::int32_t
{
    Scalar = 0,
    Avx2 = 1,
    Avx512 = 2,
};

bool matMulPathAvailable(MatMulPath path) noexcept;

// The path `matMulBlocked` uses.
MatMulPath matMulPathInUse() noexcept;

// `matMulBlocked` on the given path, which must be available.
void matMulBlockedOn(MatMulPath path, const float* a, const float* b, float* c, std::int32_t m, std::int32_t n,
                     std::int32_t k);

} // namespace torvalune::kernels
