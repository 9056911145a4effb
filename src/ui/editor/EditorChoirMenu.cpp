// The CHOIR menu and the SAVE button's proposal. Message thread only.

#include "plugin/TorvaluneProcessor.h"
#include "settings/presets/PresetLibrary.h"
#include "ui/Theme.h"
#include "ui/TorvaluneEditor.h"

#include <algorithm>
#include <cmath>

namespace torvalune::ui {

namespace {

// Fills the choir drop-down, acts on what is picked in it and proposes a name for saving. Saved
// choirs, factory presets and song keys share one menu, so each kind has its own id range, and the
// change handler tells them apart by range alone. A rebuild reloads the saved names first, because
// saved-choir ids are positions in that list and both the selection and the handler look names up
// in it. Picking a key writes the parameters and rebuilds, which puts the selection back on the
// current choir.
constexpr int kSavedChoirBase = 10000;
constexpr int kKeyAuto = 20000;
// Key ids interleave the scales: C major is 20001, C minor 20002, and B minor, the last, 20024.
constexpr int kKeyLast = 20024; // 20001 + 2 x 11 + 1
const char* const kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// An unknown id reads as 0, which the menu takes as automatic key and major scale.
float parameterValue(TorvaluneProcessor& processor, const char* id)
{
    const auto* value = processor.getParameters().getRawParameterValue(id);
    return value != nullptr ? value->load() : 0.0f;
}

// Choice parameters as the menu reads them: the nearest integer, halves away from zero.
int nearest(float value) { return static_cast<int>(std::lround(value)); }

} // namespace

// Joins the values that the key submenu and its title depend on, so a differing text means the
// built menu is out of date.
juce::String TorvaluneEditor::choirMenuSignature() const
{
    return processor.getDetectedKeyText() + "|" + juce::String(parameterValue(processor, "key")) + "|"
           + juce::String(parameterValue(processor, "scale"));
}

int TorvaluneEditor::currentChoirMenuId() const
{
    // A saved choir takes precedence over the program; if its name is not in the list, the
    // program's preset is selected instead.
    const auto choir = processor.getUserChoir();
    if (choir.isNotEmpty())
        if (const int index = savedChoirNames.indexOf(choir, false); index >= 0)
            return kSavedChoirBase + index;
    return processor.getCurrentProgram() + 1;
}

void TorvaluneEditor::rebuildChoirMenu()
{
    choirMenu.clear(juce::dontSendNotification);
    auto& root = *choirMenu.getRootMenu();

    savedChoirNames = TorvaluneProcessor::savedChoirNames();
    if (!savedChoirNames.isEmpty())
    {
        juce::PopupMenu mine;
        for (int i = 0; i < savedChoirNames.size(); ++i)
            mine.addItem(kSavedChoirBase + i, savedChoirNames[i]);
        root.addSubMenu("MY CHOIRS", mine);
    }

    // One submenu per run of presets of one category, in catalogue order.
    juce::String category;
    juce::PopupMenu group;
    const auto addGroup = [&] {
        if (category.isNotEmpty())
            root.addSubMenu(category, group);
    };
    for (const auto index : presetLibrary().catalogueOrder)
    {
        const auto& preset = presetAt(index);
        if (category != preset.category)
        {
            // The category is still empty at the first preset, so nothing is added then; the call
            // after the loop adds the last run.
            addGroup();
            group = {};
            category = preset.category;
        }
        group.addItem(index + 1, preset.name);
    }
    addGroup();

    menuSignature = choirMenuSignature();

    // The parameter holds 0 for automatic and 1 to 12 for C to B, so k is -1 for automatic and
    // otherwise an index into the note names.
    const int k = nearest(parameterValue(processor, "key")) - 1;
    const int s = nearest(parameterValue(processor, "scale"));
    const auto detected = processor.getDetectedKeyText();
    const auto gold = colour(colours::gold);

    juce::PopupMenu keys;
    juce::PopupMenu::Item autoItem(detected.isNotEmpty() ? "AUTO - your vocal is in " + detected
                                                         : juce::String("AUTO - the key of your vocal"));
    autoItem.setID(kKeyAuto);
    if (k < 0)
        autoItem.setColour(gold);
    keys.addItem(autoItem);
    keys.addSeparator();
    for (const int scale : {0, 1})
    {
        const bool minor = scale == 1;
        const bool chosenScale = minor ? s == 1 : s != 1;
        juce::PopupMenu notes;
        for (int i = 0; i < 12; ++i)
        {
            juce::PopupMenu::Item item(juce::String(kNoteNames[i]) + (minor ? " MINOR" : " MAJOR"));
            item.setID(kKeyAuto + 1 + 2 * i + scale);
            if (i == k && chosenScale)
                item.setColour(gold);
            notes.addItem(item);
        }
        keys.addSubMenu(minor ? "MINOR" : "MAJOR", notes, true, nullptr, k >= 0 && chosenScale);
    }

    juce::String title = "KEY: AUTO";
    if (k < 0)
    {
        if (detected.isNotEmpty())
            title << " (" << detected << ")";
    }
    else
    {
        title = juce::String("KEY: ") + kNoteNames[std::min(k, 11)] + (s == 1 ? " MINOR" : " MAJOR");
    }
    root.addSeparator();
    root.addSubMenu(title, keys);

    // Without a notification, so that a rebuild does not call the change handler and load the
    // choir again.
    choirMenu.setSelectedId(currentChoirMenuId(), juce::dontSendNotification);
}

void TorvaluneEditor::onChoirMenuChange()
{
    const int id = choirMenu.getSelectedId();
    if (id >= kKeyAuto && id <= kKeyLast)
    {
        int key = 0;
        if (id != kKeyAuto)
        {
            // The scale goes first, so the key never lands in the old scale.
            processor.setParameter("scale", static_cast<float>((id - kKeyAuto - 1) % 2));
            // Undoes the id formula: A minor is 20020, so 19 % 2 gives scale 1 and 19 / 2 + 1
            // gives key 10.
            key = (id - kKeyAuto - 1) / 2 + 1;
        }
        processor.setParameter("key", static_cast<float>(key));
        rebuildChoirMenu();
    }
    else if (id >= kSavedChoirBase && id - kSavedChoirBase < savedChoirNames.size())
    {
        processor.loadChoir(savedChoirNames[id - kSavedChoirBase]);
    }
    else if (id >= 1 && id < kSavedChoirBase)
    {
        processor.applyPreset(id - 1);
    }
}

juce::String TorvaluneEditor::proposedChoirName() const
{
    if (const auto choir = processor.getUserChoir(); choir.isNotEmpty())
        return choir; // saving again replaces it
    const auto base = "MY " + juce::String(presetAt(processor.getCurrentProgram()).name);
    if (!savedChoirNames.contains(base, false))
        return base;
    // Numbering starts at 2 and takes the first free name; the saved list is finite, so the loop
    // ends.
    for (int n = 2;; ++n)
        if (const auto name = base + " " + juce::String(n); !savedChoirNames.contains(name, false))
            return name;
}

void TorvaluneEditor::openSavePanel() { savePanel.open(proposedChoirName()); }

} // namespace torvalune::ui
