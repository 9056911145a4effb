/*
 * Builds the shared preset library and gives read access to it by index. The first call to
 * presetLibrary turns each table row into a record, appends it, then installs the variant menus
 * and the catalogue; presetCount and presetAt go through the same call, so whichever comes first
 * pays for the build. Menus are matched to presets by the names from the table, so the rows have
 * to be in place before them.
 */
#include "settings/presets/PresetLibrary.h"

#include "settings/ParameterSpec.h"
#include "settings/presets/PresetCatalogue.h"
#include "settings/presets/PresetTable.h"
#include "settings/presets/PresetVariant.h"

#include <algorithm>
#include <utility>

namespace torvalune {

const PresetLibrary& presetLibrary()
{
    // The lambda fills a local library first, so callers only see the finished one. Nothing called
    // from here may use presetLibrary or presetAt, since re-entering the initialisation of a
    // static is undefined.
    static const PresetLibrary library = [] {
        PresetLibrary built;
        buildPresetLibrary(built);
        return built;
    }();
    return library;
}

int32_t presetCount()
{
    return static_cast<int32_t>(presetLibrary().presets.size());
}

const ChoirPreset& presetAt(int32_t index)
{
    const std::vector<ChoirPreset>& presets = presetLibrary().presets;
    // With 47 presets the last index is 46, so 60 gives preset 46 and -3 gives preset 0.
    // std::clamp needs last >= 0, so the library must not be empty.
    const int32_t last = static_cast<int32_t>(presets.size()) - 1;
    return presets[static_cast<std::size_t>(std::clamp(index, 0, last))];
}

void addPreset(PresetLibrary& library, const char* name, const char* description,
               const ChoirSettings& settings)
{
    ChoirPreset preset;
    preset.name = name;
    preset.description = description;
    preset.category = "TORVALUNE";
    preset.settings = settings;
    library.presets.push_back(std::move(preset));
}

void micLevelsFromDb(ChoirSettings& settings, float mainDb, float closeDb, float roomDb) noexcept
{
    settings.mainGain = micLevelToGain(mainDb);
    settings.closeGain = micLevelToGain(closeDb);
    settings.roomGain = micLevelToGain(roomDb);
}

bool applyPresetTableRow(ChoirSettings& settings, const PresetTableRow& row)
{
    static constexpr const char* kPerformanceIds[7] = {"conductor", "tightness", "human", "power",
                                                       "diction",   "vibrato",   "breath"};
    bool ok = true;
    // The call stands left of && so that it still runs after an earlier failure; ok only remembers
    // that one occurred.
    ok = applyPresetChange(settings, changeChoice("style", row.style)) && ok;
    ok = applyPresetChange(settings, changeChoice("choir", row.choirType)) && ok;
    ok = applyPresetChange(settings, changeValue("people", static_cast<float>(row.people))) && ok;
    ok = applyPresetChange(settings, changeChoice("formation", row.formation)) && ok;
    for (std::size_t i = 0; i < row.performance.size(); ++i)
        ok = applyPresetChange(settings, changeValue(kPerformanceIds[i], row.performance[i])) && ok;
    ok = applyPresetChange(settings, changeValue("roomsize", row.roomSize)) && ok;
    ok = applyPresetChange(settings, changeValue("roomabsorb", row.roomAbsorb)) && ok;
    ok = applyPresetChange(settings, changeValue("reverbtime", row.reverbTime)) && ok;
    ok = applyPresetChange(settings, changeChoice("mictype", row.micType)) && ok;
    // The main level stays at 0 dB unless the row's other changes set it.
    micLevelsFromDb(settings, 0.0f, row.closeLevelDb, row.roomLevelDb);
    ok = applyPresetChange(settings, changeValue("choirlevel", row.choirLevelDb)) && ok;
    ok = applyPresetChanges(settings, row.otherChanges) && ok;
    return ok;
}

void buildPresetLibrary(PresetLibrary& library)
{
    library.presets.clear();
    library.catalogueOrder.clear();

    const std::span<const PresetTableRow> rows = presetTable();
    library.presets.reserve(rows.size());
    for (const PresetTableRow& row : rows)
    {
        ChoirSettings settings;
        applyPresetTableRow(settings, row);
        addPreset(library, row.name, row.description, settings);
        // addPreset has filled in the default category, replaced here by the row's.
        library.presets.back().category = row.category;
    }

    buildPresetVariants(library);
    applyCatalogue(library);
}

} // namespace torvalune
