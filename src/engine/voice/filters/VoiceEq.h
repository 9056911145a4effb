#pragma once

#include "engine/voice/filters/BiquadCascade.h"

#include <array>
#include <cstdint>

namespace torvalune {

enum class EqBandKind : std::uint8_t
{
    LowShelf = 0,
    Peaking = 1,
    HighShelf = 2,
};

struct EqBand
{
    EqBandKind kind = EqBandKind::Peaking;
    float frequency = 1000.0f; // Hz
    float q = 1.0f;            // used by peaking bands only; shelves have slope 1
    float gainDb = 0.0f;
};

// The EQ and source factors of one "tone" setting for one voice class.
struct VoiceEqPreset
{
    std::array<EqBand, 4> bands{};
    std::int32_t count = 0;
    float formantFactor = 1.0f;
    float breathFactor = 1.0f;
};

// Tones 1 OPERATIC, 2 BELT, 3 OPEN CHEST by [tone - 1][row]; row 0 for men (voice class 1), row 1
// for women and children. A row: low-shelf Hz, dB; peak-1 Hz, dB, Q; peak-2 Hz, dB, Q;
// high-shelf Hz, dB.
using VoiceEqRow = std::array<float, 10>;
extern const std::array<std::array<VoiceEqRow, 2>, 3> VoiceEqTable;

// Tones: 0 NATURAL (no bands), 1 OPERATIC, 2 BELT, 3 OPEN CHEST, 4 NASAL; other values are
// NATURAL. Voice classes: 0 woman, 1 man, 2 child. Pure; audio thread safe.
VoiceEqPreset voiceEqPreset(std::uint8_t tone, std::uint8_t voiceClass) noexcept;

// Designs the preset's bands into the first `count` sections of the cascade and sets `count`;
// memories are left as they are. A band kind other than LowShelf and HighShelf is designed as
// peaking. Audio thread safe.
void applyVoiceEq(BiquadCascade& cascade, std::uint8_t tone, std::uint8_t voiceClass, double sampleRate) noexcept;

} // namespace torvalune
