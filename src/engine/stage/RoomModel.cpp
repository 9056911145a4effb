/*
 * Runs a stereo input through all-pass diffusers into eight feedback delay lines that make a
 * reverberation tail. The damped reads of the lines form four outputs and also pass through a
 * Hadamard mix and a decay factor back into the lines. prepare allocates the buffers, so it comes
 * before processing; configure then changes only delays and coefficients. process picks a scalar
 * or AVX2 kernel, both working on the same stored state, which carries the tail from block to
 * block until clear silences it.
 */
#include "engine/stage/RoomModel.h"
#include "settings/dsp/Numbers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace torvalune {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// A Schroeder all-pass: the slot is read before it is overwritten, so the delay is exactly
// d.length samples. With coefficient 0.6, an impulse of 1 comes out as -0.6 at once, 0.64 after
// one length and 0.384 after two.
float allPass(RoomModel::Diffuser& d, float x) noexcept
{
    float& slot = d.buffer[static_cast<std::size_t>(d.position)];
    const float v = slot - d.coefficient * x;
    slot = x + d.coefficient * v;
    if (++d.position >= d.length)
        d.position = 0;
    return v;
}

} // namespace

void RoomModel::prepare(double rate)
{
    sampleRate = rate;
    // A quarter of a second plus a margin, 12016 samples at 48 kHz. configure and both kernels
    // rely on every line having this length.
    maxLength = 16 + static_cast<std::int32_t>(rate / 4.0);
    for (auto& line : lines)
        line.assign(static_cast<std::size_t>(maxLength), 0.0f);
    constexpr std::array<double, 4> diffuserMs{5.3, 7.9, 6.1, 8.9};
    for (std::size_t k = 0; k < 4; ++k)
    {
        Diffuser& d = diffusers[k];
        // The first two lengths serve the left input and the last two the right, so the channels
        // are smeared differently. At 48 kHz they are 254, 379, 292 and 427 samples.
        d.length = std::max(8, static_cast<std::int32_t>(diffuserMs[k] / 1000.0 * rate));
        d.buffer.assign(static_cast<std::size_t>(d.length), 0.0f);
        d.position = 0;
    }
    // The phase counts cycles rather than radians; at 0.37 Hz one sweep takes about 2.7 seconds.
    phaseStep = static_cast<float>(0.37 / rate);

    // These are the figures roomGeometry gives for default settings when the stage pushes no wall
    // outwards, so the model has usable coefficients straight after prepare.
    RoomGeometry geometry;
    geometry.width = 24.0f;
    geometry.length = 35.0f;
    geometry.height = 12.75f;
    geometry.xMin = -12.0f;
    geometry.xMax = 12.0f;
    geometry.yMin = -21.0f;
    geometry.yMax = 14.0f;
    geometry.ceiling = 12.75f;
    geometry.reflectivity = 0.7746f;
    geometry.reverbTime = 2.0f;
    geometry.meanFreePath = 39.220585f;
    configure(RoomSettings{}, geometry);
    clear();
}

// Leaves the line contents, write positions and phase alone, so a sounding tail goes on under the
// new values. Nothing is allocated; the delays must fit the lines that prepare made.
void RoomModel::configure(const RoomSettings& room, const RoomGeometry& geometry) noexcept
{
    // Set before the loop, which divides by it; the lower limit keeps that divisor above zero.
    reverbTime = std::max(finiteOr(geometry.reverbTime, 2.0f), 0.15f);
    const double fs = sampleRate;
    const double meanFreePath = std::clamp(static_cast<double>(finiteOr(geometry.meanFreePath, 30.0f)), 0.0, 1e6);
    // The 8 spare samples cover the modulated read, which reaches at most 5 samples past the
    // delay, plus one more for interpolation. Without them a read could wrap past the write
    // position.
    const std::int32_t longest = maxLength - 8;
    for (std::size_t k = 0; k < 8; ++k)
    {
        // Setting the lowest bit makes the delay odd: 1000 becomes 1001, and 1001 stays.
        std::int32_t d = static_cast<std::int32_t>(meanFreePath * kLineRatios[k] * 0.001 * fs) | 1;
        d = std::min(std::max(d, 31), longest);
        // The upper limit may be even (it is at 48 kHz); the line then takes the odd length below.
        if (d % 2 == 0)
            d -= 1;
        delays[k] = d;
        // Each pass loses its share of 60 dB per reverberation time, so long and short lines fade
        // at the same rate. It uses the limited delay: 2401 samples at 48 kHz and 2 s give about
        // 0.84.
        decays[k] = static_cast<float>(std::pow(10.0, -3.0 * d / (fs * reverbTime)));
    }
    const float absorption = std::clamp(finiteOr(room.absorption, 0.4f), 0.0f, 1.0f);
    // More absorption darkens the tail: 0 gives 12000 Hz, 0.4 gives 7920 Hz and 1 gives 1800 Hz,
    // held below half the sample rate for low rates.
    const double cutoff = std::min(0.45 * fs, 12000.0 - 10200.0 * absorption);
    // Coefficient of the one-pole low-pass in each line; 7920 Hz at 48 kHz gives about 0.65, and a
    // larger value damps less.
    damping = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * cutoff / fs));
    // Stays within 0.25 to 0.75, below the 1 at which the all-pass feedback would stop dying away.
    const float coefficient = 0.25f + 0.5f * std::clamp(finiteOr(room.diffusion, 0.7f), 0.0f, 1.0f);
    for (Diffuser& d : diffusers)
        d.coefficient = coefficient;
}

namespace {

// One sample of the two inputs through their diffusers, and the modulation of lines 0 and 4,
// its phase moved on.
struct DiffusedInput
{
    float left;
    float right;
    float modulation;
};

DiffusedInput diffusedInput(std::array<RoomModel::Diffuser, 4>& diffusers, float& phase, float phaseStep, float l,
                            float r) noexcept
{
    const float tL = allPass(diffusers[1], allPass(diffusers[0], l));
    const float tR = allPass(diffusers[3], allPass(diffusers[2], r));
    phase += phaseStep;
    if (phase >= 1.0f)
        phase -= 1.0f;
    // The swing is 2 samples either way, which the kernels' fixed offset of 3 keeps positive.
    return {tL, tR, 2.0f * std::sin(kTwoPi * phase)};
}

// Sample i of the four outputs from the eight lines' damped reads.
void mixOutputs(const float* y, std::int32_t i, float* outA, float* outB, float* outC, float* outD) noexcept
{
    // The signs in A and B undo those with which the kernels feed the lines, so A gathers the left
    // input from the even lines in phase and B the right input from the odd ones. C and D each
    // draw on both inputs.
    outA[i] = (y[0] - y[2] + y[4] - y[6]) * 0.5f;
    outB[i] = (y[1] - y[3] + y[5] - y[7]) * 0.5f;
    outC[i] = (y[0] + y[3] - y[5] + y[6]) * 0.5f;
    outD[i] = (y[1] + y[2] - y[4] + y[7]) * 0.5f;
}

// The eight lines one after another, sample by sample.
void processLinesScalar(RoomModel& room, const float* inL, const float* inR, float* outA, float* outB, float* outC,
                        float* outD, std::int32_t n) noexcept
{
    auto& diffusers = room.diffusers;
    const float phaseStep = room.phaseStep;
    const float inverseRootEight = 1.0f / std::sqrt(8.0f);
    // Working copies, so the per-sample state stays out of memory the line writes might touch.
    std::array<float*, 8> line;
    for (std::size_t k = 0; k < 8; ++k)
        line[k] = room.lines[k].data();
    std::array<std::int32_t, 8> w = room.writePositions;
    std::array<float, 8> damp = room.dampStates;
    const std::array<float, 8> decay = room.decays;
    const std::array<std::int32_t, 8> delay = room.delays;
    const std::int32_t length = room.maxLength;
    const float a = room.damping;
    float ph = room.phase;

    for (std::int32_t i = 0; i < n; ++i)
    {
        const auto [tL, tR, m] = diffusedInput(diffusers, ph, phaseStep, inL[i], inR[i]);

        std::array<float, 8> y;
        for (std::size_t k = 0; k < 8; ++k)
        {
            float D = static_cast<float>(delay[k]);
            if (k == 0)
                D += 3.0f + m;
            else if (k == 4)
                D += 3.0f - m;
            const std::int32_t whole = static_cast<std::int32_t>(D);
            // One added length is enough because the delay is shorter than the line: with length
            // 12016, position 5 and delay 100 give -95, then 11921.
            std::int32_t p = w[k] - whole;
            if (p < 0)
                p += length;
            std::int32_t q = p - 1;
            if (q < 0)
                q += length;
            const float f = D - static_cast<float>(whole);
            const float first = line[k][p];
            // Slot q is one sample older than p, so a delay of 100.25 takes three quarters of p
            // and one quarter of q. Unmodulated lines have f = 0 and take p alone.
            const float v = first + (line[k][q] - first) * f;
            // The filter sits inside the loop, so high frequencies lose more on every pass.
            damp[k] += (v - damp[k]) * a;
            y[k] = damp[k];
        }

        // The mix works in place on a copy, since mixOutputs still needs the unmixed reads.
        std::array<float, 8> h = y;
        // Spans 1, 2 and 4 form an 8-point Hadamard transform. Together with the factor 1/sqrt(8)
        // it preserves energy: a lone 1 becomes eight values of size 0.354 whose squares sum to 1.
        // The loss therefore comes from decay and damping, not from the mix.
        for (std::size_t span = 1; span < 8; span *= 2)
            for (std::size_t start = 0; start < 8; start += 2 * span)
                for (std::size_t j = start; j < start + span; ++j)
                {
                    const float u = h[j];
                    const float b = h[j + span];
                    h[j] = u + b;
                    h[j + span] = u - b;
                }

        const float l = 0.5f * tL;
        const float r = 0.5f * tR;
        const std::array<float, 8> e{l, r, -l, -r, l, r, -l, -r};
        for (std::size_t k = 0; k < 8; ++k)
        {
            line[k][w[k]] = h[k] * inverseRootEight * decay[k] + e[k];
            if (++w[k] >= length)
                w[k] = 0;
        }

        mixOutputs(y.data(), i, outA, outB, outC, outD);
    }
    room.phase = ph;
    room.writePositions = w;
    room.dampStates = damp;
}

#if defined(__x86_64__) || defined(_M_X64)

// Slot p[k] of line k for the eight lines at once: the lines' addresses are the gathers'
// indices, their base 0.
__attribute__((target("avx2"))) inline __m256 gatherLines(__m256i bases0, __m256i bases1, __m256i p) noexcept
{
    // Indices are widened to 64 bits and multiplied by 4 to give byte offsets, then added to full
    // addresses; hence the gathers' scale of 1.
    const __m256i lo = _mm256_add_epi64(bases0, _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(p)), 2));
    const __m256i hi = _mm256_add_epi64(bases1, _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(p, 1)), 2));
    return _mm256_set_m128(_mm256_i64gather_ps(static_cast<const float*>(nullptr), hi, 1),
                           _mm256_i64gather_ps(static_cast<const float*>(nullptr), lo, 1));
}

// p, or p + length where p is negative.
__attribute__((target("avx2"))) inline __m256i wrapBelow(__m256i p, __m256i length) noexcept
{
    // The comparison gives all ones for negative lanes, so the AND yields length there and 0
    // elsewhere.
    return _mm256_add_epi32(p, _mm256_and_si256(length, _mm256_cmpgt_epi32(_mm256_setzero_si256(), p)));
}

// The eight lines side by side, a lane each. Every lane computes what the scalar loop computes
// for its line, and the Hadamard butterflies add and subtract the same pairs, so the bits agree.
__attribute__((target("avx2"))) void processLinesAvx2(RoomModel& room, const float* inL, const float* inR,
                                                      float* outA, float* outB, float* outC, float* outD,
                                                      std::int32_t n) noexcept
{
    auto& diffusers = room.diffusers;
    const float phaseStep = room.phaseStep;
    const float inverseRootEight = 1.0f / std::sqrt(8.0f);
    std::array<float*, 8> line;
    for (std::size_t k = 0; k < 8; ++k)
        line[k] = room.lines[k].data();
    const __m256i bases0 = _mm256_setr_epi64x(reinterpret_cast<std::int64_t>(line[0]), reinterpret_cast<std::int64_t>(line[1]),
                                              reinterpret_cast<std::int64_t>(line[2]), reinterpret_cast<std::int64_t>(line[3]));
    const __m256i bases1 = _mm256_setr_epi64x(reinterpret_cast<std::int64_t>(line[4]), reinterpret_cast<std::int64_t>(line[5]),
                                              reinterpret_cast<std::int64_t>(line[6]), reinterpret_cast<std::int64_t>(line[7]));
    __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(room.writePositions.data()));
    __m256 damp = _mm256_loadu_ps(room.dampStates.data());
    const __m256 decay = _mm256_loadu_ps(room.decays.data());
    const __m256 delay = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(room.delays.data())));
    const __m256i length = _mm256_set1_epi32(room.maxLength);
    const __m256i lastSlot = _mm256_set1_epi32(room.maxLength - 1);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 a = _mm256_set1_ps(room.damping);
    const __m256 scale = _mm256_set1_ps(inverseRootEight);
    float ph = room.phase;
    alignas(32) std::int32_t slots[8];
    alignas(32) float values[8];
    alignas(32) float y[8];
    for (std::int32_t i = 0; i < n; ++i)
    {
        const auto [tL, tR, m] = diffusedInput(diffusers, ph, phaseStep, inL[i], inR[i]);

        // Lines 0 and 4 are modulated; adding 0 leaves the others' whole delays as they are.
        const __m256 D = _mm256_add_ps(delay, _mm256_setr_ps(3.0f + m, 0.0f, 0.0f, 0.0f, 3.0f - m, 0.0f, 0.0f, 0.0f));
        // Truncates as the scalar cast does; a rounding conversion would pick another slot and
        // make f negative for fractions above one half.
        const __m256i whole = _mm256_cvttps_epi32(D);
        const __m256i p = wrapBelow(_mm256_sub_epi32(w, whole), length);
        const __m256i q = wrapBelow(_mm256_sub_epi32(p, one), length);
        const __m256 f = _mm256_sub_ps(D, _mm256_cvtepi32_ps(whole));
        const __m256 first = gatherLines(bases0, bases1, p);
        const __m256 v = _mm256_add_ps(first, _mm256_mul_ps(_mm256_sub_ps(gatherLines(bases0, bases1, q), first), f));
        damp = _mm256_add_ps(damp, _mm256_mul_ps(_mm256_sub_ps(v, damp), a));
        _mm256_store_ps(y, damp);

        __m256 h = damp;
        // Each stage swaps partners, then blends sums into the lower lane and s - h, which is
        // lower minus upper, into the upper one. A pair (3, 1) becomes (4, 2). The three stages
        // swap neighbours, pairs and halves, matching spans 1, 2 and 4.
        __m256 s = _mm256_permute_ps(h, 0xb1);
        h = _mm256_blend_ps(_mm256_add_ps(h, s), _mm256_sub_ps(s, h), 0xaa);
        s = _mm256_permute_ps(h, 0x4e);
        h = _mm256_blend_ps(_mm256_add_ps(h, s), _mm256_sub_ps(s, h), 0xcc);
        s = _mm256_permute2f128_ps(h, h, 0x01);
        h = _mm256_blend_ps(_mm256_add_ps(h, s), _mm256_sub_ps(s, h), 0xf0);

        const float l = 0.5f * tL;
        const float r = 0.5f * tR;
        const __m256 e = _mm256_setr_ps(l, r, -l, -r, l, r, -l, -r);
        // Scale, then decay, then input: the same order as the scalar expression, since regrouping
        // could change the rounding.
        _mm256_store_ps(values, _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(h, scale), decay), e));
        // AVX2 can gather but not scatter, so positions and values go through arrays and are
        // written one by one.
        _mm256_store_si256(reinterpret_cast<__m256i*>(slots), w);
        for (std::size_t k = 0; k < 8; ++k)
            line[k][slots[k]] = values[k];
        const __m256i next = _mm256_add_epi32(w, one);
        // Lanes that step past the last slot are cleared to 0, the others keep next.
        w = _mm256_andnot_si256(_mm256_cmpgt_epi32(next, lastSlot), next);

        mixOutputs(y, i, outA, outB, outC, outD);
    }
    room.phase = ph;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(room.writePositions.data()), w);
    _mm256_storeu_ps(room.dampStates.data(), damp);
}

#endif

} // namespace

// Audio thread.
void RoomModel::process(const float* inL, const float* inR, float* outA, float* outB, float* outC, float* outD,
                        std::int32_t n) noexcept
{
#if defined(__x86_64__) || defined(_M_X64)
    // The AVX2 path may be selected only on a processor that has those instructions. Either kernel
    // can continue from the state the other left.
    if (kernelPath == StageKernelPath::Avx2)
        processLinesAvx2(*this, inL, inR, outA, outB, outC, outD, n);
    else
#endif
        processLinesScalar(*this, inL, inR, outA, outB, outC, outD, n);
    // Checking the dampers once after the block is enough: a non-finite value read from a line
    // stays in its recursive damper state.
    bool finite = true;
    for (float& damp : dampStates)
    {
        finite = finite && std::isfinite(damp);
        // Tiny remainders become exact zeros, so the dampers do not sink into denormal numbers,
        // which can be slow to compute.
        damp = (damp < 1e-20f && damp > -1e-20f) ? 0.0f : damp;
    }
    // A non-finite input would circulate for ever; the room starts again from silence.
    if (!finite)
        clear();
}

// Keeps buffer sizes and everything configure computed, so processing can resume at once. It
// allocates nothing, which lets process call it on the audio thread.
void RoomModel::clear() noexcept
{
    for (auto& line : lines)
        std::fill(line.begin(), line.end(), 0.0f);
    for (Diffuser& d : diffusers)
    {
        std::fill(d.buffer.begin(), d.buffer.end(), 0.0f);
        d.position = 0;
    }
    dampStates.fill(0.0f);
    writePositions.fill(0);
    phase = 0.0f;
}

} // namespace torvalune
