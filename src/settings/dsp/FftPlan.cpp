#include "settings/dsp/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
    reversalSwaps.clear();
    for (std::int32_t i = 0; i < size; ++i)
        if (const std::int32_t j = bitReversal[static_cast<std::size_t>(i)]; i < j)
        {
            reversalSwaps.push_back(i);
            reversalSwaps.push_back(j);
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

// GCC vectors of floats: their *, + and - are each lane's own IEEE operation, and this file is
// built without contraction into fused multiply-adds, so every width gives the scalar bits.
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));

// Butterflies j .. j + lanes - 1 of one run of a stage, V = float for one at a time.
template <typename V>
[[gnu::always_inline]] inline void butterflies(const float* cosines, const float* sines, float* r0, float* i0,
                                               float* r1, float* i1, std::int32_t j) noexcept
{
    V c, sn, xr, xi, ar, ai;
    std::memcpy(&c, cosines + j, sizeof(V));
    std::memcpy(&sn, sines + j, sizeof(V));
    std::memcpy(&xr, r1 + j, sizeof(V));
    std::memcpy(&xi, i1 + j, sizeof(V));
    std::memcpy(&ar, r0 + j, sizeof(V));
    std::memcpy(&ai, i0 + j, sizeof(V));
    // Twiddle c - i s: the negative exponent.
    const V tr = xr * c + xi * sn;
    const V ti = xi * c - xr * sn;
    const V outR1 = ar - tr;
    const V outI1 = ai - ti;
    const V outR0 = ar + tr;
    const V outI0 = ai + ti;
    std::memcpy(r1 + j, &outR1, sizeof(V));
    std::memcpy(i1 + j, &outI1, sizeof(V));
    std::memcpy(r0 + j, &outR0, sizeof(V));
    std::memcpy(i0 + j, &outI0, sizeof(V));
}

// The stages of half span `half` up to (not including) `end`, V lanes at a time.
template <typename V>
[[gnu::always_inline]] inline void stages(float* re, float* im, std::int32_t n, std::int32_t half, std::int32_t end,
                                          const float* stageCos, const float* stageSin) noexcept
{
    constexpr std::int32_t lanes = sizeof(V) / sizeof(float);
    // Stepping the half span keeps every value at or below N: doubling a span of 2^30 (the
    // largest plan) would overflow the i32.
    for (; half < end; half <<= 1)
    {
        const float* cosines = stageCos + (half - 1);
        const float* sines = stageSin + (half - 1);
        for (std::int32_t s = 0; s < n; s += 2 * half)
        {
            float* r0 = re + s;
            float* i0 = im + s;
            std::int32_t j = 0;
            for (; j + lanes <= half; j += lanes)
                butterflies<V>(cosines, sines, r0, i0, r0 + half, i0 + half, j);
            for (; j < half; ++j)
                butterflies<float>(cosines, sines, r0, i0, r0 + half, i0 + half, j);
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define TORVALUNE_FFT_AVX 1
__attribute__((target("avx"))) void stagesAvx(float* re, float* im, std::int32_t n, std::int32_t half,
                                             const float* stageCos, const float* stageSin) noexcept
{
    stages<Lanes8>(re, im, n, half, n, stageCos, stageSin);
}

bool hasAvx() noexcept
{
    static const bool available = __builtin_cpu_supports("avx");
    return available;
}
#endif

#if defined(__SSE2__)
// The first two stages over eight points held in v0, v1 (real) and w0, w1 (imaginary): the `Low`
// shuffle gathers each pair's first point, `High` its second, with the pair's twiddle c - i s in
// its lane. `interleaved`: the pairs are neighbours (stage 1), else two apart (stage 2); the
// results go back to their places.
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

// Stages 1 and 2 (half spans 1 and 2) for N >= 8, four butterflies at a time.
void firstStages(float* re, float* im, std::int32_t n, const float* stageCos, const float* stageSin) noexcept
{
    const __m128 c1 = _mm_set1_ps(stageCos[0]);
    const __m128 s1 = _mm_set1_ps(stageSin[0]);
    const __m128 c2 = _mm_setr_ps(stageCos[1], stageCos[2], stageCos[1], stageCos[2]);
    const __m128 s2 = _mm_setr_ps(stageSin[1], stageSin[2], stageSin[1], stageSin[2]);
    for (std::int32_t s = 0; s < n; s += 8)
    {
        __m128 v0 = _mm_loadu_ps(re + s);
        __m128 v1 = _mm_loadu_ps(re + s + 4);
        __m128 w0 = _mm_loadu_ps(im + s);
        __m128 w1 = _mm_loadu_ps(im + s + 4);
        stageButterflies<_MM_SHUFFLE(2, 0, 2, 0), _MM_SHUFFLE(3, 1, 3, 1)>(c1, s1, v0, v1, w0, w1, true);
        stageButterflies<_MM_SHUFFLE(1, 0, 1, 0), _MM_SHUFFLE(3, 2, 3, 2)>(c2, s2, v0, v1, w0, w1, false);
        _mm_storeu_ps(re + s, v0);
        _mm_storeu_ps(re + s + 4, v1);
        _mm_storeu_ps(im + s, w0);
        _mm_storeu_ps(im + s + 4, w1);
    }
}
#endif

} // namespace

void FftPlan::forward(float* re, float* im) const noexcept
{
    const std::int32_t n = size;
    const std::int32_t* swaps = reversalSwaps.data();
    for (std::size_t k = 0; k < reversalSwaps.size(); k += 2)
    {
        const std::int32_t i = swaps[k];
        const std::int32_t j = swaps[k + 1];
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
    }

    std::int32_t half = 1;
#if defined(__SSE2__)
    if (n >= 8)
    {
        firstStages(re, im, n, stageCos.data(), stageSin.data());
        half = 4;
    }
#endif
#if defined(TORVALUNE_FFT_AVX)
    // The 4-point stage four at a time, the wider ones eight at a time where the processor can.
    if (half == 4 && n >= 16 && hasAvx())
    {
        stages<Lanes4>(re, im, n, half, 8, stageCos.data(), stageSin.data());
        stagesAvx(re, im, n, 8, stageCos.data(), stageSin.data());
        return;
    }
#endif
    stages<Lanes4>(re, im, n, half, n, stageCos.data(), stageSin.data());
}

} // namespace torvalune
