#pragma once

#include "banks/SingerSourceBank.h"

#include <cstdint>
#include <vector>

namespace torvalune {

// What a renderer asks a singer's recorded units for.
struct UnitRequest
{
    std::int32_t vowelRow = -1;    // wanted vowel-formant row, -1 none
    std::uint8_t noiseType = 0;    // wanted noise type for consonants, 0..10
    float pitchHz = 0.0f;          // pitch to be sung, 0 = no preference
    float level = 0.0f;            // loudness to be sung, 0..1
    std::uint8_t articulation = 0; // 0..6
    std::int32_t variant = 0;      // chooses among equally good units
};

inline constexpr int kArticulationCount = 7;

// Everything here reads a published bank and runs on the audio thread: no allocation, no lock.

// A unit among the near-best of `list` (indices into `units`): those within 0.45 of the best cost,
// at most 16, chosen by the request's variant. Null for an empty list or when no unit has a
// finite cost.
const BankUnit* pickUnit(const std::vector<BankUnit>& units, const std::vector<std::int32_t>& list,
                         const UnitRequest& request) noexcept;

// 0 within 3 semitones, 1 within 5, 2 within 8, else 3 (the pieces of the pitch cost).
std::uint8_t pitchDistanceClass(float semitones) noexcept;

// "sustain", "attack", "release", "transition", "breath", "whisper", "shout"; above 6 "shout".
const char* articulationName(std::uint8_t index) noexcept;

} // namespace torvalune
