/*
 * Finishes presets in place from a list of rows and records the order in which they were matched.
 * Each row finds its preset by name and replaces its texts, then works its tweak, level trim and
 * default variant into the settings. The order getter reads the shared library and keeps no copy
 * here.
 */
#include "settings/presets/PresetCatalogue.h"

#include "settings/presets/PresetLibrary.h"

#include <algorithm>
#include <cstring>

namespace torvalune {

void applyCatalogue(PresetLibrary& library)
{
    applyCatalogue(library, catalogueEntries());
}

void applyCatalogue(PresetLibrary& library, std::span<const CatalogueEntry> entries)
{
    for (const CatalogueEntry& entry : entries)
    {
        // Compares the name as it stands now, so once a row has set a display name, later rows
        // find that preset only under the new one.
        const auto found = std::find_if(library.presets.begin(), library.presets.end(), [&](const ChoirPreset& p) {
            return std::strcmp(p.name, entry.presetName) == 0;
        });
        if (found == library.presets.end())
            continue;
        ChoirPreset& preset = *found;

        preset.category = entry.category;
        if (entry.displayName != nullptr)
            preset.name = entry.displayName;
        if (entry.description != nullptr)
            preset.description = entry.description;

        if (preset.variants.empty())
        {
            if (entry.tweak != nullptr)
                entry.tweak(preset.settings);
            preset.settings.choirLevelDb += entry.levelTrimDb;
            preset.baseSettings = preset.settings;
        }
        else
        {
            // Finish the base settings and re-derive the effective ones, so that the effective
            // settings stay the base settings with the default variant applied.
            if (entry.tweak != nullptr)
                entry.tweak(preset.baseSettings);
            preset.baseSettings.choirLevelDb += entry.levelTrimDb;
            // An index past the end picks the last variant: 5 with four variants becomes 3.
            if (entry.variant >= 0)
                preset.variantIndex = std::min(entry.variant, static_cast<int32_t>(preset.variants.size()) - 1);
            preset.settings = preset.baseSettings;
            preset.variants[static_cast<std::size_t>(preset.variantIndex)].apply(preset.settings);
        }

        library.catalogueOrder.push_back(static_cast<int32_t>(found - library.presets.begin()));
    }
}

const std::vector<int32_t>& catalogueOrder()
{
    return presetLibrary().catalogueOrder;
}

} // namespace torvalune
