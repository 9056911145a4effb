#pragma once

#include "settings/ChoirSettings.h"

#include <span>

namespace torvalune {

// One parameter change of a built-in table (presets, variant actions, catalogue finishing),
// written in parameter units: a choice row by its choice text, every other row by its plain
// value (dB, seconds, metres, 1 or 0 for switches). Applying one goes through the parameter row's
// setter, so a preset stores exactly what setting the host parameter would store.
struct PresetChange
{
    const char* id;     // parameter id
    const char* choice; // choice text for a Choice row, null otherwise
    float value;        // plain parameter value when `choice` is null
};

constexpr PresetChange changeValue(const char* id, float value) noexcept
{
    return {id, nullptr, value};
}

constexpr PresetChange changeChoice(const char* id, const char* choice) noexcept
{
    return {id, choice, 0.0f};
}

constexpr PresetChange changeSwitch(const char* id, bool on) noexcept
{
    return {id, nullptr, on ? 1.0f : 0.0f};
}

// Applies one change. Returns false, and leaves the record alone, when the id names no
// parameter, a choice text is given for a row that is not a Choice row or names none of its
// choices, or a plain value is given for a Choice row. A null id is an empty slot: nothing to do.
bool applyPresetChange(ChoirSettings& settings, const PresetChange& change);

// Applies the changes in order; returns false when any of them could not be applied.
bool applyPresetChanges(ChoirSettings& settings, std::span<const PresetChange> changes);

} // namespace torvalune
