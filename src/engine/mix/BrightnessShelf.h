#pragma once

#include "settings/dsp/Biquad.h"

#include <array>
#include <cstdint>

namespace torvalune {

// Keeps the choir's air band (5 to 12 kHz) in proportion to its body band (150 to 3000 Hz): it
// measures the dry choir, follows the ratio of the two band energies with an average that starts
// fast (0.3 s) and settles towards 3 s, and cuts a high shelf at 5 kHz on the ten stage outputs by
// 1.25 dB per dB of air above the allowance, at most 12 dB. The "power" setting moves the
// allowance by 0.6 dB per 0.1.
//
// Engine thread (the audio thread live): apply allocates and locks nothing.
struct BrightnessShelf
{
    static constexpr std::int32_t kChannelCount = 10; // S, A, T, B, room; left then right

    // High-pass 150 Hz, low-pass 3000 Hz (body); high-pass 5000 Hz, low-pass min(0.45 x rate,
    // 12000) Hz (air).
    std::array<Biquad, 4> analysis{};
    std::array<Biquad, kChannelCount> shelves{}; // always equal coefficients
    float smoothedLow = 0.0f;  // averaged body-band energy of a step
    float smoothedHigh = 0.0f; // averaged air-band energy of a step
    float heardSeconds = 0.0f; // step audio that carried body-band energy
    float shelfGain = 0.0f;    // dB, -12..0
    float lastShelfGain = 1.0f; // dB the shelves were designed for; 1 (unreachable) after reset

    // Clears every filter state and the averages; the next apply designs everything afresh.
    void reset() noexcept;

    // Measures drySum[0 .. n-1] and then zeroes it, and shelves the ten channels in place (each
    // n samples). power is the "power" setting (used clamped to 0..1; a NaN counts as 0.5).
    // Audio thread.
    void apply(float* drySum, float* const* channels, std::int32_t n, float power, double sampleRate) noexcept;
};

} // namespace torvalune
