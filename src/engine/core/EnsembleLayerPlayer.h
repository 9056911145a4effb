#pragma once

#include <array>
#include <cstdint>

namespace torvalune {

struct BankUnit;
struct BankUnitSet;

// Plays one section's ensemble sound: the bank's ensemble unit nearest to what the section sings,
// looping its sustain region, with an 80 ms cross-fade from unit to unit and a linear gain ramp
// over each call. It owns nothing: the units belong to the bank, which outlives every call; clear
// it whenever the bank changes.
//
// Engine thread (the audio thread live): render allocates and locks nothing.
struct EnsembleLayerPlayer
{
    struct Voice
    {
        const BankUnit* unit = nullptr;
        double position = 0.0; // samples into the unit's audio
        float fade = 0.0f;     // 0..1
        float fadeTarget = 0.0f;
    };

    std::int32_t sampleRate = 48000;
    std::array<Voice, 2> voices{}; // the first fades in, the second out
    const BankUnit* current = nullptr;
    float lastGain = 0.0f;

    // Drops every unit and the gain; the sample rate stays.
    void clear() noexcept;

    // Overwrites out[0 .. n-1]: the unit of `units` nearest to (vowel row, MIDI pitch, power) at
    // gain, ramped from the last call's gain. No set, an empty set or no gain give silence (and a
    // last gain of 0). Audio thread.
    void render(float* out, std::int32_t n, const BankUnitSet* units, std::int32_t vowel, float midiPitch,
                float power, float gain) noexcept;
};

} // namespace torvalune
