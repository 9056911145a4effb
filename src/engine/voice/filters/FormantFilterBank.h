#pragma once

#include <array>
#include <cstdint>

namespace torvalune {

// The fixed sing-on vowels: kinds 1 AAH, 2 OOH, 3 OH, 4 MM (HUM); kind 0 is none.
struct SingOnFormantRow
{
    std::array<float, 5> formantHz;   // F1..F5
    std::array<float, 5> bandwidthHz; // BW1..BW5
    float antiHz;                     // anti-resonator; 0 = none
    float antiBandwidthHz;
    float levelDb;
};

// [0] men (voice class 1), [1] women and children (voice classes 0 and 2); row kind - 1.
extern const std::array<std::array<SingOnFormantRow, 4>, 2> SingOnFormantTable;

// Five cascade two-pole formant resonators whose coefficients glide over 5 ms to each new design,
// an optional anti-resonator (a zero pair), a 300 Hz one-pole pre-filter and an output gain that
// normalises the loudness over the harmonics of the sung pitch.
//
// Resonators run y = b0 x + a1 y1 + a2 y2 with a2 = -r^2 (the opposite sign convention of a
// biquad section).
struct FormantFilterBank
{
    struct Resonator
    {
        float b0 = 1.0f, a1 = 0.0f, a2 = 0.0f;
        float y1 = 0.0f, y2 = 0.0f;
        float targetB0 = 1.0f, targetA1 = 0.0f, targetA2 = 0.0f;
        float stepB0 = 0.0f, stepA1 = 0.0f, stepA2 = 0.0f;
    };

    std::array<Resonator, 5> resonators{};
    float c0 = 1.0f, c1 = 0.0f, c2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f;
    bool antiOn = false;
    float preCoefficient = 1.0f;
    float preState = 0.0f;
    float targetGain = 1.0f;
    float gain = 1.0f;
    float gainCoefficient = 1.0f;
    float levelDb = 0.0f; // level column of the last vowel set
    std::array<float, 5> lastFormants{};
    float lastPitch = 0.0f;
    std::uint32_t lastKind = 0;
    std::uint32_t lastClass = 0;
    std::int32_t glideLeft = 0;
    bool snapNext = true;
    double sampleRate = 48000.0;

    // Sets the rate; the next design is taken at once instead of gliding. Allocates nothing.
    void prepare(double fs) noexcept;

    // Clears every memory; the current coefficients and the gain jump to their targets.
    void reset() noexcept;

    // Designs the sing-on vowel `kind` (0 does nothing) for a voice class (0 woman, 1 man,
    // 2 child), a formant scale and the sung pitch. Redesigns only when the kind or class changed,
    // the pitch moved by more than 3 % or a formant by more than 1.5 %. Audio thread safe.
    void setVowel(std::uint32_t kind, std::uint32_t voiceClass, float formantScale, float pitchHz) noexcept;

    // New target coefficients for five formants (Hz) and an anti-resonator (antiFrequency 0 =
    // none), and the output gain that gives the pitch's harmonics unit mean power.
    void design(const std::array<float, 5>& frequencies, const std::array<float, 5>& bandwidths,
                float antiFrequency, float antiBandwidth, float pitchHz) noexcept;

    // One sample. Audio thread.
    float process(float x) noexcept;

    // After each block: memories below 1e-20 in magnitude become 0.
    void flushDenormals() noexcept;
};

} // namespace torvalune
