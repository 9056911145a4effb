#pragma once

#include <array>
#include <cstdint>

namespace torvalune {

struct BankUnit;
struct BankUnitSet;

// What the ensemble layer reads of one sounding singer's voice.
struct EnsembleSinger
{
    float envelope = 0.0f;
    std::array<float, 3> vowelWeights{1.0f, 0.0f, 0.0f};
    std::array<std::uint8_t, 3> vowelRows{2, 2, 2};
};

// What a section's sounding singers ask of its layer: the vowel row of the loudest voice (its
// most weighted row; ties go to the lower slot and the earlier row; row 2 without singers) and
// their mean envelope (0 without singers).
struct EnsembleTarget
{
    std::int32_t vowel = 2;
    float averageLevel = 0.0f;
};

EnsembleTarget ensembleTarget(const EnsembleSinger* singers, std::int32_t count) noexcept;

// sqrt(max(sounding, 1)) x smoothed level x body x section gain.
float ensembleLayerGain(std::int32_t sounding, float smoothedLevel, float body, float sectionGain) noexcept;

// The integer centre of a section's default range, MIDI: 70, 63, 57, 50.
float ensembleDefaultPitch(std::int32_t section) noexcept;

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
