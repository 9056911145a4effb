/*
 * Adds gained, ramped or summed sample blocks into buffers, drains ring runs and runs banks of
 * one-pole low-pass filters, in scalar, SSE2 and AVX2 form. The functions ending in On receive the
 * path from their caller and choose the form; stageKernelPathInUse supplies the widest one, probed
 * once. Vector loops take whole vectors and hand the samples left over to a further loop that
 * makes the same roundings in the same order. Filter state lives in the caller's arrays, so
 * successive blocks of a voice must be run in order.
 */
#include "engine/stage/StageKernels.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
// Elsewhere the macro stays undefined, the #if tests below read it as 0, and every path value ends
// in the scalar loops.
#define TORVALUNE_STAGE_X86 1
#endif

// This file is compiled with -ffp-contract=off: a multiply followed by an add must stay two
// roundings on every path, as in the scalar loops.

namespace torvalune {

namespace {

// The pattern the vector versions must reproduce: one product, then one sum, per sample. out and x
// must not overlap, as __restrict promises the compiler; n of zero or less writes nothing.
void addScaledScalar(float* __restrict out, const float* __restrict x, std::int32_t n, float g) noexcept
{
    for (std::int32_t i = 0; i < n; ++i)
        out[i] += g * x[i];
}

// The gain comes from the sample's index instead of being accumulated, so a ramp can be entered at
// any sample without drift. With g = 0.5, dg = 0.25 and offset = 2, sample 0 gets 1.0 and sample 1
// gets 1.25. offset continues a ramp begun in an earlier call, while from lets a vector loop leave
// its tail here with the arrays unshifted.
void addRampedScalar(float* __restrict out, const float* __restrict x, std::int32_t n, float g, float dg,
                     std::int32_t offset, std::int32_t from = 0) noexcept
{
    for (std::int32_t i = from; i < n; ++i)
        out[i] += (g + static_cast<float>(i + offset) * dg) * x[i];
}

void rampAndSumScalar(float* __restrict x, float* __restrict sum, std::int32_t from, std::int32_t n, float g,
                      float dg) noexcept
{
    for (std::int32_t i = from; i < n; ++i)
    {
        // Scales x in place and adds that same rounded value to sum, so x afterwards holds exactly
        // what went into the mix.
        const float v = x[i] * (g + static_cast<float>(i) * dg);
        x[i] = v;
        sum[i] += v;
    }
}

// Gathers a sample's terms in one running value, in the order of c. Float addition depends on
// order, so the vector versions add in this order too. A count of 0 leaves out as it was.
void addScaledSumScalar(float* out, const float* const* x, const float* g, std::int32_t count, std::int32_t from,
                        std::int32_t n) noexcept
{
    for (std::int32_t i = from; i < n; ++i)
    {
        float v = out[i];
        for (std::int32_t c = 0; c < count; ++c)
            v += g[c] * x[c][i];
        out[i] = v;
    }
}

// A write of several terms: two to four unrolled, any other count looped.
template <class Adds>
inline void addTerms(float* out, const float* const* x, const float* g, std::int32_t terms, std::int32_t n) noexcept
{
    // A fixed count reaches the add as a template argument, which gives its inner loop a constant
    // length. Any count passed on must stay within SteadyWrite::kMaxTerms, the size of the gain
    // arrays in the vector versions.
    switch (terms)
    {
    case 2:
        return Adds::template sum<2>(out, x, g, terms, n);
    case 3:
        return Adds::template sum<3>(out, x, g, terms, n);
    case 4:
        return Adds::template sum<4>(out, x, g, terms, n);
    default:
        return Adds::template sum<0>(out, x, g, terms, n);
    }
}

// A steady block's writes, each in one run or two split where the ring wraps; Adds holds the
// path's single-term and several-term adds (sum<Terms> for Terms terms, sum<0> for any count).
template <class Adds>
inline void addSteadyWritesWith(float* const* rings, std::int32_t origin, std::int32_t mask,
                                const SteadyWrite* writes, std::int32_t count, const float* const* filtered,
                                std::int32_t n) noexcept
{
    // The masking below works as a wrap only if the ring size is a power of two, so mask must be
    // one less than that. n must not exceed the size, or two samples of a write would share a
    // slot.
    const std::int32_t size = mask + 1;
    for (std::int32_t w = 0; w < count; ++w)
    {
        const SteadyWrite& write = writes[w];
        float* const ring = rings[write.ring];
        // With mask = 1023, origin = 900 and delay = 60, start is 960. A block of 128 then puts
        // first = 64 samples at 960 to 1023 and the other 64 at slots 0 to 63. An origin plus
        // delay of 1100 would wrap to 76.
        const std::int32_t start = (origin + write.delay) & mask;
        const std::int32_t first = std::min(n, size - start);
        if (write.terms == 1)
        {
            const float* const x = filtered[write.chain[0]];
            Adds::one(ring + start, x, first, write.gain[0]);
            if (first < n)
                Adds::one(ring, x + first, n - first, write.gain[0]);
            continue;
        }
        // The clamp keeps the term count within x and the gain arrays. A count of 0 passes through
        // and adds nothing.
        const std::int32_t terms = std::clamp<std::int32_t>(write.terms, 0, SteadyWrite::kMaxTerms);
        const float* x[SteadyWrite::kMaxTerms];
        // Looks up all kMaxTerms rows whatever the term count, so the chain entries a write does
        // not use must still be valid indices into filtered.
        for (std::size_t t = 0; t < static_cast<std::size_t>(SteadyWrite::kMaxTerms); ++t)
            x[t] = filtered[write.chain[t]];
        addTerms<Adds>(ring + start, x, write.gain.data(), terms, first);
        if (first < n)
        {
            // The second run starts at slot 0 of the ring, but its input continues after the first
            // samples already written, so each row pointer moves on.
            for (const float*& p : x)
                p += first;
            addTerms<Adds>(ring, x, write.gain.data(), terms, n - first);
        }
    }
}

// The scalar choice for addSteadyWritesWith. sum ignores Terms, because its loop takes the length
// from count, which holds the same number.
struct ScalarAdds
{
    static void one(float* out, const float* x, std::int32_t n, float g) noexcept { addScaledScalar(out, x, n, g); }
    template <int Terms>
    static void sum(float* out, const float* const* x, const float* g, std::int32_t count, std::int32_t n) noexcept
    {
        addScaledSumScalar(out, x, g, count, 0, n);
    }
};

// Reads a run and clears it, so the slots start from silence when later writes add to them. A null
// out still clears the ring and discards the samples. With a slot at 0.5, gain 2 and out at 1, add
// gives 2 and overwriting gives 1.
void drainScalar(float* ring, float* out, std::int32_t from, std::int32_t n, float gain, bool add) noexcept
{
    for (std::int32_t i = from; i < n; ++i)
    {
        const float v = ring[i];
        ring[i] = 0.0f;
        if (out != nullptr)
            out[i] = add ? out[i] + gain * v : gain * v;
    }
}

// Each chain is its own filter on the same input, moving z towards x by the fraction k. With k =
// 0.25, z = 0 and a steady input of 1, the outputs are 0.25, then 0.4375. Chains run one after
// another over the block, so no out row may overlap x while later chains still read it.
void lowpassScalar(const float* x, std::int32_t from, std::int32_t n, const float* a, float* state,
                   float* const* out, std::int32_t chains) noexcept
{
    for (std::int32_t c = 0; c < chains; ++c)
    {
        float z = state[c];
        const float k = a[c];
        float* y = out[c];
        for (std::int32_t i = from; i < n; ++i)
        {
            z += (x[i] - z) * k;
            y[i] = z;
        }
        state[c] = z;
    }
}

#if TORVALUNE_STAGE_X86

// SSE2 (the x86-64 floor).

void addScaledSse2(float* __restrict out, const float* __restrict x, std::int32_t n, float g) noexcept
{
    std::int32_t i = 0;
    const __m128 vg = _mm_set1_ps(g);
    // The loads and stores are unaligned because a ring run may start at any sample. With n = 10
    // two turns cover samples 0 to 7 and the loop below takes 8 and 9.
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), _mm_mul_ps(vg, _mm_loadu_ps(x + i))));
    for (; i < n; ++i)
        out[i] += g * x[i];
}

void addRampedSse2(float* __restrict out, const float* __restrict x, std::int32_t n, float g, float dg,
                   std::int32_t offset) noexcept
{
    std::int32_t i = 0;
    const __m128 vg = _mm_set1_ps(g);
    const __m128 vdg = _mm_set1_ps(dg);
    // The lanes hold i + offset as floats and advance by whole fours. Such whole numbers are exact
    // up to 2^24, so each lane's gain equals the one the scalar loop gets by converting the index.
    __m128 index = _mm_setr_ps(static_cast<float>(offset), static_cast<float>(offset + 1),
                               static_cast<float>(offset + 2), static_cast<float>(offset + 3));
    const __m128 four = _mm_set1_ps(4.0f);
    for (; i + 4 <= n; i += 4)
    {
        const __m128 gain = _mm_add_ps(vg, _mm_mul_ps(index, vdg));
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), _mm_mul_ps(gain, _mm_loadu_ps(x + i))));
        index = _mm_add_ps(index, four);
    }
    // The tail gets the unshifted arrays and starts at i. Shifting the pointers without also
    // raising offset would restart the ramp.
    addRampedScalar(out, x, n, g, dg, offset, i);
}

void rampAndSumSse2(float* __restrict x, float* __restrict sum, std::int32_t n, float g, float dg) noexcept
{
    std::int32_t i = 0;
    const __m128 vg = _mm_set1_ps(g);
    const __m128 vdg = _mm_set1_ps(dg);
    __m128 index = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 four = _mm_set1_ps(4.0f);
    for (; i + 4 <= n; i += 4)
    {
        // The ramped product is formed once and used for both stores, so x and sum receive the
        // same rounding as in the scalar loop.
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(x + i), _mm_add_ps(vg, _mm_mul_ps(index, vdg)));
        _mm_storeu_ps(x + i, v);
        _mm_storeu_ps(sum + i, _mm_add_ps(_mm_loadu_ps(sum + i), v));
        index = _mm_add_ps(index, four);
    }
    rampAndSumScalar(x, sum, i, n, g, dg);
}

// Terms terms (0: count of them, looped).
template <int Terms>
void addTermsSse2(float* out, const float* const* x, const float* g, std::int32_t count, std::int32_t n) noexcept
{
    // Replaces the run-time count with the equal constant, so the loops over terms have a fixed
    // length. For Terms = 0 count stands, and it must not exceed kMaxTerms because vg has no more
    // room.
    if constexpr (Terms > 0)
        count = Terms;
    __m128 vg[SteadyWrite::kMaxTerms];
    for (std::int32_t c = 0; c < count; ++c)
        vg[c] = _mm_set1_ps(g[c]);
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        // The output is loaded once, receives every term in order and is stored once, which saves
        // a load and a store for each further term.
        __m128 v = _mm_loadu_ps(out + i);
#pragma GCC unroll 4
        for (std::int32_t c = 0; c < count; ++c)
            v = _mm_add_ps(v, _mm_mul_ps(vg[c], _mm_loadu_ps(x[c] + i)));
        _mm_storeu_ps(out + i, v);
    }
    addScaledSumScalar(out, x, g, count, i, n);
}

// Eight vectors a step, so a block of 128 samples costs four turns of the loop.
void addOneTermSse2(float* __restrict out, const float* __restrict x, std::int32_t n, float g) noexcept
{
    const __m128 vg = _mm_set1_ps(g);
    // Rounds n down to a multiple of 32: with n = 100 three turns cover 96 samples and the last 4
    // go to addScaledSse2. The loop ends when out equals end exactly, so n must be zero or more.
    float* const end = out + (n & ~31);
    for (; out != end; out += 32, x += 32)
    {
        __m128 v[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            v[j] = _mm_add_ps(_mm_loadu_ps(out + 4 * j), _mm_mul_ps(vg, _mm_loadu_ps(x + 4 * j)));
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            _mm_storeu_ps(out + 4 * j, v[j]);
    }
    // out and x have already moved past the whole steps, so they point at the first sample left
    // over.
    if ((n & 31) != 0)
        addScaledSse2(out, x, n & 31, g);
}

struct Sse2Adds
{
    static void one(float* out, const float* x, std::int32_t n, float g) noexcept { addOneTermSse2(out, x, n, g); }
    template <int Terms>
    static void sum(float* out, const float* const* x, const float* g, std::int32_t count, std::int32_t n) noexcept
    {
        addTermsSse2<Terms>(out, x, g, count, n);
    }
};

void drainSse2(float* ring, float* out, std::int32_t n, float gain, bool add) noexcept
{
    std::int32_t i = 0;
    const __m128 vg = _mm_set1_ps(gain);
    const __m128 zero = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
    {
        // The samples are read before their slots are cleared. The gain is already in v, so both
        // the adding and the overwriting store can use it directly.
        const __m128 v = _mm_mul_ps(vg, _mm_loadu_ps(ring + i));
        _mm_storeu_ps(ring + i, zero);
        if (out != nullptr)
            _mm_storeu_ps(out + i, add ? _mm_add_ps(_mm_loadu_ps(out + i), v) : v);
    }
    drainScalar(ring, out, i, n, gain, add);
}

// G groups of four filters. Each step of four samples runs the four recursions of every group
// one sample after another (the groups' chains overlap in time), then turns each group's four
// vectors of lanes into four vectors of samples for the stores.
template <int G>
void lowpassSse2(const float* x, std::int32_t n, const float* a, float* state, float* const* out,
                 std::int32_t chains) noexcept
{
    // The chains need not fill the last group, so state and coefficients are copied into
    // zero-padded arrays. A padding lane has k = 0, which keeps its z at 0 for finite input, and
    // it is not copied back.
    alignas(16) float lanes[4 * G] = {};
    alignas(16) float coefficients[4 * G] = {};
    std::copy_n(state, chains, lanes);
    std::copy_n(a, chains, coefficients);
    __m128 z[G];
    __m128 k[G];
    for (int g = 0; g < G; ++g)
    {
        z[g] = _mm_load_ps(lanes + 4 * g);
        k[g] = _mm_load_ps(coefficients + 4 * g);
    }
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 xv = _mm_loadu_ps(x + i);
        // Each shuffle repeats one of the four samples in all lanes, since every filter takes the
        // same input.
        const __m128 xs[4] = {_mm_shuffle_ps(xv, xv, 0x00), _mm_shuffle_ps(xv, xv, 0x55), _mm_shuffle_ps(xv, xv, 0xaa),
                              _mm_shuffle_ps(xv, xv, 0xff)};
        __m128 s[G][4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g)
            {
                // Each sample needs the z of the one before, so time cannot be spread over lanes;
                // the lanes are separate filters instead.
                z[g] = _mm_add_ps(z[g], _mm_mul_ps(_mm_sub_ps(xs[j], z[g]), k[g]));
                s[g][j] = z[g];
            }
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g)
        {
            _MM_TRANSPOSE4_PS(s[g][0], s[g][1], s[g][2], s[g][3]);
            // For 6 chains in two groups, valid is 4 and then 2, so out[4] and out[5] are written
            // and out[6] is not even read. A group's first row is stored without a test, which
            // requires at least one chain in the last group.
            const int valid = std::min(4, chains - 4 * g);
            _mm_storeu_ps(out[4 * g] + i, s[g][0]);
            if (valid > 1)
                _mm_storeu_ps(out[4 * g + 1] + i, s[g][1]);
            if (valid > 2)
                _mm_storeu_ps(out[4 * g + 2] + i, s[g][2]);
            if (valid > 3)
                _mm_storeu_ps(out[4 * g + 3] + i, s[g][3]);
        }
    }
    // The scalar tail continues the recursion from lanes, so the vectors must be saved there
    // first, and state is copied back after the tail has advanced them.
    for (int g = 0; g < G; ++g)
        _mm_store_ps(lanes + 4 * g, z[g]);
    lowpassScalar(x, i, n, coefficients, lanes, out, chains);
    std::copy_n(lanes, chains, state);
}

void lowpassChainsSse2(const float* x, std::int32_t n, const float* a, float* state, float* const* out,
                       std::int32_t chains) noexcept
{
    // Takes the fewest groups that hold the chains, which also ensures that the last group has a
    // chain in it. chains must be 1 to 12.
    if (chains <= 4)
        lowpassSse2<1>(x, n, a, state, out, chains);
    else if (chains <= 8)
        lowpassSse2<2>(x, n, a, state, out, chains);
    else
        lowpassSse2<3>(x, n, a, state, out, chains);
}

// AVX2: eight samples a step; the tails go to the SSE2 loops.

__attribute__((target("avx2"))) void addScaledAvx2(float* __restrict out, const float* __restrict x, std::int32_t n,
                                                   float g) noexcept
{
    std::int32_t i = 0;
    const __m256 vg = _mm256_set1_ps(g);
    // With n = 29 this loop takes 16 samples, the next takes 8 and the SSE2 version gets 5, of
    // which it does 4 as a vector and 1 alone.
    for (; i + 16 <= n; i += 16)
    {
        const __m256 a = _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_mul_ps(vg, _mm256_loadu_ps(x + i)));
        const __m256 b = _mm256_add_ps(_mm256_loadu_ps(out + i + 8), _mm256_mul_ps(vg, _mm256_loadu_ps(x + i + 8)));
        _mm256_storeu_ps(out + i, a);
        _mm256_storeu_ps(out + i + 8, b);
    }
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_mul_ps(vg, _mm256_loadu_ps(x + i))));
    // The tail runs in legacy SSE: the upper halves are cleared first, as a return would.
    _mm256_zeroupper();
    addScaledSse2(out + i, x + i, n - i, g);
}

__attribute__((target("avx2"))) void addRampedAvx2(float* __restrict out, const float* __restrict x, std::int32_t n,
                                                   float g, float dg, std::int32_t offset) noexcept
{
    std::int32_t i = 0;
    const __m256 vg = _mm256_set1_ps(g);
    const __m256 vdg = _mm256_set1_ps(dg);
    __m256 index = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(offset)),
                                 _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f));
    const __m256 eight = _mm256_set1_ps(8.0f);
    for (; i + 8 <= n; i += 8)
    {
        const __m256 gain = _mm256_add_ps(vg, _mm256_mul_ps(index, vdg));
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_mul_ps(gain, _mm256_loadu_ps(x + i))));
        index = _mm256_add_ps(index, eight);
    }
    // Up to seven samples remain. They keep their index in the whole block, so the ramp carries on
    // from the last vector.
    addRampedScalar(out, x, n, g, dg, offset, i);
}

__attribute__((target("avx2"))) void rampAndSumAvx2(float* __restrict x, float* __restrict sum, std::int32_t n,
                                                    float g, float dg) noexcept
{
    std::int32_t i = 0;
    const __m256 vg = _mm256_set1_ps(g);
    const __m256 vdg = _mm256_set1_ps(dg);
    __m256 index = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    const __m256 eight = _mm256_set1_ps(8.0f);
    for (; i + 8 <= n; i += 8)
    {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_add_ps(vg, _mm256_mul_ps(index, vdg)));
        _mm256_storeu_ps(x + i, v);
        _mm256_storeu_ps(sum + i, _mm256_add_ps(_mm256_loadu_ps(sum + i), v));
        index = _mm256_add_ps(index, eight);
    }
    rampAndSumScalar(x, sum, i, n, g, dg);
}

// Terms terms (0: count of them, looped).
template <int Terms>
__attribute__((target("avx2"))) inline void addTermsAvx2(float* out, const float* const* x, const float* g,
                                                          std::int32_t count, std::int32_t n) noexcept
{
    // As in the SSE2 version, the constant replaces an equal count; with Terms = 0 the count must
    // fit in vg.
    if constexpr (Terms > 0)
        count = Terms;
    __m256 vg[SteadyWrite::kMaxTerms];
    for (std::int32_t c = 0; c < count; ++c)
        vg[c] = _mm256_set1_ps(g[c]);
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        __m256 v = _mm256_loadu_ps(out + i);
#pragma GCC unroll 4
        for (std::int32_t c = 0; c < count; ++c)
            v = _mm256_add_ps(v, _mm256_mul_ps(vg[c], _mm256_loadu_ps(x[c] + i)));
        _mm256_storeu_ps(out + i, v);
    }
    addScaledSumScalar(out, x, g, count, i, n);
}

__attribute__((target("avx2"))) void drainAvx2(float* ring, float* out, std::int32_t n, float gain, bool add) noexcept
{
    std::int32_t i = 0;
    const __m256 vg = _mm256_set1_ps(gain);
    const __m256 zero = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8)
    {
        const __m256 v = _mm256_mul_ps(vg, _mm256_loadu_ps(ring + i));
        _mm256_storeu_ps(ring + i, zero);
        // Without an output the loop still steps through the run to clear it.
        if (out != nullptr)
            _mm256_storeu_ps(out + i, add ? _mm256_add_ps(_mm256_loadu_ps(out + i), v) : v);
    }
    drainScalar(ring, out, i, n, gain, add);
}

// An eight-by-eight transpose in place: vector j holding element j of eight rows becomes row j.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void transposeAvx2(__m256* s) noexcept
{
    // Unpacking works inside each 128-bit half: t0 holds elements 0 and 1 of s[0] and s[1]
    // interleaved in its low half and elements 4 and 5 in its high half. All eight inputs are read
    // here, before any is overwritten.
    const __m256 t0 = _mm256_unpacklo_ps(s[0], s[1]);
    const __m256 t1 = _mm256_unpackhi_ps(s[0], s[1]);
    const __m256 t2 = _mm256_unpacklo_ps(s[2], s[3]);
    const __m256 t3 = _mm256_unpackhi_ps(s[2], s[3]);
    const __m256 t4 = _mm256_unpacklo_ps(s[4], s[5]);
    const __m256 t5 = _mm256_unpackhi_ps(s[4], s[5]);
    const __m256 t6 = _mm256_unpacklo_ps(s[6], s[7]);
    const __m256 t7 = _mm256_unpackhi_ps(s[6], s[7]);
    // Joins pairs from two unpacked vectors: the low half of u0 is element 0 of s[0] to s[3] and
    // its high half is element 4. u4 holds the same for s[4] to s[7].
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    // 0x20 joins the two low halves and 0x31 the two high ones, so u0 and u4 give row 0 here and
    // row 4 further down.
    s[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    s[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    s[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    s[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    s[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    s[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    s[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    s[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight vectors of eight lanes (vector j holds sample i + j of every lane) turned into eight rows of
// samples, row l stored at out[l] + i for l below valid.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void storeLanesAvx2(__m256* s, float* const* out,
                                                                               int valid, std::int32_t i) noexcept
{
    // After the transpose a vector belongs to a single lane. out[l] is read only for l below
    // valid, so the pointer array need not extend to the padding lanes.
    transposeAvx2(s);
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l)
        if (l < valid)
            _mm256_storeu_ps(out[l] + i, s[l]);
}

// AVX2: G groups of eight filters, eight samples a step, then an eight-by-eight transpose.
template <int G>
__attribute__((target("avx2"))) void lowpassAvx2(const float* x, std::int32_t n, const float* a, float* state,
                                                 float* const* out, std::int32_t chains) noexcept
{
    // One group serves up to 8 chains and two serve up to 12, which leaves at least four padding
    // lanes. Their zero coefficients hold them at 0 for finite input.
    alignas(32) float lanes[8 * G] = {};
    alignas(32) float coefficients[8 * G] = {};
    std::copy_n(state, chains, lanes);
    std::copy_n(a, chains, coefficients);
    __m256 z[G];
    __m256 k[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g)
    {
        z[g] = _mm256_load_ps(lanes + 8 * g);
        k[g] = _mm256_load_ps(coefficients + 8 * g);
    }
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        __m256 s[G][8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
        {
            const __m256 xj = _mm256_broadcast_ss(x + i + j);
#pragma GCC unroll 2
            for (int g = 0; g < G; ++g)
            {
                z[g] = _mm256_add_ps(z[g], _mm256_mul_ps(_mm256_sub_ps(xj, z[g]), k[g]));
                s[g][j] = z[g];
            }
        }
#pragma GCC unroll 2
        // With 11 chains the first group stores eight rows and the second stores three.
        for (int g = 0; g < G; ++g)
            storeLanesAvx2(s[g], out + 8 * g, std::min(8, chains - 8 * g), i);
    }
#pragma GCC unroll 2
    // The states go back to lanes before lowpassScalar finishes the last samples from them, and
    // reach the caller's state only after that.
    for (int g = 0; g < G; ++g)
        _mm256_store_ps(lanes + 8 * g, z[g]);
    lowpassScalar(x, i, n, coefficients, lanes, out, chains);
    std::copy_n(lanes, chains, state);
}

// AVX2: up to eight voices side by side, a voice in each lane, so a vector holds one chain of every
// voice. Each step of eight samples turns the voices' inputs into eight vectors of samples, runs
// each chain's recursion over them and turns its eight results back into a row per voice; each lane
// computes what lowpassScalar does for its voice's chain. Every voice has at least one chain.
//
// The stores take no branch: a chain that a voice lacks is stored over the voice's last chain and
// a lane without a voice over lane 0's row, and since the chains run from the last down and the
// lanes from 7 down, the true row is stored after them.
__attribute__((target("avx2"))) void lowpassVoiceLanesAvx2(const StageLowpassVoice* voices, std::int32_t count,
                                                           std::int32_t n) noexcept
{
    constexpr int kLanes = 8;
    // Matches the limit lowpassVoicesOn clamps to. The caller must also keep count within 1 to 8,
    // since voice 0 stands in for the empty lanes.
    constexpr int kMaxChains = 12;
    // Indexed by chain, then voice, so one aligned load fetches a chain for all voices. Entries
    // that no voice fills stay zero, and their filters give 0 for finite input.
    alignas(32) float z[kMaxChains][kLanes] = {};
    alignas(32) float k[kMaxChains][kLanes] = {};
    float* rows[kMaxChains][kLanes];
    const float* x[kLanes];
    std::int32_t chains = 0;
    for (int l = 0; l < count; ++l)
        chains = std::max(chains, voices[l].chains);
    for (int l = 0; l < count; ++l)
    {
        const StageLowpassVoice& v = voices[l];
        x[l] = v.x;
        const std::int32_t m = v.chains;
        for (std::int32_t c = 0; c < m; ++c)
        {
            z[c][l] = v.state[c];
            k[c][l] = v.a[c];
            rows[c][l] = v.out[c];
        }
        // For a voice with 2 chains in a group where the longest has 5, chains 4, 3 and 2 write
        // zeros to its row 1, and chain 1 then stores the real samples there.
        for (std::int32_t c = m; c < chains; ++c)
            rows[c][l] = v.out[m - 1];
    }
    // This copies lane 0's rows, including the substitutes set above, so it has to follow the loop
    // over the voices.
    for (int l = count; l < kLanes; ++l)
    {
        x[l] = voices[0].x;
        for (std::int32_t c = 0; c < chains; ++c)
            rows[c][l] = rows[c][0];
    }
    std::int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        __m256 xs[kLanes];
#pragma GCC unroll 8
        for (int l = 0; l < kLanes; ++l)
            xs[l] = _mm256_loadu_ps(x[l] + i);
        transposeAvx2(xs);
        // The descending order is what lets the true row win: an ascending loop would leave the
        // zeros of a missing chain over the voice's last row.
        for (std::int32_t c = chains - 1; c >= 0; --c)
        {
            const __m256 kc = _mm256_load_ps(k[c]);
            __m256 zc = _mm256_load_ps(z[c]);
            __m256 s[8];
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j)
            {
                zc = _mm256_add_ps(zc, _mm256_mul_ps(_mm256_sub_ps(xs[j], zc), kc));
                s[j] = zc;
            }
            // Saved at every step, because the next eight samples go through all the chains again
            // and each resumes from here.
            _mm256_store_ps(z[c], zc);
            transposeAvx2(s);
#pragma GCC unroll 8
            // Lane 0 is stored last, replacing what the lanes without a voice wrote to its rows.
            for (int l = kLanes - 1; l >= 0; --l)
                _mm256_storeu_ps(rows[c][l] + i, s[l]);
        }
    }
    // The tail runs in legacy SSE.
    _mm256_zeroupper();
    for (int l = 0; l < count; ++l)
    {
        const StageLowpassVoice& v = voices[l];
        // Runs over the voice's own chain count, so its state array is never written past its end.
        // The states must be in place before the scalar tail, which reads and advances them.
        for (std::int32_t c = 0; c < v.chains; ++c)
            v.state[c] = z[c][l];
        if (i < n)
            lowpassScalar(v.x, i, n, v.a, v.state, v.out, v.chains);
    }
}

// Sixteen vectors a step, so a block of 128 samples is one turn of the loop.
__attribute__((target("avx2"))) inline void addOneTermAvx2(float* __restrict out, const float* __restrict x,
                                                            std::int32_t n, float g) noexcept
{
    const __m256 vg = _mm256_set1_ps(g);
    // With n = 200 one turn covers 128 samples and addScaledAvx2 takes the other 72 as four turns
    // of 16 and one of 8. n must not be negative, as the loop stops only on equality.
    float* const end = out + (n & ~127);
    for (; out != end; out += 128, x += 128)
    {
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j)
            _mm256_storeu_ps(out + 8 * j,
                             _mm256_add_ps(_mm256_loadu_ps(out + 8 * j), _mm256_mul_ps(vg, _mm256_loadu_ps(x + 8 * j))));
    }
    if ((n & 127) != 0)
        addScaledAvx2(out, x, n & 127, g);
}

// The single-term write is by far the most common one.
struct Avx2Adds
{
    // The function carries the avx2 target itself, since the compiler does not inline AVX2 code
    // into a function built without it.
    __attribute__((target("avx2"))) static void one(float* out, const float* x, std::int32_t n, float g) noexcept
    {
        addOneTermAvx2(out, x, n, g);
    }
    template <int Terms>
    __attribute__((target("avx2"))) static void sum(float* out, const float* const* x, const float* g,
                                                    std::int32_t count, std::int32_t n) noexcept
    {
        addTermsAvx2<Terms>(out, x, g, count, n);
    }
};

// Flattened, so the adds inline into the loop over the writes.
__attribute__((target("avx2"), flatten)) void addSteadyWritesAvx2(float* const* rings, std::int32_t origin,
                                                                  std::int32_t mask, const SteadyWrite* writes,
                                                                  std::int32_t count, const float* const* filtered,
                                                                  std::int32_t n) noexcept
{
    // addSteadyWritesWith has no target attribute; inlined into this function, its loop is built
    // for AVX2 together with the adds.
    addSteadyWritesWith<Avx2Adds>(rings, origin, mask, writes, count, filtered, n);
}

StageKernelPath widestPath() noexcept
{
    // Makes the CPU data ready for the query below even if this runs before static constructors.
    // SSE2 needs no query, as every x86-64 processor has it.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? StageKernelPath::Avx2 : StageKernelPath::Sse2;
}

#else

StageKernelPath widestPath() noexcept
{
    return StageKernelPath::Scalar;
}

#endif

} // namespace

bool stageKernelPathAvailable(StageKernelPath path) noexcept
{
    // Compares enum values, so StageKernelPath must run from narrowest to widest and a processor
    // with one path must also have those below it.
    return static_cast<std::int32_t>(path) <= static_cast<std::int32_t>(stageKernelPathInUse());
}

StageKernelPath stageKernelPathInUse() noexcept
{
    // The first call probes the processor, and threads arriving meanwhile wait for it. Later calls
    // return the stored value.
    static const StageKernelPath path = widestPath();
    return path;
}

// Audio thread.
void addScaledOn(StageKernelPath path, float* out, const float* x, std::int32_t n, float g) noexcept
{
#if TORVALUNE_STAGE_X86
    // The path is not checked against the processor, so callers must pass one that
    // stageKernelPathAvailable accepts; AVX2 instructions on a processor without them would end
    // the program.
    if (path == StageKernelPath::Avx2)
        return addScaledAvx2(out, x, n, g);
    if (path == StageKernelPath::Sse2)
        return addScaledSse2(out, x, n, g);
#endif
    (void)path;
    addScaledScalar(out, x, n, g);
}

// Audio thread.
void addRampedOn(StageKernelPath path, float* out, const float* x, std::int32_t n, float g, float dg,
                 std::int32_t offset) noexcept
{
#if TORVALUNE_STAGE_X86
    // A block split at sample 50 keeps a single ramp if the second call passes offset = 50 with
    // the same g and dg.
    if (path == StageKernelPath::Avx2)
        return addRampedAvx2(out, x, n, g, dg, offset);
    if (path == StageKernelPath::Sse2)
        return addRampedSse2(out, x, n, g, dg, offset);
#endif
    (void)path;
    addRampedScalar(out, x, n, g, dg, offset);
}

// Audio thread.
void rampAndSumOn(StageKernelPath path, float* x, float* sum, std::int32_t n, float g, float dg) noexcept
{
#if TORVALUNE_STAGE_X86
    if (path == StageKernelPath::Avx2)
        return rampAndSumAvx2(x, sum, n, g, dg);
    if (path == StageKernelPath::Sse2)
        return rampAndSumSse2(x, sum, n, g, dg);
#endif
    (void)path;
    rampAndSumScalar(x, sum, 0, n, g, dg);
}

// Audio thread.
void addSteadyWritesOn(StageKernelPath path, float* const* rings, std::int32_t origin, std::int32_t mask,
                       const SteadyWrite* writes, std::int32_t count, const float* const* filtered,
                       std::int32_t n) noexcept
{
#if TORVALUNE_STAGE_X86
    if (path == StageKernelPath::Avx2)
        return addSteadyWritesAvx2(rings, origin, mask, writes, count, filtered, n);
    if (path == StageKernelPath::Sse2)
        return addSteadyWritesWith<Sse2Adds>(rings, origin, mask, writes, count, filtered, n);
#endif
    (void)path;
    addSteadyWritesWith<ScalarAdds>(rings, origin, mask, writes, count, filtered, n);
}

// Audio thread.
void drainOn(StageKernelPath path, float* ring, float* out, std::int32_t n, float gain, bool add) noexcept
{
#if TORVALUNE_STAGE_X86
    // ring is one contiguous run and nothing wraps here, so a block that crosses the end of a ring
    // takes two calls.
    if (path == StageKernelPath::Avx2)
        return drainAvx2(ring, out, n, gain, add);
    if (path == StageKernelPath::Sse2)
        return drainSse2(ring, out, n, gain, add);
#endif
    (void)path;
    drainScalar(ring, out, 0, n, gain, add);
}

// Audio thread.
void lowpassChainsOn(StageKernelPath path, const float* x, std::int32_t n, const float* a, float* state,
                     float* const* out, std::int32_t chains) noexcept
{
    // Twelve is what three SSE2 groups or two AVX2 groups can hold; chains past it are left
    // unfiltered and their rows unwritten. Zero chains must bypass the SSE2 branch, which stores
    // its first row untested, and the scalar loop then does nothing.
    chains = std::clamp(chains, 0, 12);
#if TORVALUNE_STAGE_X86
    if (path == StageKernelPath::Avx2 && chains > 0)
        return chains <= 8 ? lowpassAvx2<1>(x, n, a, state, out, chains) : lowpassAvx2<2>(x, n, a, state, out, chains);
    if (path == StageKernelPath::Sse2 && chains > 0)
        return lowpassChainsSse2(x, n, a, state, out, chains);
#endif
    (void)path;
    lowpassScalar(x, 0, n, a, state, out, chains);
}

// Audio thread.
void lowpassVoicesOn(StageKernelPath path, const StageLowpassVoice* voices, std::int32_t count,
                     std::int32_t n) noexcept
{
#if TORVALUNE_STAGE_X86
    if (path == StageKernelPath::Avx2)
    {
        // Fewer voices than this cost fewer instructions one at a time than in part-filled lanes.
        constexpr std::int32_t kFewestLanes = 4;
        std::array<StageLowpassVoice, 8> group;
        std::int32_t grouped = 0;
        auto flush = [&]() noexcept {
            // With 11 voices the first 8 share lanes and the other 3 run singly; with 12 the last
            // 4 share lanes as well. The voices of a group advance together, so they need separate
            // states and rows.
            if (grouped >= kFewestLanes)
                lowpassVoiceLanesAvx2(group.data(), grouped, n);
            else
                for (std::int32_t g = 0; g < grouped; ++g)
                    lowpassChainsOn(path, group[g].x, n, group[g].a, group[g].state, group[g].out, group[g].chains);
            grouped = 0;
        };
        for (std::int32_t v = 0; v < count; ++v)
        {
            // The clamp changes a copy, leaving the caller's entry alone, while the copied
            // pointers still lead to the caller's states and rows.
            StageLowpassVoice voice = voices[v];
            voice.chains = std::clamp(voice.chains, 0, 12);
            // The lane version takes a voice's last row at chains - 1, so a voice without chains
            // must not enter a group.
            if (voice.chains == 0)
                continue;
            group[static_cast<std::size_t>(grouped)] = voice;
            if (++grouped == static_cast<std::int32_t>(group.size()))
                flush();
        }
        // Runs the part-filled last group. If the voices filled whole groups, or none had chains,
        // grouped is 0 and this does nothing.
        flush();
        return;
    }
#endif
    // The other paths filter one voice at a time, and lowpassChainsOn applies the same limit of 12
    // chains.
    for (std::int32_t v = 0; v < count; ++v)
        lowpassChainsOn(path, voices[v].x, n, voices[v].a, voices[v].state, voices[v].out, voices[v].chains);
}

} // namespace torvalune
