#pragma once

#include "settings/presets/ChoirPreset.h"

#include <cstdint>
#include <vector>

namespace torvalune {

// The built-in presets, built once on first use and read-only afterwards, so any thread may read
// the shared library without locking.
struct PresetLibrary
{
    std::vector<ChoirPreset> presets; // index = program number = "morphtarget" choice
    std::vector<int32_t> catalogueOrder; // preset indices of the editor's preset menu
};

// The shared library, built on the first call (thread-safe).
const PresetLibrary& presetLibrary();

// The number of presets (47).
int32_t presetCount();

// The preset at `index` clamped to [0, presetCount() - 1].
const ChoirPreset& presetAt(int32_t index);

// Appends a preset in the category "TORVALUNE" with `settings` as its effective settings and no
// variant menu.
void addPreset(PresetLibrary& library, const char* name, const char* description,
               const ChoirSettings& settings);

// Stores the main, close and room microphone levels given in dB as linear gains, by the rule of
// those parameters' setters (-59.9 dB and below is silent).
void micLevelsFromDb(ChoirSettings& settings, float mainDb, float closeDb, float roomDb) noexcept;

// Fills an empty library with the built-in presets, their variant menus and the catalogue.
void buildPresetLibrary(PresetLibrary& library);

} // namespace torvalune
