#pragma once

#include "engine/handoff/StageSnapshot.h"
#include "ui/SaveChoirPanel.h"
#include "ui/StageView.h"
#include "ui/TorvaluneLook.h"
#include "ui/VocalStrip.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace torvalune {
class TorvaluneProcessor;
}

namespace torvalune::ui {

// The plug-in's window. Everything is laid out once at 1180 x 780 logical pixels inside Content;
// resizing the window only rescales Content uniformly. A 66 ms timer copies the processor's state
// into texts and enables; the display's vertical blank animates the stage. Message thread only.
class TorvaluneEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int kDesignWidth = 1180, kDesignHeight = 780;

    explicit TorvaluneEditor(TorvaluneProcessor& processor);
    ~TorvaluneEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // The vertical-blank refresh, given its timestamp in seconds.
    void onVBlank(double seconds);
    void endResizeQuality();
    void layoutContent();
    // Only "RENDER AGAIN" (a failed render, a learned vocal) posts a render; other texts ignore clicks.
    void onStatusClicked();
    // MUTE and SOLO: the parameter is set, its opposite cleared, so the lead is never both.
    void toggleExclusive(const char* id, const char* opposite);
    // Buttons, menus and sliders never take the keyboard, so the stage keeps it for its keys.
    static void removeControlFocus(juce::Component& component);

    // The CHOIR menu: built presets, MY CHOIRS and the key entries. Rebuilt only when its signature
    // changes, after a key choice and after a save; never while its popup shows.
    void rebuildChoirMenu();
    // The detected key text, "key" and "scale", joined with "|".
    juce::String choirMenuSignature() const;
    // The listed saved choir's id when one is loaded, else the current program's.
    int currentChoirMenuId() const;
    void onChoirMenuChange();
    // SAVE: the panel opens with the loaded saved choir's name, else the first free "MY <preset>".
    void openSavePanel();
    juce::String proposedChoirName() const;

    // The processor state the timer turns into the status button, read once per tick.
    struct StatusInputs
    {
        std::int32_t learnState = 0;
        bool learnBusy = false;
        bool learned = false;
        std::int32_t studioState = 0;
        bool cacheValid = false;
    };

    // The background behind every child, rendered once per physical scale.
    class Content : public juce::Component
    {
    public:
        Content();
        ~Content() override;
        void paint(juce::Graphics& g) override;
        void paintOverChildren(juce::Graphics& g) override;
        void resized() override;

        const juce::Image& backdropImage() const noexcept { return backdrop; }
        float backdropPhysicalScale() const noexcept { return backdropScale; }

    private:
        juce::Image backdrop;
        float backdropScale = 0.0f;
    };

    // What a test may read or drive.
    void tickForTest() { timerCallback(); }
    Content& contentComponent() noexcept { return content; }
    StageView& stageView() noexcept { return stage; }
    VocalStrip& vocalStrip() noexcept { return strip; }
    juce::ComboBox& choirMenuBox() noexcept { return choirMenu; }
    juce::TextButton& status() noexcept { return statusButton; }
    juce::TextButton& mute() noexcept { return muteButton; }
    juce::TextButton& solo() noexcept { return soloButton; }
    juce::TextButton& save() noexcept { return saveButton; }
    SaveChoirPanel& saveChoirPanel() noexcept { return savePanel; }
    const juce::StringArray& listedChoirNames() const noexcept { return savedChoirNames; }
    // Replaces what the processor says for the status button (nullopt: the processor again).
    void setStatusInputsForTest(std::optional<StatusInputs> inputs) { statusOverride = inputs; }
    // Replaces the millisecond counter behind the fallback clock, the resize window and the strip
    // animation (empty: the real counter again). The refresh's timestamp stays the caller's.
    void setClockForTest(std::function<double()> millisecondCounter) { clockForTest = std::move(millisecondCounter); }
    bool isResizing() const noexcept { return resizing; }
    float shownRenderProgress() const noexcept { return shownProgress; }
    double lastRefreshSeconds() const noexcept { return lastVBlankSeconds; }
    double lastFrameTimeMs() const noexcept { return frameTimeMs; }
    // The status text for the given states, first rule that holds.
    static juce::String statusText(bool learning, bool learned, int studioState, bool phrasesValid);
    // One progress step: p shown, r the real fraction, shown false when the last tick showed none.
    static float stepProgress(float p, float r, bool shown) noexcept;

private:
    void timerCallback() override;
    void refreshTexts(const StageSnapshot& snapshot);
    void refreshChoirMenu(const juce::String& choir, bool listed);
    StatusInputs readStatusInputs() const;
    double nowMs() const;

    double lastVBlankSeconds = 0.0;
    double frameTimeMs = 0.0;
    double lastStripRepaintMs = 0.0;
    bool resizing = false;
    double resizeStartMs = 0.0;
    juce::String menuSignature;
    TorvaluneProcessor& processor;
    TorvaluneLook look;
    Content content;
    juce::TooltipWindow tooltips;
    StageView stage;
    juce::ComboBox choirMenu;
    juce::TextButton statusButton;
    float shownProgress = 0.0f;
    bool progressShown = false;
    juce::TextButton muteButton, soloButton, saveButton;
    SaveChoirPanel savePanel;
    juce::StringArray savedChoirNames;
    VocalStrip strip;
    juce::VBlankAttachment vblank;
    std::optional<StatusInputs> statusOverride;
    std::function<double()> clockForTest;
    StageSnapshot snapshot; // the timer's and the refresh's scratch copy
};

} // namespace torvalune::ui
