/*
 * Writes parameter changes into a settings record by looking up each id's spec and calling its
 * setter, after turning a choice given as text into its index.
 */
#include "settings/presets/PresetChange.h"

#include "settings/ParameterSpec.h"

#include <cstring>

namespace torvalune {

bool applyPresetChange(ChoirSettings& settings, const PresetChange& change)
{
    // An entry without an id changes nothing and counts as applied.
    if (change.id == nullptr)
        return true;
    const ParameterSpec* spec = findParameterSpec(change.id);
    if (spec == nullptr)
        return false;

    if (spec->kind != ParameterKind::Choice)
    {
        if (change.choice != nullptr)
            return false;
        spec->setter(settings, change.value);
        return true;
    }

    if (change.choice == nullptr)
        return false;
    for (int32_t i = 0; i < spec->numChoices; ++i)
    {
        if (std::strcmp(spec->choices[i], change.choice) == 0)
        {
            // The setter takes a float, so the third choice is passed as 2.0.
            spec->setter(settings, static_cast<float>(i));
            return true;
        }
    }
    return false;
}

bool applyPresetChanges(ChoirSettings& settings, std::span<const PresetChange> changes)
{
    bool allApplied = true;
    // The call stands before && so that one failed change does not skip the later ones.
    for (const PresetChange& change : changes)
        allApplied = applyPresetChange(settings, change) && allApplied;
    return allApplied;
}

} // namespace torvalune
