#pragma once

#include "engine/core/StageSnapshot.h"
#include "plugin/records/VocalSummary.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace torvalune {

class TorvaluneProcessor;

// The band at the bottom of the editor: LEARN VOCAL and CLEAR on the left, on the right a card
// that shows the capture as it comes in, the learning, a prompt, or the learned vocal's waveform.
// The editor's timer calls updateState; its refresh calls tickCapture. Message thread only.
class VocalStrip : public juce::Component
{
public:
    static constexpr int kPeakBlock = 512; // captured samples per live peak

    explicit VocalStrip(TorvaluneProcessor& processor);

    void updateState(const StageSnapshot& snapshot);
    void tickCapture(const StageSnapshot& snapshot);

    void paint(juce::Graphics& g) override;
    void resized() override;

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

    // What a test may read.
    juce::TextButton& learn() noexcept { return learnButton; }
    juce::TextButton& clear() noexcept { return clearButton; }
    juce::Rectangle<int> cardBounds() const noexcept { return card; }
    const std::vector<float>& capturePeaks() const noexcept { return livePeaks; }
    const std::vector<std::pair<float, float>>& pitchPoints() const noexcept { return pitchTrace; }
    bool isRenderingShown() const noexcept { return renderingShown; }

private:
    bool capturing() const noexcept;
    bool busy() const noexcept;
    void resetCapture();
    void paintCapture(juce::Graphics& g, const CardGeometry& c);
    void paintLearning(juce::Graphics& g, const CardGeometry& c);
    void paintPrompt(juce::Graphics& g, const CardGeometry& c);
    void paintLearned(juce::Graphics& g, const CardGeometry& c);
    void title(juce::Graphics& g, const CardGeometry& c, const juce::String& text, juce::Colour colour);

    TorvaluneProcessor& processor;
    juce::TextButton learnButton{"LEARN VOCAL"}, clearButton{"CLEAR"};
    bool renderingShown = false;
    StageSnapshot snapshot;
    VocalSummary summary;
    std::vector<float> livePeaks;
    std::vector<std::pair<float, float>> pitchTrace; // seconds, MIDI note
    std::vector<float> block;                        // scratch for one peak block
    int analysedCount = 0, lastCount = 0;
    bool captureSeen = false;
    int updateCount = 0;
    juce::Rectangle<int> card;
};

} // namespace torvalune
