/*
 * Attaches variant menus to presets and works out a preset's settings for a chosen variant.
 * setPresetVariants keeps an untouched copy in baseSettings, and presetSettings starts from that
 * copy on each call, so variants do not pile up on one another.
 */
#include "settings/presets/PresetLibrary.h"
#include "settings/presets/PresetVariant.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace torvalune {
namespace {

int32_t clampToMenu(int32_t index, std::size_t menuSize) noexcept
{
    // Tested first because menuSize - 1 would wrap round for an empty menu. With 4 entries, 9
    // becomes 3 and -1 becomes 0.
    if (menuSize == 0 || index < 0)
        return 0;
    return std::min(index, static_cast<int32_t>(menuSize - 1));
}

} // namespace

void setPresetVariants(PresetLibrary& library, const char* presetName, std::vector<PresetVariant> menu,
                       int32_t defaultIndex)
{
    // Every preset of that name gets the menu; the last one takes it over, the others copy it.
    ChoirPreset* last = nullptr;
    for (ChoirPreset& preset : library.presets)
        if (std::strcmp(preset.name, presetName) == 0)
            last = &preset;
    if (last == nullptr)
        return;

    const int32_t index = clampToMenu(defaultIndex, menu.size());
    for (ChoirPreset& preset : library.presets)
    {
        if (std::strcmp(preset.name, presetName) != 0)
            continue;
        // Must precede apply below, which changes settings in place.
        preset.baseSettings = preset.settings;
        // last is the final match, so no later preset needs menu after the move.
        if (&preset == last)
            preset.variants = std::move(menu);
        else
            preset.variants = menu;
        preset.variantIndex = index;
        if (!preset.variants.empty())
            preset.variants[static_cast<std::size_t>(index)].apply(preset.settings);
    }
}

ChoirSettings presetSettings(int32_t presetIndex, int32_t variantIndex)
{
    const ChoirPreset& preset = presetAt(presetIndex);
    if (preset.variants.empty())
        return preset.settings;
    ChoirSettings settings = preset.baseSettings;
    preset.variants[static_cast<std::size_t>(clampToMenu(variantIndex, preset.variants.size()))].apply(settings);
    return settings;
}

} // namespace torvalune
