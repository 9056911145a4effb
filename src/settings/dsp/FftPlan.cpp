#include "settings/dsp/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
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

    // Stepping the half span keeps every value at or below N: doubling a span of 2^30 (the
    // largest plan) would overflow the i32.
    for (std::int32_t half = 1; half < n; half <<= 1)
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
}

} // namespace torvalune
