/*
 * Builds the plug-in window, passes clicks on to the processor and brings the processor's state
 * back to the screen. Two clocks share one snapshot member: onVBlank() animates the stage and
 * strip, while timerCallback() refreshes the menu, texts and toggles and takes over the animation
 * when the refresh falls silent. A click on MUTE or SOLO only changes parameters; the button
 * lights when a later tick reads them back. Drawing hints such as "status", "progress" and
 * "segment" travel to the look-and-feel as component properties, so both sides must use the same
 * names.
 */
#include "ui/TorvaluneEditor.h"

#include "plugin/TorvaluneProcessor.h"
#include "settings/presets/PresetLibrary.h"
#include "ui/Theme.h"

#include <algorithm>
#include <cmath>

namespace torvalune::ui {

namespace {

constexpr int kTimerMs = 66;
constexpr double kResizeSettleMs = 150.0;
// Refreshes closer together than 13.3 ms are dropped. At 120 Hz they come 8.3 ms apart, so every
// second one passes and the stage runs at 60 frames a second.
constexpr double kMinFrameSeconds = 1.0 / 75.0;
constexpr double kFirstFrameSeconds = 1.0 / 60.0;
constexpr double kFallbackAfterMs = 200.0;
// Matches the 66 ms timer, whose ticks drive the stage when no refresh arrives, so the animation
// keeps roughly its real speed.
constexpr float kFallbackFrameSeconds = 1.0f / 15.0f;
// Used twice, for the panel painted into the backdrop and for the bounds of the strip above it, so
// the two cannot drift apart.
const juce::Rectangle<int> kStripArea{16, 644, 1148, 120};
const juce::Rectangle<int> kLeadLabelArea{656, 17, 50, 30};
const juce::Rectangle<int> kBrandArea{18, 10, 260, 44};

const char* const kStatusTipRetry = "The choir's render did not finish: click to render it again.";
const char* const kStatusTip = "The choir for your learned vocal. It renders by itself when you learn a vocal and "
                               "when you choose another choir.";

// Treats a parameter as on from 0.5 upwards; an id the processor does not know reads as off.
bool parameterOn(TorvaluneProcessor& processor, const char* id)
{
    const auto* value = processor.getParameters().getRawParameterValue(id);
    return value != nullptr && value->load() >= 0.5f;
}

} // namespace

TorvaluneEditor::Content::Content() = default;
TorvaluneEditor::Content::~Content() = default;

// Dropping the image makes the next paint() render the backdrop again.
void TorvaluneEditor::Content::resized() { backdrop = {}; }

void TorvaluneEditor::Content::paint(juce::Graphics& g)
{
    // The backdrop is kept in physical pixels, so a window scaled by 1.5 gets an image of 1770 x
    // 1170. Changes of up to 0.01 in scale reuse the old image, which spares a full render for
    // rounding noise.
    const float s = physicalScale(g);
    if (backdrop.isNull() || std::abs(s - backdropScale) > 0.01f)
    {
        // An image needs at least one pixel each way, even at a tiny scale.
        const int w = std::max(1, juce::roundToInt(kDesignWidth * s));
        const int h = std::max(1, juce::roundToInt(kDesignHeight * s));
        backdrop = juce::Image(juce::Image::ARGB, w, h, true);
        juce::Graphics b(backdrop);
        b.addTransform(juce::AffineTransform::scale(s));
        const juce::Rectangle<float> area(0.0f, 0.0f, static_cast<float>(kDesignWidth), static_cast<float>(kDesignHeight));
        b.setColour(colour(colours::background));
        b.fillRect(area);
        if (const auto& ambient = Theme::get().ambient; ambient.isValid())
        {
            b.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            // The picture fills the whole area and overflows where its proportions differ, so no
            // bare edges remain. Without a valid picture the plain background colour stays.
            b.drawImageWithin(ambient, 0, 0, kDesignWidth, kDesignHeight,
                              juce::RectanglePlacement::centred | juce::RectanglePlacement::fillDestination);
        }
        // Darkens only the lower part: nothing above y 492, about alpha 70 at y 636 and 140 at the
        // bottom edge.
        b.setGradientFill(juce::ColourGradient(colour(colours::background).withAlpha(0.0f), 0.0f, 492.0f,
                                               withAlpha(colours::background, std::uint8_t{140}), 0.0f, 780.0f, false));
        b.fillRect(area);
        drawPanel(b, kStripArea.toFloat(), 18.0f, 1.0f);
        backdropScale = s;
    }
    // The image already has about the size it covers on screen, so cheap resampling loses little
    // and keeps each repaint short.
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.drawImage(backdrop, 0, 0, kDesignWidth, kDesignHeight, 0, 0, backdrop.getWidth(), backdrop.getHeight());
}

// The stage spans the full width down to y 632, so text drawn in paint() would lie beneath it.
// Each part is skipped when the repainted region does not touch it, which matters because the
// stage repaints often.
void TorvaluneEditor::Content::paintOverChildren(juce::Graphics& g)
{
    if (g.clipRegionIntersects(kLeadLabelArea))
    {
        g.setColour(colour(colours::dim));
        g.setFont(Theme::labelFont(9.5f));
        g.drawText("LEAD", kLeadLabelArea, juce::Justification::centredRight, true);
    }
    if (g.clipRegionIntersects(kBrandArea))
    {
        if (const auto& logo = Theme::get().logo; logo.isValid())
        {
            g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            g.drawImage(logo, juce::Rectangle<float>(22.0f, 14.0f, 36.0f, 36.0f), juce::RectanglePlacement::stretchToFit);
        }
        g.setColour(colour(colours::ink));
        g.setFont(Theme::displayFont(21.0f));
        g.drawText("HALVESTRA", juce::Rectangle<int>(68, 13, 210, 26), juce::Justification::centredLeft, true);
        g.setColour(withAlpha(colours::gold, std::uint8_t{178}));
        g.setFont(Theme::labelFont(8.0f));
        g.drawText("VORNHALE", juce::Rectangle<int>(69, 37, 200, 12), juce::Justification::centredLeft, true);
    }
}

TorvaluneEditor::TorvaluneEditor(TorvaluneProcessor& p)
    : juce::AudioProcessorEditor(p),
      processor(p),
      tooltips(this, 600),
      stage(p),
      statusButton("LEARN A VOCAL"),
      muteButton("MUTE"),
      soloButton("SOLO"),
      saveButton("SAVE"),
      strip(p),
      vblank(this, [this] { onVBlank(juce::Time::getMillisecondCounterHiRes() * 0.001); })
{
    // Paired with Theme::release() in the destructor; the two calls must stay balanced.
    Theme::retain();

    content.getProperties().set("menuParent", true);
    addAndMakeVisible(content);
    content.addAndMakeVisible(stage);

    choirMenu.getProperties().set("hero", true);
    choirMenu.getProperties().set("caption", "CHOIR");
    choirMenu.setTextWhenNothingSelected("CHOOSE");
    rebuildChoirMenu();
    choirMenu.onChange = [this] { onChoirMenuChange(); };
    content.addAndMakeVisible(choirMenu);

    statusButton.getProperties().set("status", true);
    statusButton.onClick = [this] { onStatusClicked(); };
    statusButton.setTooltip(kStatusTip);
    content.addAndMakeVisible(statusButton);

    // Segment 1 rounds only the left corners and segment 3 only the right ones. With MUTE ending
    // at x 772, where SOLO begins, the two read as one pill.
    muteButton.getProperties().set("segment", 1);
    soloButton.getProperties().set("segment", 3);
    muteButton.setTooltip("Mute your vocal: only the choir is heard (as double-clicking the LEAD).");
    soloButton.setTooltip("Solo your vocal: only your vocal is heard, the choir silent. Only what you hear: the "
                          "choir's render and the file you drag stay as they are.");
    muteButton.onClick = [this] { toggleExclusive("leadmute", "leadsolo"); };
    soloButton.onClick = [this] { toggleExclusive("leadsolo", "leadmute"); };
    content.addAndMakeVisible(muteButton);
    content.addAndMakeVisible(soloButton);

    saveButton.setTooltip("Save this choir - its settings and where everyone stands - in the CHOIR menu under MY CHOIRS.");
    saveButton.onClick = [this] { openSavePanel(); };
    // Added hidden; refreshTexts() shows it while the status reads "CHOIR READY".
    content.addChildComponent(saveButton);

    // The panel hides before the save runs; a save that fails opens it again with the name, so
    // the name is not lost and the user sees the choir was not kept.
    savePanel.onSave = [this](const juce::String& name) {
        if (processor.saveChoir(name))
            rebuildChoirMenu();
        else
            savePanel.open(name);
    };
    content.addChildComponent(savePanel);
    content.addAndMakeVisible(strip);

    layoutContent();
    setLookAndFeel(&look);

    setResizable(true, true);
    // The window can range from 885 x 585 to 2360 x 1560.
    setResizeLimits(kDesignWidth * 3 / 4, kDesignHeight * 3 / 4, kDesignWidth * 2, kDesignHeight * 2);
    // resized() takes its scale from the width alone, so without this fixed ratio Content would be
    // cut off or leave a gap at the bottom.
    if (auto* constrainer = getConstrainer())
        constrainer->setFixedAspectRatio(static_cast<double>(kDesignWidth) / kDesignHeight);
    // Calls resized() at once, but the editor is not showing yet, so this first sizing does not
    // start the resize mode.
    setSize(kDesignWidth, kDesignHeight);

    startTimer(kTimerMs);
    processor.warmStudioVoices();
    // Walks the children that exist now, so it has to come after they have all been added.
    removeControlFocus(*this);
}

TorvaluneEditor::~TorvaluneEditor()
{
    stopTimer();
    // The look is a member and dies before the base component does, so it must be detached while
    // it still exists.
    setLookAndFeel(nullptr);
    // The flag behind setResizing() lives outside this class. An editor closed in the middle of a
    // resize has to clear it, or it would stay set after the window is gone.
    if (resizing)
        setResizing(false);
    Theme::release();
}

// Positions are design pixels and do not depend on the window size. The status button ends at x
// 1164, flush with the strip, and the save panel sits in the middle of the 1180 x 632 stage.
void TorvaluneEditor::layoutContent()
{
    content.setBounds(0, 0, kDesignWidth, kDesignHeight);
    stage.setBounds(0, 0, 1180, 632);
    choirMenu.setBounds(282, 14, 300, 36);
    statusButton.setBounds(928, 17, 236, 30);
    saveButton.setBounds(844, 17, 76, 30);
    soloButton.setBounds(772, 17, 60, 30);
    muteButton.setBounds(712, 17, 60, 30);
    savePanel.setBounds(360, 216, 460, 200);
    strip.setBounds(kStripArea);
}

void TorvaluneEditor::paint(juce::Graphics& g) { g.fillAll(colour(colours::background)); }

void TorvaluneEditor::resized()
{
    // A window 1770 pixels wide gives 1.5. The children keep their bounds; only the transform
    // changes.
    const float scale = static_cast<float>(getWidth()) / static_cast<float>(kDesignWidth);
    content.setTransform(juce::AffineTransform::scale(scale, scale));
    if (isShowing())
    {
        resizing = true;
        setResizing(true);
        // Every further size change restarts the wait, so a long drag stays in resize mode until
        // 150 ms after its last step.
        resizeStartMs = nowMs();
    }
}

double TorvaluneEditor::nowMs() const
{
    return clockForTest ? clockForTest() : juce::Time::getMillisecondCounterHiRes();
}

// Both clocks call this, so the mode also ends when the display refresh has stopped. The full
// repaint replaces what was drawn while resizing.
void TorvaluneEditor::endResizeQuality()
{
    if (!resizing || nowMs() - resizeStartMs < kResizeSettleMs)
        return;
    resizing = false;
    setResizing(false);
    repaint();
}

void TorvaluneEditor::onVBlank(double seconds)
{
    double dt = kFirstFrameSeconds;
    if (lastVBlankSeconds > 0.0)
    {
        // A dropped refresh leaves lastVBlankSeconds alone, so the next one measures from the last
        // frame that ran and no time is lost. A repeated or earlier timestamp is dropped as well.
        dt = seconds - lastVBlankSeconds;
        if (dt < kMinFrameSeconds)
            return;
    }
    lastVBlankSeconds = seconds;
    // Tells timerCallback() that the refresh is alive. It comes from nowMs() rather than from the
    // timestamp because the timer compares it with nowMs().
    frameTimeMs = nowMs();
    processor.getEngine().readSnapshot(snapshot);
    stage.tick(snapshot, static_cast<float>(dt));
    strip.tickPlayhead(snapshot);
    strip.tickCapture(snapshot);
    endResizeQuality();
    // Limits these repaints to one per 30 ms, which is every second frame at 60 Hz. The status
    // button is included because its moving sheen is computed from the time at each paint.
    if (strip.isRenderingShown() && frameTimeMs - lastStripRepaintMs >= 30.0)
    {
        lastStripRepaintMs = frameTimeMs;
        strip.repaint(strip.cardBounds());
        statusButton.repaint();
    }
}

// The order matters: learning hides everything else, and a missing vocal hides the render states.
// State 2 without valid phrases falls through to "RENDERING", as does any state other than 1 to 3.
// refreshTexts() compares these strings to choose the button's behaviour, so a changed wording
// must be changed there too.
juce::String TorvaluneEditor::statusText(bool learning, bool learned, int studioState, bool phrasesValid)
{
    if (learning)
        return "LEARNING";
    if (!learned)
        return "LEARN A VOCAL";
    if (studioState == 1)
        return "RENDERING THE CHOIR";
    if (studioState == 3)
        return "RENDER AGAIN";
    if (studioState == 2 && phrasesValid)
        return "CHOIR READY";
    return "RENDERING";
}

float TorvaluneEditor::stepProgress(float p, float r, bool shown) noexcept
{
    // A new run starts from zero. So does a bar more than 0.25 ahead of the real fraction, since
    // the render must have begun again.
    if (!shown || p > r + 0.25f)
        p = 0.0f;
    // Far behind, the bar closes a fifth of the gap per tick: with r at 0.5 it goes from 0 to 0.1,
    // then 0.18.
    if (r - 0.01f > p)
        return p + (r - p) * 0.2f;
    // Once it has caught up, the bar creeps on by at most 0.0015 per tick, slowing towards r +
    // 0.1, so it keeps moving while r stands still. The maximum with zero stops it from running
    // backwards when r drops a little, and the cap keeps it short of full.
    return std::min(0.99f, p + std::max(0.0f, r + 0.1f - p) * 0.0015f / 0.11f);
}

void TorvaluneEditor::timerCallback()
{
    processor.getEngine().readSnapshot(snapshot);
    const auto choir = processor.getUserChoir();
    // The comparison is case-sensitive. A loaded choir whose name is not in the list is shown as
    // its preset.
    const bool listed = choir.isNotEmpty() && savedChoirNames.contains(choir, false);
    refreshChoirMenu(choir, listed);
    refreshTexts(snapshot);

    // frameTimeMs is not touched here, so the timer goes on animating at each tick until a real
    // refresh arrives.
    if (nowMs() - frameTimeMs > kFallbackAfterMs)
    {
        stage.tick(snapshot, kFallbackFrameSeconds);
        strip.tickPlayhead(snapshot);
        strip.tickCapture(snapshot);
        endResizeQuality();
    }
    strip.updateState(snapshot);
}

void TorvaluneEditor::refreshChoirMenu(const juce::String& choir, bool listed)
{
    // A rebuild or a new selection under an open popup would change the items the user points at.
    if (!choirMenu.isPopupActive())
    {
        if (choirMenuSignature() != menuSignature)
            rebuildChoirMenu();
        // Sent without notification, so following a program change made elsewhere does not run
        // onChoirMenuChange() as if the user had chosen it.
        if (const int id = currentChoirMenuId(); choirMenu.getSelectedId() != id)
            choirMenu.setSelectedId(id, juce::dontSendNotification);
    }

    const auto& preset = presetAt(processor.getCurrentProgram());
    const auto tip = listed ? choir + ": your choir (MY CHOIRS), made from " + preset.name
                            : juce::String(preset.name) + ": " + preset.description;
    if (choirMenu.getTooltip() != tip)
        choirMenu.setTooltip(tip);
}

// Each value is loaded on its own, so a set can mix two moments; the next tick evens that out.
// Callers work on the copy so that one tick's decisions rest on the same values.
TorvaluneEditor::StatusInputs TorvaluneEditor::readStatusInputs() const
{
    if (statusOverride.has_value())
        return *statusOverride;
    StatusInputs in;
    in.learnState = processor.learnState.load();
    in.learnBusy = processor.learnBusy.load();
    in.learned = processor.hasLearnedVocal();
    in.studioState = processor.studioState.load();
    in.cacheValid = processor.getEngine().phrasesValid();
    return in;
}

void TorvaluneEditor::refreshTexts(const StageSnapshot&)
{
    const auto in = readStatusInputs();
    // A finished capture still counts as learning until the processor moves the state on, so the
    // menu stays locked in between.
    const bool learning = in.learnState == kLearnCapturing || in.learnState >= kLearnFinished || in.learnBusy;
    // Equal means wrong here: enabled while learning, or disabled while not.
    if (choirMenu.isEnabled() == learning)
        choirMenu.setEnabled(!learning);

    const auto text = statusText(learning, in.learned, in.studioState, in.cacheValid);
    if (statusButton.getButtonText() != text)
        statusButton.setButtonText(text);

    // "RENDER AGAIN" is the one text that makes this a real button. Clearing the flag brings back
    // its hover and press drawing and lets onStatusClicked() act.
    const bool isStatus = text != "RENDER AGAIN";
    if (componentFlag(statusButton, "status") != isStatus)
    {
        statusButton.getProperties().set("status", isStatus);
        statusButton.repaint();
    }
    const juce::String tip = isStatus ? kStatusTip : kStatusTipRetry;
    if (statusButton.getTooltip() != tip)
        statusButton.setTooltip(tip);

    const bool enabled = in.learned && !in.learnBusy && in.learnState < kLearnFinished;
    if (statusButton.isEnabled() != enabled)
        statusButton.setEnabled(enabled);

    const bool ready = text == "CHOIR READY";
    if (saveButton.isVisible() != ready)
        saveButton.setVisible(ready);

    // The parameters decide what is lit, so changes from outside the editor show up here too. No
    // notification is sent, since this only mirrors a state.
    for (auto [button, id] : {std::pair{&muteButton, "leadmute"}, std::pair{&soloButton, "leadsolo"}})
        if (const bool on = parameterOn(processor, id); button->getToggleState() != on)
            button->setToggleState(on, juce::dontSendNotification);

    if (in.studioState == 1 && text == "RENDERING THE CHOIR")
    {
        // progressShown still holds the previous tick's value here, so the first tick of a render
        // makes stepProgress() start from zero.
        shownProgress = stepProgress(shownProgress, processor.getStudioProgress().progress.load(), progressShown);
        statusButton.getProperties().set("progress", shownProgress);
        statusButton.repaint();
        progressShown = true;
    }
    else
    {
        progressShown = false;
        if (statusButton.getProperties().contains("progress"))
        {
            // Without the property the look draws no bar at all; a value of 0 would still draw the
            // sheen.
            statusButton.getProperties().remove("progress");
            statusButton.repaint();
        }
    }
}

void TorvaluneEditor::onStatusClicked()
{
    // The flag dates from the last timer tick, while the learned state is read afresh at the
    // click.
    if (!componentFlag(statusButton, "status") && readStatusInputs().learned)
        processor.requestStudioRender();
}

// With SOLO on, a click on MUTE sets "leadmute" to 1 and "leadsolo" to 0; a second click clears
// "leadmute" and does not bring SOLO back.
void TorvaluneEditor::toggleExclusive(const char* id, const char* opposite)
{
    if (!parameterOn(processor, id))
    {
        processor.setParameter(id, 1.0f);
        processor.setParameter(opposite, 0.0f);
    }
    else
    {
        processor.setParameter(id, 0.0f);
    }
}

void TorvaluneEditor::removeControlFocus(juce::Component& component)
{
    if (dynamic_cast<juce::Button*>(&component) != nullptr || dynamic_cast<juce::ComboBox*>(&component) != nullptr
        || dynamic_cast<juce::Slider*>(&component) != nullptr)
    {
        component.setWantsKeyboardFocus(false);
        component.setMouseClickGrabsKeyboardFocus(false);
    }
    // The walk goes on below matched controls, so buttons nested inside others are reached. Other
    // types, such as text editors, keep their focus settings.
    for (auto* child : component.getChildren())
        removeControlFocus(*child);
}

} // namespace torvalune::ui

// The processor's window; the host owns it, and the processor outlives it.
juce::AudioProcessorEditor* torvalune::TorvaluneProcessor::createEditor() { return new ui::TorvaluneEditor(*this); }
