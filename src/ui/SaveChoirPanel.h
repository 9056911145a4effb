#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace torvalune::ui {

// The small panel in which the user names the current choir before it is saved under MY CHOIRS.
// Not modal: the window stays usable while it shows. It hides itself before onSave runs, so it
// never learns whether saving succeeded. Message thread only.
class SaveChoirPanel : public juce::Component
{
public:
    static constexpr int kMaxNameLength = 60; // characters

    SaveChoirPanel();
    ~SaveChoirPanel() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // Shows the panel with `name` in the field, all of it selected and the field focused.
    void open(const juce::String& name);
    // Hides the panel and calls onSave with the trimmed name; an empty name does nothing.
    void submit();

    std::function<void(const juce::String&)> onSave;

    // What a test may read or drive.
    juce::TextEditor& nameField() noexcept { return nameEditor; }
    juce::TextButton& save() noexcept { return saveButton; }
    juce::TextButton& cancel() noexcept { return cancelButton; }

private:
    void updateSaveEnabled();

    juce::TextEditor nameEditor;
    juce::TextButton saveButton{"SAVE"}, cancelButton{"CANCEL"};
};

} // namespace torvalune::ui
