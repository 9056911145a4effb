#include "engine/voice/units/UnitKernels.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define TORVALUNE_GRAIN_X86 1
#endif

// This file is compiled with -ffp-contract=off: a multiply followed by an add must stay two
// roundings on every path, as in the scalar loop.

namespace torvalune {

namespace {

// As sin^2(pi phase) = cos^2(pi y) with y = phase - 0.5, from a Taylor polynomial of cos(pi y)
// (|y| <= 0.5).
float hannWindow(float phase) noexcept
{
    const float y = phase - 0.5f;
    const float u = 9.8696044f * y * y; // (pi y)^2
    const float c = 1.0f + u * (-0.5f + u * (1.0f / 24.0f + u * (-1.0f / 720.0f + u * (1.0f / 40320.0f - u * (1.0f / 3628800.0f)))));
    return c * c;
}

void addGrainRunScalar(float* __restrict sums, const float* __restrict phases, const double* __restrict positions,
                       const float* __restrict x, std::int32_t from, std::int32_t n, float gain) noexcept
{
    for (std::int32_t i = from; i < n; ++i)
    {
        const auto j = static_cast<std::int64_t>(positions[i]);
        const auto frac = static_cast<float>(positions[i] - static_cast<double>(j));
        const float read = x[j] + (x[j + 1] - x[j]) * frac;
        sums[i] += hannWindow(phases[i]) * read * gain;
    }
}

void addNoiseRunScalar(float* __restrict out, const float* __restrict levels, const double* __restrict positions,
                       const float* __restrict x, double top, std::int32_t from, std::int32_t n, float norm) noexcept
{
    for (std::int32_t i = from; i < n; ++i)
    {
        const double position = std::clamp(positions[i], 0.0, top);
        const auto j = static_cast<std::int64_t>(position);
        const auto frac = static_cast<float>(position - static_cast<double>(j));
        const float read = x[j] + (x[j + 1] - x[j]) * frac;
        out[i] += read * levels[i] * norm;
    }
}


constexpr std::int32_t kChainBlock = 64;

struct ChainRamps
{
    float mix, voiceGain, level;
};

// One sample of the four filters; x is the tone stage's output.
[[gnu::always_inline]] inline float chainFilters(float sum, float& ts, float& l1, float& l2,
                                                 const VoiceChainCoefficients& c) noexcept
{
    ts += (sum - ts) * c.toneLowpass;
    const float x = ts + (sum - ts) * c.tone;
    l1 += (x - l1) * c.lowpass1;
    l2 += (l1 - l2) * c.lowpass2;
    return x;
}

// One output sample from the filters' x and l2 and the ramps after their step.
template <bool withBreath>
[[gnu::always_inline]] inline float chainOutput(float x, float l2, float mix, float voiceGain, float level,
                                                float breath, const VoiceChainCoefficients& c) noexcept
{
    float y = x + (l2 - x) * mix;
    if constexpr (withBreath)
        y += c.breathScale * breath;
    return y * level * c.outputFactor * voiceGain;
}

template <bool withBreath>
void runVoiceChainScalar(float* __restrict out, const float* __restrict sums, const float* __restrict breath,
                         const float* __restrict tract, std::int32_t n, VoiceChainState& state,
                         const VoiceChainCoefficients& c) noexcept
{
    float ts = state.ts, l1 = state.l1, l2 = state.l2;
    float mix = state.mix, voiceGain = state.voiceGain, level = state.level;
    for (std::int32_t i = 0; i < n; ++i)
    {
        mix += c.mixStep;
        voiceGain += c.gainStep;
        level += c.levelStep;
        const float x = chainFilters(sums[i], ts, l1, l2, c);
        out[i] += chainOutput<withBreath>(x, l2, mix, voiceGain, level, withBreath ? breath[i] : 0.0f, c) + tract[i];
    }
    state = {ts, l1, l2, mix, voiceGain, level};
}

#if TORVALUNE_GRAIN_X86

// The window of four phases, as hannWindow computes each.
[[gnu::always_inline]] inline __m128 windowSse2(__m128 phase) noexcept
{
    const __m128 y = _mm_sub_ps(phase, _mm_set1_ps(0.5f));
    const __m128 u = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(9.8696044f), y), y);
    __m128 c = _mm_sub_ps(_mm_set1_ps(1.0f / 40320.0f), _mm_mul_ps(u, _mm_set1_ps(1.0f / 3628800.0f)));
    c = _mm_add_ps(_mm_set1_ps(-1.0f / 720.0f), _mm_mul_ps(u, c));
    c = _mm_add_ps(_mm_set1_ps(1.0f / 24.0f), _mm_mul_ps(u, c));
    c = _mm_add_ps(_mm_set1_ps(-0.5f), _mm_mul_ps(u, c));
    c = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(u, c));
    return _mm_mul_ps(c, c);
}

// x[k] and x[k + 1] in one 8-byte load. The whole parts k are never negative, so they are taken
// unsigned: an index moved out of a vector then needs no sign extension.
[[gnu::always_inline]] inline __m128d readPair(const float* x, std::int32_t k) noexcept
{
    return _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + static_cast<std::uint32_t>(k))));
}

// The reads at four positions, given their whole parts j and fractions.
[[gnu::always_inline]] inline __m128 readsSse2(const float* x, const std::int32_t* j, __m128 frac) noexcept
{
    const auto pair = [x](std::int32_t k) noexcept { return readPair(x, k); };
    const __m128 low = _mm_castpd_ps(_mm_unpacklo_pd(pair(j[0]), pair(j[1])));
    const __m128 high = _mm_castpd_ps(_mm_unpacklo_pd(pair(j[2]), pair(j[3])));
    const __m128 a = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 b = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), frac));
}

// The whole parts and fractions of four positions.
[[gnu::always_inline]] inline __m128 splitSse2(__m128d p0, __m128d p1, std::int32_t* j) noexcept
{
    const __m128i j0 = _mm_cvttpd_epi32(p0);
    const __m128i j1 = _mm_cvttpd_epi32(p1);
    const __m128 f0 = _mm_cvtpd_ps(_mm_sub_pd(p0, _mm_cvtepi32_pd(j0)));
    const __m128 f1 = _mm_cvtpd_ps(_mm_sub_pd(p1, _mm_cvtepi32_pd(j1)));
    _mm_store_si128(reinterpret_cast<__m128i*>(j), _mm_unpacklo_epi64(j0, j1));
    return _mm_movelh_ps(f0, f1);
}

void addGrainRunSse2(float* __restrict sums, const float* __restrict phases, const double* __restrict positions,
                     const float* __restrict x, std::int32_t n, float gain) noexcept
{
    const __m128 g = _mm_set1_ps(gain);
    alignas(16) std::int32_t j[4];
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 read = readsSse2(x, j, splitSse2(_mm_loadu_pd(positions + i), _mm_loadu_pd(positions + i + 2), j));
        const __m128 term = _mm_mul_ps(_mm_mul_ps(windowSse2(_mm_loadu_ps(phases + i)), read), g);
        _mm_storeu_ps(sums + i, _mm_add_ps(_mm_loadu_ps(sums + i), term));
    }
    addGrainRunScalar(sums, phases, positions, x, i, n, gain);
}

// The whole parts and fractions of four positions.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m128 splitAvx2(__m256d p, std::int32_t* j) noexcept
{
    const __m128i whole = _mm256_cvttpd_epi32(p);
    _mm_store_si128(reinterpret_cast<__m128i*>(j), whole);
    return _mm256_cvtpd_ps(_mm256_sub_pd(p, _mm256_cvtepi32_pd(whole)));
}

// The reads at eight positions, as readsSse2 computes each: the pairs of positions 0, 1 and 4, 5
// (2, 3 and 6, 7) share a vector, whose halves split into x[j] and x[j + 1] with one shuffle each.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256 readsAvx2(const float* x, const std::int32_t* j,
                                                                               __m256 frac) noexcept
{
    const auto pair = [x](std::int32_t k) noexcept { return readPair(x, k); };
    const __m128d p01 = _mm_unpacklo_pd(pair(j[0]), pair(j[1])), p23 = _mm_unpacklo_pd(pair(j[2]), pair(j[3]));
    const __m128d p45 = _mm_unpacklo_pd(pair(j[4]), pair(j[5])), p67 = _mm_unpacklo_pd(pair(j[6]), pair(j[7]));
    const __m256 low = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(p01), p45, 1));
    const __m256 high = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(p23), p67, 1));
    const __m256 a = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 b = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), frac));
}

// The reads at the eight positions from p on.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256 readsAtAvx2(const float* x, const double* p) noexcept
{
    alignas(32) std::int32_t j[8];
    const __m128 f0 = splitAvx2(_mm256_loadu_pd(p), j);
    const __m128 f1 = splitAvx2(_mm256_loadu_pd(p + 4), j + 4);
    return readsAvx2(x, j, _mm256_set_m128(f1, f0));
}

__attribute__((target("avx2"))) void addGrainRunAvx2(float* __restrict sums, const float* __restrict phases,
                                                     const double* __restrict positions, const float* __restrict x,
                                                     std::int32_t n, float gain) noexcept
{
    const __m256 half = _mm256_set1_ps(0.5f), piSquared = _mm256_set1_ps(9.8696044f), one = _mm256_set1_ps(1.0f);
    const __m256 k2 = _mm256_set1_ps(-0.5f), k4 = _mm256_set1_ps(1.0f / 24.0f), k6 = _mm256_set1_ps(-1.0f / 720.0f);
    const __m256 k8 = _mm256_set1_ps(1.0f / 40320.0f), k10 = _mm256_set1_ps(1.0f / 3628800.0f);
    const __m256 g = _mm256_set1_ps(gain);
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 read = readsAtAvx2(x, positions + i);

        const __m256 y = _mm256_sub_ps(_mm256_loadu_ps(phases + i), half);
        const __m256 u = _mm256_mul_ps(_mm256_mul_ps(piSquared, y), y);
        __m256 c = _mm256_sub_ps(k8, _mm256_mul_ps(u, k10));
        c = _mm256_add_ps(k6, _mm256_mul_ps(u, c));
        c = _mm256_add_ps(k4, _mm256_mul_ps(u, c));
        c = _mm256_add_ps(k2, _mm256_mul_ps(u, c));
        c = _mm256_add_ps(one, _mm256_mul_ps(u, c));
        const __m256 term = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(c, c), read), g);
        _mm256_storeu_ps(sums + i, _mm256_add_ps(_mm256_loadu_ps(sums + i), term));
    }
    // The tail runs in legacy SSE: the upper halves are cleared first, as a return would.
    _mm256_zeroupper();
    if (i < n)
        addGrainRunSse2(sums + i, phases + i, positions + i, x, n - i, gain);
}

// The positions never are NaN or -0, so max then min is the scalar clamp.
void addNoiseRunSse2(float* __restrict out, const float* __restrict levels, const double* __restrict positions,
                     const float* __restrict x, double top, std::int32_t n, float norm) noexcept
{
    const __m128d zero = _mm_setzero_pd(), high = _mm_set1_pd(top);
    const __m128 g = _mm_set1_ps(norm);
    alignas(16) std::int32_t j[4];
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128d p0 = _mm_min_pd(_mm_max_pd(_mm_loadu_pd(positions + i), zero), high);
        const __m128d p1 = _mm_min_pd(_mm_max_pd(_mm_loadu_pd(positions + i + 2), zero), high);
        const __m128 read = readsSse2(x, j, splitSse2(p0, p1, j));
        const __m128 term = _mm_mul_ps(_mm_mul_ps(read, _mm_loadu_ps(levels + i)), g);
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), term));
    }
    addNoiseRunScalar(out, levels, positions, x, top, i, n, norm);
}

__attribute__((target("avx2"))) void addNoiseRunAvx2(float* __restrict out, const float* __restrict levels,
                                                     const double* __restrict positions, const float* __restrict x,
                                                     double top, std::int32_t n, float norm) noexcept
{
    const __m256d zero = _mm256_setzero_pd(), high = _mm256_set1_pd(top);
    const __m256 g = _mm256_set1_ps(norm);
    alignas(32) std::int32_t j[8];
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256d p0 = _mm256_min_pd(_mm256_max_pd(_mm256_loadu_pd(positions + i), zero), high);
        const __m256d p1 = _mm256_min_pd(_mm256_max_pd(_mm256_loadu_pd(positions + i + 4), zero), high);
        const __m128 f0 = splitAvx2(p0, j);
        const __m128 f1 = splitAvx2(p1, j + 4);
        const __m256 read = readsAvx2(x, j, _mm256_set_m128(f1, f0));
        const __m256 term = _mm256_mul_ps(_mm256_mul_ps(read, _mm256_loadu_ps(levels + i)), g);
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), term));
    }
    // The tail runs in legacy SSE: the upper halves are cleared first, as a return would.
    _mm256_zeroupper();
    if (i < n)
        addNoiseRunSse2(out + i, levels + i, positions + i, x, top, n - i, norm);
}


// One step of the filters as a pipeline: lane 0 runs the tone low-pass on sample t, lane 1 the
// tone mix on t - 1, lane 2 the first low-pass on t - 2 and lane 3 the second on t - 3, each lane
// taking its input from the lane before as it stood one step earlier; pair holds the sums of
// t - 1 and t in its low lanes.
[[gnu::always_inline]] inline __m128 chainStepSse2(__m128 s, __m128 pair, __m128 coefficients) noexcept
{
    const __m128 a = _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 2, 0, 0));
    const __m128 b = _mm_shuffle_ps(pair, s, _MM_SHUFFLE(2, 1, 0, 1));
    return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), coefficients));
}

// Row t of trace holds step t's lanes, for t up to n + 2: x of sample i is trace[4 (i + 1) + 1]
// and l2 of sample i is trace[4 (i + 3) + 3]. While the pipeline fills, the lanes that have no
// sample yet step with a coefficient of 0, which keeps their state: a state is never -0 (it
// starts at +0 and a sum is -0 only when both terms are), so state + (+-0) is the state. While it
// drains, the lanes past the last sample run on sums of 0 and are not read. n is at least 4.
[[gnu::always_inline]] inline void runChainPipeline(float* __restrict trace, const float* __restrict sums, std::int32_t n,
                          VoiceChainState& state, const VoiceChainCoefficients& c) noexcept
{
    const __m128 coefficients = _mm_setr_ps(c.toneLowpass, c.tone, c.lowpass1, c.lowpass2);
    const __m128 firstTwo = _mm_setr_ps(c.toneLowpass, c.tone, 0.0f, 0.0f);
    const __m128 firstThree = _mm_setr_ps(c.toneLowpass, c.tone, c.lowpass1, 0.0f);
    __m128 s = _mm_setr_ps(state.ts, 0.0f, state.l1, state.l2);
    s = chainStepSse2(s, _mm_unpacklo_ps(_mm_setzero_ps(), _mm_load_ss(sums)), firstTwo);
    _mm_store_ps(trace, s);
    s = chainStepSse2(s, _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(sums)), firstTwo);
    _mm_store_ps(trace + 4, s);
    s = chainStepSse2(s, _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(sums + 1)), firstThree);
    _mm_store_ps(trace + 8, s);
#pragma GCC unroll 4
    for (std::int32_t t = 3; t < n; ++t)
    {
        s = chainStepSse2(s, _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(sums + t - 1)),
                          coefficients);
        _mm_store_ps(trace + 4 * t, s);
    }
    const __m128 drain = _mm_load_ss(sums + n - 1);
    for (std::int32_t t = n; t < n + 3; ++t)
    {
        s = chainStepSse2(s, drain, coefficients);
        _mm_store_ps(trace + 4 * t, s);
    }
    state.ts = trace[4 * (n - 1)];
    state.l1 = trace[4 * (n + 1) + 2];
    state.l2 = trace[4 * (n + 2) + 3];
}

// Inlined into an SSE2 and an AVX2 function: the latter's three-operand forms save the copies.
template <bool withBreath>
[[gnu::always_inline]] inline void runVoiceChainVector(float* __restrict out, const float* __restrict sums,
                                                      const float* __restrict breath, const float* __restrict tract,
                                                      std::int32_t n, VoiceChainState& state,
                                                      const VoiceChainCoefficients& c) noexcept
{
    if (n < 4)
        return runVoiceChainScalar<withBreath>(out, sums, breath, tract, n, state, c);
    alignas(16) float trace[4 * (kChainBlock + 3)];
    runChainPipeline(trace, sums, n, state, c);

    // The ramps side by side in r, (mix, voice gain, level), stepped once a sample.
    __m128 r = _mm_setr_ps(state.mix, state.voiceGain, state.level, 0.0f);
    const __m128 steps = _mm_setr_ps(c.mixStep, c.gainStep, c.levelStep, 0.0f);
    const __m128 breathScale = _mm_set1_ps(c.breathScale), outputFactor = _mm_set1_ps(c.outputFactor);
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const float* rows = trace + 4 * (i + 1);
        const __m128 t1 = _mm_load_ps(rows), t2 = _mm_load_ps(rows + 4), t3 = _mm_load_ps(rows + 8);
        const __m128 t4 = _mm_load_ps(rows + 12), t5 = _mm_load_ps(rows + 16), t6 = _mm_load_ps(rows + 20);
        const __m128 x = _mm_movehl_ps(_mm_unpacklo_ps(t3, t4), _mm_unpacklo_ps(t1, t2));
        const __m128 l2 = _mm_movehl_ps(_mm_unpackhi_ps(t5, t6), _mm_unpackhi_ps(t3, t4));
        const __m128 q0 = _mm_add_ps(r, steps), q1 = _mm_add_ps(q0, steps), q2 = _mm_add_ps(q1, steps);
        const __m128 q3 = _mm_add_ps(q2, steps);
        r = q3;
        const __m128 low01 = _mm_unpacklo_ps(q0, q1), low23 = _mm_unpacklo_ps(q2, q3);
        const __m128 mix = _mm_movelh_ps(low01, low23);
        const __m128 voiceGain = _mm_movehl_ps(low23, low01);
        const __m128 level = _mm_movelh_ps(_mm_unpackhi_ps(q0, q1), _mm_unpackhi_ps(q2, q3));
        __m128 y = _mm_add_ps(x, _mm_mul_ps(_mm_sub_ps(l2, x), mix));
        if constexpr (withBreath)
            y = _mm_add_ps(y, _mm_mul_ps(breathScale, _mm_loadu_ps(breath + i)));
        const __m128 o = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(y, level), outputFactor), voiceGain);
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), _mm_add_ps(o, _mm_loadu_ps(tract + i))));
    }
    alignas(16) float q[4];
    for (; i < n; ++i)
    {
        r = _mm_add_ps(r, steps);
        _mm_store_ps(q, r);
        out[i] += chainOutput<withBreath>(trace[4 * (i + 1) + 1], trace[4 * (i + 3) + 3], q[0], q[1], q[2],
                                          withBreath ? breath[i] : 0.0f, c)
                  + tract[i];
    }
    _mm_store_ps(q, r);
    state.mix = q[0];
    state.voiceGain = q[1];
    state.level = q[2];
}
template <bool withBreath>
void runVoiceChainSse2(float* out, const float* sums, const float* breath, const float* tract, std::int32_t n,
                       VoiceChainState& state, const VoiceChainCoefficients& c) noexcept
{
    runVoiceChainVector<withBreath>(out, sums, breath, tract, n, state, c);
}

template <bool withBreath>
__attribute__((target("avx2"))) void runVoiceChainAvx2(float* out, const float* sums, const float* breath,
                                                       const float* tract, std::int32_t n, VoiceChainState& state,
                                                       const VoiceChainCoefficients& c) noexcept
{
    runVoiceChainVector<withBreath>(out, sums, breath, tract, n, state, c);
}

#endif

void runGrainChainsScalar(GrainChains& c, std::int32_t lanes, std::int32_t n) noexcept
{
    for (std::int32_t g = 0; g < lanes; ++g)
    {
        float phase = c.startPhase[g];
        double position = c.startPosition[g];
        const float phaseStep = c.phaseStep[g];
        const double rate = c.rate[g];
        float* phases = c.phases[g];
        double* positions = c.positions[g];
#pragma GCC unroll 4
        for (std::int32_t i = 0; i <= n; ++i)
        {
            phases[i] = phase;
            positions[i] = position;
            position += rate;
            phase += phaseStep;
        }
    }
}

#if TORVALUNE_GRAIN_X86

// Both lanes side by side, four samples a step: the phases in the low half of a vector, the
// positions in one, each transposed into the two rows. Inlined into an SSE2 and an AVX2
// function: the latter's three-operand forms save the copies.
[[gnu::always_inline]] inline void runGrainChainPair(GrainChains& c, std::int32_t n) noexcept
{
    __m128 phase = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(c.startPhase));
    const __m128 phaseStep = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(c.phaseStep));
    __m128d position = _mm_load_pd(c.startPosition);
    const __m128d rate = _mm_load_pd(c.rate);
    for (std::int32_t i = 0; i <= n; i += 4)
    {
        const __m128 p0 = phase;
        const __m128 p1 = _mm_add_ps(p0, phaseStep);
        const __m128 p2 = _mm_add_ps(p1, phaseStep);
        const __m128 p3 = _mm_add_ps(p2, phaseStep);
        phase = _mm_add_ps(p3, phaseStep);
        const __m128 low = _mm_unpacklo_ps(p0, p1), high = _mm_unpacklo_ps(p2, p3); // (a0 a1 b0 b1), (a2 a3 b2 b3)
        _mm_store_ps(c.phases[0] + i, _mm_movelh_ps(low, high));
        _mm_store_ps(c.phases[1] + i, _mm_movehl_ps(high, low));
        for (std::int32_t k = 0; k < 4; k += 2)
        {
            const __m128d q1 = _mm_add_pd(position, rate);
            _mm_store_pd(c.positions[0] + i + k, _mm_unpacklo_pd(position, q1));
            _mm_store_pd(c.positions[1] + i + k, _mm_unpackhi_pd(position, q1));
            position = _mm_add_pd(q1, rate);
        }
    }
}

void runGrainChainsSse2(GrainChains& c, std::int32_t n) noexcept
{
    runGrainChainPair(c, n);
}

__attribute__((target("avx2"))) void runGrainChainsAvx2(GrainChains& c, std::int32_t n) noexcept
{
    runGrainChainPair(c, n);
}

#endif

} // namespace

// Audio thread.
void runGrainChainsOn(StageKernelPath path, GrainChains& c, std::int32_t lanes, std::int32_t n) noexcept
{
#if TORVALUNE_GRAIN_X86
    if (lanes < GrainChains::kLanes)
        return runGrainChainsScalar(c, lanes, n);
    if (path == StageKernelPath::Avx2)
        return runGrainChainsAvx2(c, n);
    if (path == StageKernelPath::Sse2)
        return runGrainChainsSse2(c, n);
#endif
    runGrainChainsScalar(c, lanes, n);
}

// Audio thread.
void addGrainRunOn(StageKernelPath path, float* sums, const float* phases, const double* positions, const float* x,
                   std::int32_t n, float gain) noexcept
{
#if TORVALUNE_GRAIN_X86
    if (path == StageKernelPath::Avx2)
        return addGrainRunAvx2(sums, phases, positions, x, n, gain);
    if (path == StageKernelPath::Sse2)
        return addGrainRunSse2(sums, phases, positions, x, n, gain);
#endif
    addGrainRunScalar(sums, phases, positions, x, 0, n, gain);
}

// Audio thread.
void addNoiseRunOn(StageKernelPath path, float* out, const float* levels, const double* positions, const float* x,
                   double top, std::int32_t n, float norm) noexcept
{
#if TORVALUNE_GRAIN_X86
    if (path == StageKernelPath::Avx2)
        return addNoiseRunAvx2(out, levels, positions, x, top, n, norm);
    if (path == StageKernelPath::Sse2)
        return addNoiseRunSse2(out, levels, positions, x, top, n, norm);
#endif
    addNoiseRunScalar(out, levels, positions, x, top, 0, n, norm);
}

// Audio thread.
void runVoiceChainOn(StageKernelPath path, float* out, const float* sums, const float* breath, const float* tract,
                     std::int32_t n, VoiceChainState& state, const VoiceChainCoefficients& c) noexcept
{
    n = std::min(n, kChainBlock);
#if TORVALUNE_GRAIN_X86
    if (path == StageKernelPath::Avx2)
        return breath != nullptr ? runVoiceChainAvx2<true>(out, sums, breath, tract, n, state, c)
                                 : runVoiceChainAvx2<false>(out, sums, breath, tract, n, state, c);
    if (path == StageKernelPath::Sse2)
        return breath != nullptr ? runVoiceChainSse2<true>(out, sums, breath, tract, n, state, c)
                                 : runVoiceChainSse2<false>(out, sums, breath, tract, n, state, c);
#endif
    if (breath != nullptr)
        runVoiceChainScalar<true>(out, sums, breath, tract, n, state, c);
    else
        runVoiceChainScalar<false>(out, sums, breath, tract, n, state, c);
}

namespace {

template <bool enveloped>
void addEnvelopedRunScalar(float* __restrict target, const float* __restrict envelopes,
                           const double* __restrict positions, const float* __restrict x, std::int32_t from,
                           std::int32_t n, float gain) noexcept
{
    for (std::int32_t i = from; i < n; ++i)
    {
        const auto j = static_cast<std::int64_t>(positions[i]);
        const auto frac = static_cast<float>(positions[i] - static_cast<double>(j));
        const float read = x[j] + (x[j + 1] - x[j]) * frac;
        target[i] += enveloped ? read * gain * envelopes[i] : read * gain;
    }
}

#if TORVALUNE_GRAIN_X86

template <bool enveloped>
void addEnvelopedRunSse2(float* __restrict target, const float* __restrict envelopes,
                         const double* __restrict positions, const float* __restrict x, std::int32_t n,
                         float gain) noexcept
{
    const __m128 g = _mm_set1_ps(gain);
    alignas(16) std::int32_t j[4];
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 read = readsSse2(x, j, splitSse2(_mm_loadu_pd(positions + i), _mm_loadu_pd(positions + i + 2), j));
        __m128 term = _mm_mul_ps(read, g);
        if constexpr (enveloped)
            term = _mm_mul_ps(term, _mm_loadu_ps(envelopes + i));
        _mm_storeu_ps(target + i, _mm_add_ps(_mm_loadu_ps(target + i), term));
    }
    addEnvelopedRunScalar<enveloped>(target, envelopes, positions, x, i, n, gain);
}

template <bool enveloped>
__attribute__((target("avx2"))) void addEnvelopedRunAvx2(float* __restrict target, const float* __restrict envelopes,
                                                         const double* __restrict positions,
                                                         const float* __restrict x, std::int32_t n,
                                                         float gain) noexcept
{
    const __m256 g = _mm256_set1_ps(gain);
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        __m256 term = _mm256_mul_ps(readsAtAvx2(x, positions + i), g);
        if constexpr (enveloped)
            term = _mm256_mul_ps(term, _mm256_loadu_ps(envelopes + i));
        _mm256_storeu_ps(target + i, _mm256_add_ps(_mm256_loadu_ps(target + i), term));
    }
    // The tail runs in legacy SSE: the upper halves are cleared first, as a return would.
    _mm256_zeroupper();
    if (i < n)
        addEnvelopedRunSse2<enveloped>(target + i, enveloped ? envelopes + i : nullptr, positions + i, x, n - i, gain);
}

#endif

} // namespace

// Audio thread.
void addEnvelopedRunOn(StageKernelPath path, float* target, const float* envelopes, const double* positions,
                       const float* x, std::int32_t n, float gain) noexcept
{
#if TORVALUNE_GRAIN_X86
    if (path == StageKernelPath::Avx2)
        return envelopes != nullptr ? addEnvelopedRunAvx2<true>(target, envelopes, positions, x, n, gain)
                                    : addEnvelopedRunAvx2<false>(target, envelopes, positions, x, n, gain);
    if (path == StageKernelPath::Sse2)
        return envelopes != nullptr ? addEnvelopedRunSse2<true>(target, envelopes, positions, x, n, gain)
                                    : addEnvelopedRunSse2<false>(target, envelopes, positions, x, n, gain);
#endif
    if (envelopes != nullptr)
        addEnvelopedRunScalar<true>(target, envelopes, positions, x, 0, n, gain);
    else
        addEnvelopedRunScalar<false>(target, envelopes, positions, x, 0, n, gain);
}

} // namespace torvalune
