/*
 * Adds a windowed and scaled run of samples into a sum buffer, with one routine per instruction
 * set and a dispatcher that follows the path it is given. The vector routines take whole groups of
 * eight or four samples and hand the rest down, AVX2 to SSE2 to scalar, so each sample is added
 * once. They repeat the scalar window's operations in the same order, which lets the paths agree
 * bit for bit.
 */
#include "engine/voice/units/GrainKernels.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
// SSE2 belongs to the base instruction set of 64-bit x86, so its routine needs no target
// attribute. Elsewhere the dispatcher runs the scalar loop for every path.
#define TORVALUNE_GRAIN_X86 1
#endif

// This file is compiled with -ffp-contract=off: a multiply followed by an add must stay two
// roundings on every path, as in the scalar loop.

namespace torvalune {

// As sin^2(pi phase) = cos^2(pi y) with y = phase - 0.5, from a Taylor polynomial of cos(pi y)
// (|y| <= 0.5).
float hannWindow(float phase) noexcept
{
    const float y = phase - 0.5f;
    const float u = 9.8696044f * y * y; // (pi y)^2
    // At phase 0.5 u is 0 and the window is 1. At phase 0.25 y is -0.25, u about 0.617 and c about
    // 0.7071, so the window is 0.5.
    const float c = 1.0f + u * (-0.5f + u * (1.0f / 24.0f + u * (-1.0f / 720.0f + u * (1.0f / 40320.0f - u * (1.0f / 3628800.0f)))));
    return c * c;
}

namespace {

// Takes a start index so that the SSE2 loop can pass its own counter with unshifted arrays; from
// equal to n adds nothing.
void addWindowedScalar(float* __restrict sums, const float* __restrict phases, const float* __restrict samples,
                       std::int32_t from, std::int32_t n, float gain) noexcept
{
    for (std::int32_t i = from; i < n; ++i)
        sums[i] += hannWindow(phases[i]) * samples[i] * gain;
}

#if TORVALUNE_GRAIN_X86

void addWindowedSse2(float* __restrict sums, const float* __restrict phases, const float* __restrict samples,
                     std::int32_t n, float gain) noexcept
{
    const __m128 half = _mm_set1_ps(0.5f), piSquared = _mm_set1_ps(9.8696044f), one = _mm_set1_ps(1.0f);
    const __m128 k2 = _mm_set1_ps(-0.5f), k4 = _mm_set1_ps(1.0f / 24.0f), k6 = _mm_set1_ps(-1.0f / 720.0f);
    const __m128 k8 = _mm_set1_ps(1.0f / 40320.0f), k10 = _mm_set1_ps(1.0f / 3628800.0f);
    const __m128 g = _mm_set1_ps(gain);
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 y = _mm_sub_ps(_mm_loadu_ps(phases + i), half);
        const __m128 u = _mm_mul_ps(_mm_mul_ps(piSquared, y), y);
        __m128 c = _mm_sub_ps(k8, _mm_mul_ps(u, k10));
        c = _mm_add_ps(k6, _mm_mul_ps(u, c));
        c = _mm_add_ps(k4, _mm_mul_ps(u, c));
        c = _mm_add_ps(k2, _mm_mul_ps(u, c));
        c = _mm_add_ps(one, _mm_mul_ps(u, c));
        // Grouped as in the scalar loop, window times sample and then gain; another grouping could
        // round differently.
        const __m128 term = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(c, c), _mm_loadu_ps(samples + i)), g);
        _mm_storeu_ps(sums + i, _mm_add_ps(_mm_loadu_ps(sums + i), term));
    }
    addWindowedScalar(sums, phases, samples, i, n, gain);
}

// AVX2 code is allowed in this function alone, so the caller must pick this path only on a
// processor that has it.
__attribute__((target("avx2"))) void addWindowedAvx2(float* __restrict sums, const float* __restrict phases,
                                                     const float* __restrict samples, std::int32_t n,
                                                     float gain) noexcept
{
    const __m256 half = _mm256_set1_ps(0.5f), piSquared = _mm256_set1_ps(9.8696044f), one = _mm256_set1_ps(1.0f);
    const __m256 k2 = _mm256_set1_ps(-0.5f), k4 = _mm256_set1_ps(1.0f / 24.0f), k6 = _mm256_set1_ps(-1.0f / 720.0f);
    const __m256 k8 = _mm256_set1_ps(1.0f / 40320.0f), k10 = _mm256_set1_ps(1.0f / 3628800.0f);
    const __m256 g = _mm256_set1_ps(gain);
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 y = _mm256_sub_ps(_mm256_loadu_ps(phases + i), half);
        const __m256 u = _mm256_mul_ps(_mm256_mul_ps(piSquared, y), y);
        __m256 c = _mm256_sub_ps(k8, _mm256_mul_ps(u, k10));
        c = _mm256_add_ps(k6, _mm256_mul_ps(u, c));
        c = _mm256_add_ps(k4, _mm256_mul_ps(u, c));
        c = _mm256_add_ps(k2, _mm256_mul_ps(u, c));
        c = _mm256_add_ps(one, _mm256_mul_ps(u, c));
        const __m256 term = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(c, c), _mm256_loadu_ps(samples + i)), g);
        _mm256_storeu_ps(sums + i, _mm256_add_ps(_mm256_loadu_ps(sums + i), term));
    }
    // The tail runs in legacy SSE: the upper halves are cleared first, as a return would.
    _mm256_zeroupper();
    // Up to seven samples remain: n = 15 splits into 8 here, 4 in the SSE2 loop and 3 in the
    // scalar one.
    if (i < n)
        addWindowedSse2(sums + i, phases + i, samples + i, n - i, gain);
}

#endif

} // namespace

// Audio thread.
void addWindowedOn(StageKernelPath path, float* sums, const float* phases, const float* samples, std::int32_t n,
                   float gain) noexcept
{
#if TORVALUNE_GRAIN_X86
    if (path == StageKernelPath::Avx2)
        return addWindowedAvx2(sums, phases, samples, n, gain);
    if (path == StageKernelPath::Sse2)
        return addWindowedSse2(sums, phases, samples, n, gain);
#endif
    // Also the fallback for a path value that has no vector routine in this build.
    addWindowedScalar(sums, phases, samples, 0, n, gain);
}

} // namespace torvalune
