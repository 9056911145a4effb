#pragma once

#include "engine/stage/StageKernels.h"

#include <cstdint>

namespace torvalune {

// The serial window phases and read positions of one or two grains over one run of n samples
// (n at most 64): row g holds grain g's values before samples 0 .. n - 1 and, at n, its state after
// the run. Each value is the one before plus the grain's step, as the grain steps sample by sample.
struct GrainChains
{
    static constexpr std::int32_t kLanes = 2;
    static constexpr std::int32_t kRow = 64 + 4; // a block, its end state and the vector paths' overrun
    alignas(16) float startPhase[kLanes] = {};
    alignas(16) float phaseStep[kLanes] = {};
    alignas(16) double startPosition[kLanes] = {};
    alignas(16) double rate[kLanes] = {};
    alignas(16) float phases[kLanes][kRow];
    alignas(16) double positions[kLanes][kRow];
};

// Fills rows 0 .. lanes - 1 of c at indices 0 .. n. With both lanes the vector paths run them side
// by side and may write up to index n + 3 (one lane alone runs the plain loop); every path gives
// the same bits. Audio thread.
void runGrainChainsOn(StageKernelPath path, GrainChains& c, std::int32_t lanes, std::int32_t n) noexcept;

// One grain's run inside its unit added into the block's sums: for i below n,
// sums[i] += w(phases[i]) r gain with w the Hann window 0.5 - 0.5 cos(2 pi phase)
// (a Taylor polynomial, error about 2e-7), r = x[j] + (x[j + 1] - x[j]) float(positions[i] - j)
// and j = trunc(positions[i]). Every position lies in [0, unit size - 1), and below 2^31. Every
// path vectorises across samples and keeps the scalar order of operations of each sample, so
// all give the same bits (the path enum and its run-time choice are the stage's). Audio thread;
// sums must not overlap the inputs.
void addGrainRunOn(StageKernelPath path, float* sums, const float* phases, const double* positions, const float* x,
                   std::int32_t n, float gain) noexcept;

// A looping noise unit's reads added into out: for i below n, out[i] += r levels[i] norm with r
// read at clamp(positions[i], 0, top) as above. top is the unit's size - 2, below 2^31; no
// position is NaN or -0. Same paths and bits as above; audio thread; out must not overlap the inputs.
void addNoiseRunOn(StageKernelPath path, float* out, const float* levels, const double* positions, const float* x,
                   double top, std::int32_t n, float norm) noexcept;

// The recorded-unit voice's filter chain and output over one block. Its state between samples:
// the tone low-pass ts, the vowel low-passes l1 and l2, and the ramps of the low-pass mix, the
// voice gain and the level.
struct VoiceChainState
{
    float ts = 0.0f, l1 = 0.0f, l2 = 0.0f;
    float mix = 0.0f, voiceGain = 1.0f, level = 0.0f;
};

// Per block constants of the chain.
struct VoiceChainCoefficients
{
    float tone = 1.0f, toneLowpass = 1.0f, lowpass1 = 1.0f, lowpass2 = 1.0f;
    float mixStep = 0.0f, gainStep = 0.0f, levelStep = 0.0f;
    float breathScale = 0.0f, outputFactor = 1.0f;
};

// For i below n, in this order per sample: the three ramps step on; ts += (sums[i] - ts) c_t;
// x = ts + (sums[i] - ts) tone; l1 += (x - l1) c_1; l2 += (l1 - l2) c_2; y = x + (l2 - x) mix,
// plus breathScale breath[i] when breath is not null; out[i] += y level outputFactor voiceGain +
// tract[i]. The vector paths run the four filters side by side in lanes, each lane a few samples
// behind the one before, with each sample's operations as the scalar loop has them: all paths
// give the same bits while no filter state is -0 (the renderer's never are). n at most 64. Audio
// thread; out must not overlap the inputs.
void runVoiceChainOn(StageKernelPath path, float* out, const float* sums, const float* breath, const float* tract,
                     std::int32_t n, VoiceChainState& state, const VoiceChainCoefficients& c) noexcept;

// A recorded consonant's reads added into target: for i below n, target[i] += (r gain) envelopes[i],
// or r gain when envelopes is null, with r read at positions[i] as addGrainRunOn reads (every
// position in [0, unit size - 1), below 2^31). Same paths and bits as above; audio thread; target
// must not overlap the inputs.
void addEnvelopedRunOn(StageKernelPath path, float* target, const float* envelopes, const double* positions,
                       const float* x, std::int32_t n, float gain) noexcept;

} // namespace torvalune
