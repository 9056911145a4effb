#pragma once

#include <array>
#include <cstdint>

namespace torvalune {

// The instruction-set paths of the stage's inner loops. Every path vectorises across samples (or
// across the filters of one voice) and multiplies and adds separately, in the order the scalar
// loops do, so all of them give the same bits. The stage uses the widest path the processor
// supports; tests run the others side by side.
enum class StageKernelPath : std::int32_t
{
    Scalar = 0,
    Sse2 = 1,
    Avx2 = 2,
};

bool stageKernelPathAvailable(StageKernelPath path) noexcept;

// The widest available path, found once per process.
StageKernelPath stageKernelPathInUse() noexcept;

// All kernels below are audio-thread safe: no allocation, no lock. out and x must not overlap.

// out[i] += g x[i].
void addScaledOn(StageKernelPath path, float* out, const float* x, std::int32_t n, float g) noexcept;

// out[i] += (g + (i + offset) dg) x[i], the gain of sample i + offset of a linear ramp.
void addRampedOn(StageKernelPath path, float* out, const float* x, std::int32_t n, float g, float dg,
                 std::int32_t offset) noexcept;

// x[i] = x[i] (g + i dg), then sum[i] += x[i]: a gain ramp applied in place and summed.
void rampAndSumOn(StageKernelPath path, float* x, float* sum, std::int32_t n, float g, float dg) noexcept;

// One pass of a steady block's ring writes, found when the taps last changed: terms consecutive
// writes at one delay into one ring (bus 2 ring / 2, left when ring is even), each of a filter
// chain's output (the heard direct taps in their order, then the reflections) times its gain.
// The unused chain slots repeat a valid chain.
struct SteadyWrite
{
    static constexpr std::int32_t kMaxTerms = 4;
    std::int32_t delay = 0;
    std::uint8_t ring = 0;
    std::uint8_t terms = 0;
    std::array<std::uint8_t, kMaxTerms> chain{};
    std::array<float, kMaxTerms> gain{};
};

// The writes one after another, each over n ring slots of rings[ring] from (origin + delay) & mask
// on, wrapping after slot mask: slot = (...((slot + gain[0] filtered[chain[0]][i]) + gain[1] ...)
// ...), the terms added in their order.
void addSteadyWritesOn(StageKernelPath path, float* const* rings, std::int32_t origin, std::int32_t mask,
                       const SteadyWrite* writes, std::int32_t count, const float* const* filtered,
                       std::int32_t n) noexcept;

// out[i] = gain ring[i] (or out[i] + gain ring[i] when add is set; out may be null) and ring[i] = 0.
void drainOn(StageKernelPath path, float* ring, float* out, std::int32_t n, float gain, bool add) noexcept;

// Up to 12 one-pole low-passes of one input side by side: z += (x[i] - z) a[c], out[c][i] = z,
// for c below chains, from and back into state[c] (not flushed).
void lowpassChainsOn(StageKernelPath path, const float* x, std::int32_t n, const float* a, float* state,
                     float* const* out, std::int32_t chains) noexcept;

// One voice's filters for lowpassVoicesOn: chains (0 .. 12) one-poles of the input x, with
// coefficients a, states (from and back, not flushed) and outputs out, as lowpassChainsOn takes them.
struct StageLowpassVoice
{
    const float* x;
    const float* a;
    float* state;
    float* const* out;
    std::int32_t chains;
};

// The filters of several voices, each voice's as lowpassChainsOn runs them; on AVX2 up to eight
// voices run side by side, a voice in each lane, so their recursions overlap in time instead of
// waiting on each other's latency. No output may overlap another voice's outputs or any input.
void lowpassVoicesOn(StageKernelPath path, const StageLowpassVoice* voices, std::int32_t count,
                     std::int32_t n) noexcept;

} // namespace torvalune
