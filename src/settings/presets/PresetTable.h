#pragma once

#include "settings/presets/PresetChange.h"

#include <array>
#include <cstdint>
#include <span>

namespace torvalune {

// One built-in preset as added to the library, before its variants and the catalogue. Values are
// in parameter units; every parameter not named keeps its default.
struct PresetTableRow
{
    const char* name;
    const char* category;
    const char* description;
    const char* style;     // "style" choice text
    const char* choirType; // "choir" choice text
    int32_t people;
    const char* formation; // "formation" choice text
    // conductor, tightness, human, power, diction, vibrato, breath
    std::array<float, 7> performance;
    float roomSize;
    float roomAbsorb;
    float reverbTime; // seconds
    const char* micType; // "mictype" choice text
    float closeLevelDb;
    float roomLevelDb;
    float choirLevelDb;
    std::array<PresetChange, 8> otherChanges; // unused slots have a null id
};

inline constexpr std::size_t builtInPresetCount = 47;

// The 47 built-in presets in library order.
std::span<const PresetTableRow> presetTable() noexcept;

// Writes a row's settings into a default record; false when one of its changes names an unknown
// parameter or choice (that change is skipped).
bool applyPresetTableRow(ChoirSettings& settings, const PresetTableRow& row);

} // namespace torvalune
