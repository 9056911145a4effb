#include "engine/voice/units/GrainKernels.h"

#include "banks/SingerSourceBank.h"

#include <cstddef>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define TORVALUNE_GRAIN_X86 1
#endif

// This file is compiled with -ffp-contract=off: a multiply followed by an add must stay two
// roundings on every path.

namespace torvalune {

namespace {

// The window's polynomial coefficients, shared by both paths so they are the same floats.
constexpr float kPiSquared = 9.8696044f;
constexpr float kC1 = -0.5f;
constexpr float kC2 = 1.0f / 24.0f;
constexpr float kC3 = -1.0f / 720.0f;
constexpr float kC4 = 1.0f / 40320.0f;
constexpr float kC5 = 1.0f / 3628800.0f;

// 0.5 - 0.5 cos(2 pi phase) for phase in [0, 1], as sin^2(pi phase) = cos^2(pi y) with
// y = phase - 0.5, from a Taylor polynomial of cos(pi y) (|y| <= 0.5; error about 2e-7).
float hannWindow(float phase) noexcept
{
    const float y = phase - 0.5f;
    const float u = kPiSquared * y * y; // (pi y)^2
    const float c = 1.0f + u * (kC1 + u * (kC2 + u * (kC3 + u * (kC4 - u * kC5))));
    return c * c;
}

void addGrainScalar(Grain& g, float* sums, std::int32_t from, std::int32_t to) noexcept
{
    const float* const x = g.samples->samples.data();
    const std::size_t size = g.samples->samples.size();
    double position = g.position;
    float phase = g.phase;
    const double rate = g.rate;
    const float phaseStep = g.phaseStep;
    const float gain = g.gain;
    for (std::int32_t i = from; i < to; ++i)
    {
        if (position >= 0.0)
        {
            const auto idx = static_cast<std::size_t>(position);
            if (idx + 1 < size)
            {
                const auto frac = static_cast<float>(position - static_cast<double>(idx));
                const float sample = x[idx] + (x[idx + 1] - x[idx]) * frac;
                sums[i] += hannWindow(phase) * sample * gain;
            }
        }
        position += rate;
        phase += phaseStep;
        if (phase >= 1.0f)
        {
            g.active = false;
            break;
        }
    }
    g.position = position;
    g.phase = phase;
}

#if TORVALUNE_GRAIN_X86

// Up to eight samples at a time: their positions and phases are stepped and stored one by one,
// then whether each reads inside the unit, the window, the interpolation and the sum run across
// the lanes. A position p >= 0 reads inside when trunc(p) + 1 < size, that is p < size - 1.
__attribute__((target("avx2"))) void addGrainAvx2(Grain& g, float* sums, std::int32_t from, std::int32_t to) noexcept
{
    const float* const x = g.samples->samples.data();
    const __m256d last = _mm256_set1_pd(static_cast<double>(g.samples->samples.size()) - 1.0);
    double position = g.position;
    float phase = g.phase;
    const double rate = g.rate;
    const float phaseStep = g.phaseStep;
    const __m256 gain = _mm256_set1_ps(g.gain);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Lanes past a short run keep earlier (finite) values; the mask leaves them out.
    alignas(32) double positions[8] = {};
    alignas(32) float phases[8] = {};
    bool ended = false;
    for (std::int32_t i = from; i < to && !ended;)
    {
        const std::int32_t room = to - i < 8 ? to - i : 8;
        std::int32_t m = 0;
        while (m < room)
        {
            positions[m] = position;
            phases[m] = phase;
            ++m;
            position += rate;
            phase += phaseStep;
            if (phase >= 1.0f)
            {
                ended = true;
                break;
            }
        }
        const __m256d p0 = _mm256_load_pd(positions);
        const __m256d p1 = _mm256_load_pd(positions + 4);
        const __m256d in0 = _mm256_and_pd(_mm256_cmp_pd(p0, _mm256_setzero_pd(), _CMP_GE_OQ),
                                          _mm256_cmp_pd(p0, last, _CMP_LT_OQ));
        const __m256d in1 = _mm256_and_pd(_mm256_cmp_pd(p1, _mm256_setzero_pd(), _CMP_GE_OQ),
                                          _mm256_cmp_pd(p1, last, _CMP_LT_OQ));
        // Lanes 0, 1, 4, 5, 2, 3, 6, 7 after the shuffle; the permute puts them in order.
        const __m256 inside = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(_mm256_castpd_ps(in0), _mm256_castpd_ps(in1), 0x88)), 0xd8));
        const __m256 mask = _mm256_and_ps(inside, _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(m), lane)));
        if (_mm256_testz_ps(mask, mask) == 0)
        {
            const __m128i i0 = _mm256_cvttpd_epi32(p0);
            const __m128i i1 = _mm256_cvttpd_epi32(p1);
            const __m128 f0 = _mm256_cvtpd_ps(_mm256_sub_pd(p0, _mm256_cvtepi32_pd(i0)));
            const __m128 f1 = _mm256_cvtpd_ps(_mm256_sub_pd(p1, _mm256_cvtepi32_pd(i1)));
            const __m256i idx = _mm256_set_m128i(i1, i0);
            const __m256 frac = _mm256_set_m128(f1, f0);
            const __m256 a = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), x, idx, mask, 4);
            const __m256 b = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), x + 1, idx, mask, 4);
            const __m256 sample = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), frac));

            const __m256 y = _mm256_sub_ps(_mm256_load_ps(phases), _mm256_set1_ps(0.5f));
            const __m256 u = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(kPiSquared), y), y);
            __m256 c = _mm256_sub_ps(_mm256_set1_ps(kC4), _mm256_mul_ps(u, _mm256_set1_ps(kC5)));
            c = _mm256_add_ps(_mm256_set1_ps(kC3), _mm256_mul_ps(u, c));
            c = _mm256_add_ps(_mm256_set1_ps(kC2), _mm256_mul_ps(u, c));
            c = _mm256_add_ps(_mm256_set1_ps(kC1), _mm256_mul_ps(u, c));
            c = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(u, c));
            const __m256 window = _mm256_mul_ps(c, c);

            const __m256 term = _mm256_mul_ps(_mm256_mul_ps(window, sample), gain);
            const __m256i lanes = _mm256_castps_si256(mask);
            const __m256 sum = _mm256_add_ps(_mm256_maskload_ps(sums + i, lanes), term);
            _mm256_maskstore_ps(sums + i, lanes, sum);
        }
        i += m;
    }
    g.position = position;
    g.phase = phase;
    if (ended)
        g.active = false;
}

GrainKernelPath widestPath() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? GrainKernelPath::Avx2 : GrainKernelPath::Scalar;
}

#else

GrainKernelPath widestPath() noexcept
{
    return GrainKernelPath::Scalar;
}

#endif

} // namespace

bool grainKernelPathAvailable(GrainKernelPath path) noexcept
{
    return static_cast<std::int32_t>(path) <= static_cast<std::int32_t>(grainKernelPathInUse());
}

GrainKernelPath grainKernelPathInUse() noexcept
{
    static const GrainKernelPath path = widestPath();
    return path;
}

// Audio thread.
void addGrainOn(GrainKernelPath path, Grain& grain, float* sums, std::int32_t from, std::int32_t to) noexcept
{
    if (!grain.active || grain.samples == nullptr)
        return;
#if TORVALUNE_GRAIN_X86
    if (path == GrainKernelPath::Avx2)
        return addGrainAvx2(grain, sums, from, to);
#endif
    (void)path;
    addGrainScalar(grain, sums, from, to);
}

} // namespace torvalune
