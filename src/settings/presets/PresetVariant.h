#pragma once

#include "settings/ChoirSettings.h"

#include <cstdint>
#include <span>
#include <vector>

namespace torvalune {

struct PresetLibrary;
struct PresetChange;

// Overwrites a few arrangement fields of a record; reads nothing else.
using PresetAction = void (*)(ChoirSettings&);

// One entry of a preset's menu of arrangement variants.
struct PresetVariant
{
    const char* name;        // static text, the menu entry
    const char* description; // static text
    PresetAction apply;
};

// The distinct variant actions, numbered 1..presetActionCount in the order of their first use in
// the menus.
inline constexpr int32_t presetActionCount = 37;

// The action with that number, or null outside 1..presetActionCount.
PresetAction presetAction(int32_t number) noexcept;

// The parameter changes an action makes (empty outside 1..presetActionCount).
std::span<const PresetChange> presetActionChanges(int32_t number) noexcept;

// The variants that several menus copy unchanged.
inline constexpr std::size_t commonPresetVariantCount = 9;
std::span<const PresetVariant> commonPresetVariants() noexcept;

// For every preset named `presetName`: its effective settings become its base settings, `menu`
// becomes its menu, `defaultIndex` its variant index, and the effective settings are the base
// settings with that variant applied. An index outside the menu is clamped into it (an empty menu
// keeps index 0 and applies nothing). Without a matching preset the menu is dropped.
void setPresetVariants(PresetLibrary& library, const char* presetName, std::vector<PresetVariant> menu,
                       int32_t defaultIndex);

// Installs the built-in menus and default variants of every preset.
void buildPresetVariants(PresetLibrary& library);

// The settings of preset `presetIndex` (clamped like `presetAt`) with variant `variantIndex`
// (clamped to the menu) applied to its base settings; a preset without a menu gives its effective
// settings. Builds the library on first use.
ChoirSettings presetSettings(int32_t presetIndex, int32_t variantIndex);

} // namespace torvalune
