#include "settings/dsp/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace torvalune {

FftPlan& FftPlan::init(std::int32_t n)
{
    int bits = n & 31;
    if (bits > 30)
        bits = 30;
    size = std::int32_t{1} << bits;
    const std::size_t half = static_cast<std::size_t>(size / 2);

    // Computed in f64, stored as f32.
    constexpr double twoPi = 6.283185307179586;
    cosTable.assign(half, 0.0f);
    sinTable.assign(half, 0.0f);
    for (std::size_t k = 0; k < half; ++k)
    {
        const double angle = static_cast<double>(k) * twoPi / static_cast<double>(size);
        cosTable[k] = static_cast<float>(std::cos(angle));
        sinTable[k] = static_cast<float>(std::sin(angle));
    }

    bitReversal.assign(static_cast<std::size_t>(size), 0);
    for (std::int32_t i = 0; i < size; ++i)
    {
        std::int32_t reversed = 0;
        for (int j = 0; j < bits; ++j)
            if ((i >> j) & 1)
                reversed |= std::int32_t{1} << (bits - 1 - j);
        bitReversal[static_cast<std::size_t>(i)] = reversed;
    }

    stageCos.assign(static_cast<std::size_t>(std::max(size - 1, 0)), 0.0f);
    stageSin.assign(stageCos.size(), 0.0f);
    for (std::int32_t half = 1; half < size; half <<= 1)
    {
        const std::int32_t stride = size / (half * 2);
        for (std::int32_t j = 0; j < half; ++j)
        {
            stageCos[static_cast<std::size_t>(half - 1 + j)] = cosTable[static_cast<std::size_t>(j * stride)];
            stageSin[static_cast<std::size_t>(half - 1 + j)] = sinTable[static_cast<std::size_t>(j * stride)];
        }
    }
    return *this;
}

namespace {

#if defined(__SSE2__)
// One stage's butterflies over the eight points held in v0, v1 (real) and w0, w1 (imaginary):
// the `low` shuffle gathers the upper inputs' partners, `high` the upper inputs, each pair with
// the twiddle c - i s in its lane. `interleaved`: the pairs are neighbours (stage 1), else two
// apart (stage 2); the results go back to their places.
template <int Low, int High>
inline void stageButterflies(__m128 c, __m128 s, __m128& v0, __m128& v1, __m128& w0, __m128& w1, bool interleaved)
{
    const __m128 ar = _mm_shuffle_ps(v0, v1, Low);
    const __m128 xr = _mm_shuffle_ps(v0, v1, High);
    const __m128 ai = _mm_shuffle_ps(w0, w1, Low);
    const __m128 xi = _mm_shuffle_ps(w0, w1, High);
    const __m128 tr = _mm_add_ps(_mm_mul_ps(xr, c), _mm_mul_ps(xi, s));
    const __m128 ti = _mm_sub_ps(_mm_mul_ps(xi, c), _mm_mul_ps(xr, s));
    const __m128 r0 = _mm_add_ps(ar, tr);
    const __m128 r1 = _mm_sub_ps(ar, tr);
    const __m128 i0 = _mm_add_ps(ai, ti);
    const __m128 i1 = _mm_sub_ps(ai, ti);
    if (interleaved)
    {
        v0 = _mm_unpacklo_ps(r0, r1);
        v1 = _mm_unpackhi_ps(r0, r1);
        w0 = _mm_unpacklo_ps(i0, i1);
        w1 = _mm_unpackhi_ps(i0, i1);
    }
    else
    {
        v0 = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(1, 0, 1, 0));
        v1 = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 2, 3, 2));
        w0 = _mm_shuffle_ps(i0, i1, _MM_SHUFFLE(1, 0, 1, 0));
        w1 = _mm_shuffle_ps(i0, i1, _MM_SHUFFLE(3, 2, 3, 2));
    }
}
#endif

#if defined(__x86_64__) || defined(__i386__)
#define TORVALUNE_FFT_AVX 1
// The stages from half span `half` on, eight butterflies at once, with the same products and sums
// as the scalar loop (AVX has no fused multiply-add, so none can be formed).
__attribute__((target("avx"))) void stagesAvx(float* re, float* im, std::int32_t n, std::int32_t half,
                                             const float* stageCos, const float* stageSin) noexcept
{
    for (; half < n; half <<= 1)
    {
        const float* cosines = stageCos + (half - 1);
        const float* sines = stageSin + (half - 1);
        for (std::int32_t s = 0; s < n; s += 2 * half)
        {
            float* r0 = re + s;
            float* i0 = im + s;
            float* r1 = r0 + half;
            float* i1 = i0 + half;
            for (std::int32_t j = 0; j < half; j += 8)
            {
                const __m256 c = _mm256_loadu_ps(cosines + j);
                const __m256 sn = _mm256_loadu_ps(sines + j);
                const __m256 xr = _mm256_loadu_ps(r1 + j);
                const __m256 xi = _mm256_loadu_ps(i1 + j);
                const __m256 tr = _mm256_add_ps(_mm256_mul_ps(xr, c), _mm256_mul_ps(xi, sn));
                const __m256 ti = _mm256_sub_ps(_mm256_mul_ps(xi, c), _mm256_mul_ps(xr, sn));
                const __m256 ar = _mm256_loadu_ps(r0 + j);
                const __m256 ai = _mm256_loadu_ps(i0 + j);
                _mm256_storeu_ps(r1 + j, _mm256_sub_ps(ar, tr));
                _mm256_storeu_ps(i1 + j, _mm256_sub_ps(ai, ti));
                _mm256_storeu_ps(r0 + j, _mm256_add_ps(ar, tr));
                _mm256_storeu_ps(i0 + j, _mm256_add_ps(ai, ti));
            }
        }
    }
}

bool hasAvx() noexcept
{
    static const bool available = __builtin_cpu_supports("avx");
    return available;
}
#endif

} // namespace

void FftPlan::forward(float* re, float* im) const noexcept
{
    const std::int32_t n = size;
    const std::int32_t* rev = bitReversal.data();
    for (std::int32_t i = 0; i < n; ++i)
    {
        const std::int32_t j = rev[i];
        if (i < j)
        {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }

    std::int32_t half = 1;
#if defined(__SSE2__)
    // The first two stages over four butterflies at once as well: their pairs lie side by side
    // in each vector and are sorted apart and back by shuffles.
    if (n >= 8)
    {
        const __m128 c1 = _mm_set1_ps(stageCos[0]);
        const __m128 s1 = _mm_set1_ps(stageSin[0]);
        const __m128 c2 = _mm_setr_ps(stageCos[1], stageCos[2], stageCos[1], stageCos[2]);
        const __m128 s2 = _mm_setr_ps(stageSin[1], stageSin[2], stageSin[1], stageSin[2]);
        for (std::int32_t s = 0; s < n; s += 8)
        {
            // Stage 1: pairs (2k, 2k + 1).
            __m128 v0 = _mm_loadu_ps(re + s);
            __m128 v1 = _mm_loadu_ps(re + s + 4);
            __m128 w0 = _mm_loadu_ps(im + s);
            __m128 w1 = _mm_loadu_ps(im + s + 4);
            stageButterflies<_MM_SHUFFLE(2, 0, 2, 0), _MM_SHUFFLE(3, 1, 3, 1)>(c1, s1, v0, v1, w0, w1, true);
            // Stage 2: pairs (4k + j, 4k + j + 2).
            stageButterflies<_MM_SHUFFLE(1, 0, 1, 0), _MM_SHUFFLE(3, 2, 3, 2)>(c2, s2, v0, v1, w0, w1, false);
            _mm_storeu_ps(re + s, v0);
            _mm_storeu_ps(re + s + 4, v1);
            _mm_storeu_ps(im + s, w0);
            _mm_storeu_ps(im + s + 4, w1);
        }
        half = 4;
    }
#endif
#if defined(TORVALUNE_FFT_AVX)
    // The 4-point stage below, then the wider ones eight at a time where the processor can.
    const bool wide = half == 4 && n >= 16 && hasAvx();
    const std::int32_t narrowEnd = wide ? 8 : n;
#else
    const std::int32_t narrowEnd = n;
#endif
    // Stepping the half span keeps every value at or below N: doubling a span of 2^30 (the
    // largest plan) would overflow the i32.
    for (; half < narrowEnd; half <<= 1)
    {
        const std::int32_t span = half * 2;
        const float* cosines = stageCos.data() + (half - 1);
        const float* sines = stageSin.data() + (half - 1);
        for (std::int32_t s = 0; s < n; s += span)
        {
            float* r0 = re + s;
            float* i0 = im + s;
            float* r1 = r0 + half;
            float* i1 = i0 + half;
            std::int32_t j = 0;
#if defined(__SSE2__)
            // Four butterflies at once with the scalar loop's products and sums in its order
            // (no fused multiply-add), so both give the same bits.
            for (; j + 4 <= half; j += 4)
            {
                const __m128 c = _mm_loadu_ps(cosines + j);
                const __m128 sn = _mm_loadu_ps(sines + j);
                const __m128 xr = _mm_loadu_ps(r1 + j);
                const __m128 xi = _mm_loadu_ps(i1 + j);
                const __m128 tr = _mm_add_ps(_mm_mul_ps(xr, c), _mm_mul_ps(xi, sn));
                const __m128 ti = _mm_sub_ps(_mm_mul_ps(xi, c), _mm_mul_ps(xr, sn));
                const __m128 ar = _mm_loadu_ps(r0 + j);
                const __m128 ai = _mm_loadu_ps(i0 + j);
                _mm_storeu_ps(r1 + j, _mm_sub_ps(ar, tr));
                _mm_storeu_ps(i1 + j, _mm_sub_ps(ai, ti));
                _mm_storeu_ps(r0 + j, _mm_add_ps(ar, tr));
                _mm_storeu_ps(i0 + j, _mm_add_ps(ai, ti));
            }
#endif
            for (; j < half; ++j)
            {
                // Twiddle c - i s: the negative exponent.
                const float c = cosines[j];
                const float sn = sines[j];
                const float xr = r1[j];
                const float xi = i1[j];
                const float tr = xr * c + xi * sn;
                const float ti = xi * c - xr * sn;
                const float ar = r0[j];
                const float ai = i0[j];
                r1[j] = ar - tr;
                i1[j] = ai - ti;
                r0[j] = ar + tr;
                i0[j] = ai + ti;
            }
        }
    }
#if defined(TORVALUNE_FFT_AVX)
    if (wide)
        stagesAvx(re, im, n, 8, stageCos.data(), stageSin.data());
#endif
}

} // namespace torvalune
