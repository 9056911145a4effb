#pragma once

#include "settings/ChoirSettings.h"
#include "settings/presets/PresetVariant.h"

#include <cstdint>
#include <vector>

namespace torvalune {

// One built-in preset; the presets are the host's programs.
struct ChoirPreset
{
    const char* name;        // static text, unique within the library
    const char* description; // static text
    const char* category;    // static text, the menu group
    ChoirSettings settings;  // effective settings: the base settings with the default variant applied
    std::vector<PresetVariant> variants; // arrangement variants, may be empty
    int32_t variantIndex = 0;            // the default variant, inside `variants` (0 when empty)
    ChoirSettings baseSettings;          // the preset before any variant; read only with a menu
};

} // namespace torvalune
