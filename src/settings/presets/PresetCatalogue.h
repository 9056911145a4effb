#pragma once

#include "settings/ChoirSettings.h"

#include <cstdint>
#include <span>
#include <vector>

namespace torvalune {

struct PresetLibrary;
struct PresetChange;

// Overwrites some fields of a record.
using SettingsTweak = void (*)(ChoirSettings&);

// One row of the catalogue: which preset the editor's preset menu shows, under which category,
// and how the catalogue finishes it.
struct CatalogueEntry
{
    const char* category;    // the menu group the preset moves to
    const char* presetName;  // the name as added, matched exactly
    const char* displayName; // replaces the name when set
    const char* description; // replaces the description when set
    int32_t variant;         // new default variant index, -1 keeps the preset's
    SettingsTweak tweak;     // may be null
    float levelTrimDb;       // added to the preset's choir level (dB)
};

inline constexpr std::size_t catalogueEntryCount = 20;

// The built-in catalogue rows in menu order.
std::span<const CatalogueEntry> catalogueEntries() noexcept;

// The parameter changes of the built-in row's tweak (empty for a row without one or out of range).
std::span<const PresetChange> catalogueTweakChanges(std::size_t row) noexcept;

// Applies the built-in catalogue rows to the library and records the catalogue order.
void applyCatalogue(PresetLibrary& library);

// Applies `entries` in order. A row whose preset name matches no preset does nothing and adds
// nothing to the order; otherwise the first preset of that name is finished and its index
// appended to the library's catalogue order.
void applyCatalogue(PresetLibrary& library, std::span<const CatalogueEntry> entries);

// The shared library's catalogue order (preset indices), building the library on first use.
const std::vector<int32_t>& catalogueOrder();

} // namespace torvalune
