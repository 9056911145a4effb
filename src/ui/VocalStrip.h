#pragma once

#include "engine/handoff/StageSnapshot.h"
#include "plugin/records/TimelineDisplay.h"
#include "plugin/records/VocalSummary.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace torvalune {

class TorvaluneProcessor;

// The band at the bottom of the editor: LEARN VOCAL and CLEAR on the left (and, in the standalone
// program, PLAY beside CLEAR), on the right a card that shows the capture as it comes in, the
// learning, a prompt, or the learned vocal's waveform with the render's progress, the playhead and
// the exported choir to drag into the song. The editor's timer calls updateState; its refresh calls
// tickPlayhead and tickCapture. Message thread only.
class VocalStrip : public juce::Component
{
public:
    static constexpr int kPeakBlock = 512;  // captured samples per live peak
    static constexpr int kDragThreshold = 3; // pixels a press moves before the choir is dragged out

    explicit VocalStrip(TorvaluneProcessor& processor);

    void updateState(const StageSnapshot& snapshot);
    void tickCapture(const StageSnapshot& snapshot);
    void tickPlayhead(const StageSnapshot& snapshot);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseMove(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;

    // The card's painting geometry: inner x and width, the title line, the waveform area.
    struct CardGeometry
    {
        float innerX = 0.0f, innerWidth = 0.0f;
        float titleY = 0.0f, titleHeight = 0.0f;
        float waveTop = 0.0f, waveHeight = 0.0f, mid = 0.0f;
    };
    static CardGeometry geometry(juce::Rectangle<int> card) noexcept;
    // "m:ss" of whole seconds: 7 s gives "0:07", 750 s "12:30".
    static juce::String minutesSeconds(double seconds);
    // The seconds the live picture spans for a capture of `seconds`.
    static double visibleSpan(double seconds) noexcept { return std::max(10.0, 1.15 * seconds); }
    // The text after the learned vocal's duration for an align state and the vocal's start in the song.
    static juce::String placementText(std::int32_t alignState, std::int64_t startSample, double sampleRate);

    // Starts the external drag of the files (the framework's, not letting the target move them);
    // `finished` runs when the drag ends; false when no drag started. Tests put in a recorder.
    using ExternalDrag = std::function<bool(const juce::StringArray& files, std::function<void()> finished)>;
    void setExternalDrag(ExternalDrag drag) { externalDrag = std::move(drag); }
    // The settings hash an export must carry to be dragged: the processor's, unless a test puts
    // in another.
    using SettingsHash = std::function<std::uint64_t()>;
    void setSettingsHash(SettingsHash hash) { settingsHash = std::move(hash); }

    // What a test may read.
    juce::TextButton& learn() noexcept { return learnButton; }
    juce::TextButton& clear() noexcept { return clearButton; }
    juce::TextButton& audition() noexcept { return auditionButton; }
    juce::Rectangle<int> cardBounds() const noexcept { return card; }
    const std::vector<float>& capturePeaks() const noexcept { return livePeaks; }
    const std::vector<std::pair<float, float>>& pitchPoints() const noexcept { return pitchTrace; }
    bool isRenderingShown() const noexcept { return renderingShown; }
    bool isDragReady() const noexcept { return dragReady; }
    bool isHovering() const noexcept { return hover; }
    bool isDragging() const noexcept { return dragging; }
    const juce::StringArray& filesToDrag() const noexcept { return dragFiles; }
    const juce::String& dragStatusText() const noexcept { return dragText; }
    int stateRepaintCount() const noexcept { return stateRepaints; } // card repaints updateState asked for
    // The rectangle tickPlayhead repaints around the playhead; empty when none is drawn.
    juce::Rectangle<int> playheadArea() const;

private:
    bool capturing() const noexcept;
    bool busy() const noexcept;
    bool learned() const noexcept { return summary.durationSeconds > 0.0 && !summary.typed; }
    bool acceptsMouse(juce::Point<float> p) const noexcept;
    void onLearnClicked();
    void onClearClicked();
    void onAuditionClicked();
    void layoutButtons();
    void resetCapture();
    void updateDrag();
    void updateAudition(bool isCapturing, bool isBusy);
    void paintCapture(juce::Graphics& g, const CardGeometry& c);
    void paintLearning(juce::Graphics& g, const CardGeometry& c);
    void paintPrompt(juce::Graphics& g, const CardGeometry& c);
    void paintLearned(juce::Graphics& g, const CardGeometry& c);
    void paintDragArea(juce::Graphics& g);
    void title(juce::Graphics& g, const CardGeometry& c, const juce::String& text, juce::Colour colour);
    std::uint64_t paintKey() const;

    TorvaluneProcessor& processor;
    juce::TextButton learnButton{"LEARN VOCAL"}, clearButton{"CLEAR"}, auditionButton{"PLAY"};
    bool hostGivesTransport = true; // false in the standalone program: the strip offers PLAY
    juce::StringArray dragFiles;
    juce::String dragText;
    float exportProgress = -1.0f;
    bool dragReady = false, hover = false, dragging = false, renderingShown = false;
    float renderedFraction = 0.0f, readyFrom = 0.0f, readyTo = 0.0f;
    juce::Point<float> mousePosition;
    StageSnapshot snapshot;
    VocalSummary summary;
    TimelineDisplay timeline;
    std::int32_t alignState = 0;
    std::int64_t vocalStart = 0;
    std::vector<float> livePeaks;
    std::vector<std::pair<float, float>> pitchTrace; // seconds, MIDI note
    std::vector<float> block;                        // scratch for one peak block
    int analysedCount = 0, lastCount = 0;
    bool captureSeen = false;
    int updateCount = 0;
    std::uint64_t paintedKey = 0;
    int stateRepaints = 0;
    juce::Rectangle<int> card;
    ExternalDrag externalDrag;
    SettingsHash settingsHash;
    juce::Component::SafePointer<VocalStrip> self{this};
};

} // namespace torvalune
