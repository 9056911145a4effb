#include "settings/dsp/FftPlan.h"

#include <cmath>
#include <utility>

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

    const float* cosines = cosTable.data();
    const float* sines = sinTable.data();
    // Stepping the half span keeps every value at or below N: doubling a span of 2^30 (the
    // largest plan) would overflow the i32.
    for (std::int32_t half = 1; half < n; half <<= 1)
    {
        const std::int32_t span = half * 2;
        const std::int32_t stride = n / span;
        for (std::int32_t s = 0; s < n; s += span)
        {
            float* r0 = re + s;
            float* i0 = im + s;
            float* r1 = r0 + half;
            float* i1 = i0 + half;
            for (std::int32_t j = 0; j < half; ++j)
            {
                // Twiddle c - i s: the negative exponent.
                const float c = cosines[j * stride];
                const float sn = sines[j * stride];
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
