#pragma once

#include "settings/dsp/Biquad.h"

#include <array>
#include <cstdint>

namespace torvalune {

// One section of a cascade: b0, b1, b2, a1, a2 with a0 = 1 (the recursion subtracts a1 and a2)
// and the transposed direct form II memories z1, z2.
using BiquadSection = Biquad;

// Up to four sections run in place, in order. Only the first `count` sections are used; their
// memories survive coefficient changes and are cleared by the owner when it resets.
struct BiquadCascade
{
    static constexpr std::int32_t kMaxSections = 4;

    std::array<BiquadSection, kMaxSections> sections{};
    std::int32_t count = 0; // 0..4

    // Filters buffer[0..n) in place; afterwards every used memory below 1e-20 in magnitude is
    // set to 0. Audio thread.
    void process(float* buffer, int n) noexcept;

    void clearState() noexcept;
};

// RBJ audio-EQ designs. They set b0, b1, b2, a1, a2 and leave the memories alone; the frequency
// is limited to [5 Hz, 0.49 x sampleRate]. Audio thread safe.
void peakingCoefficients(BiquadSection& section, float frequency, float q, float gainDb, float sampleRate) noexcept;
// The high shelf with shelf slope 1.
void shelfCoefficients(BiquadSection& section, float frequency, float gainDb, float sampleRate) noexcept;
// The low shelf with shelf slope 1 (the voice EQ's first band).
void lowShelfCoefficients(BiquadSection& section, float frequency, float gainDb, float sampleRate) noexcept;

// 3a^2 - 2a^3 with a = clamp(x, 0, 1).
float smoothStep(float x) noexcept;

} // namespace torvalune
