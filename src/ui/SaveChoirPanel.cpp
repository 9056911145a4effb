/*
 * Lets the user type a name for a choir and hands it, trimmed, to a callback. The button and the
 * Return key both end in submit, while CANCEL and Escape only hide the panel. The save button
 * follows the text, so it is enabled only while a name remains after trimming.
 */
#include "ui/SaveChoirPanel.h"

#include "ui/Theme.h"

#include <algorithm>

namespace torvalune::ui {

namespace {

constexpr float kCorner = 16.0f;
constexpr int kMargin = 24;
constexpr int kButtonWidth = 110, kButtonHeight = 32, kButtonGap = 10;
const char* const kExplanation =
    "Its settings and where everyone stands, kept in the CHOIR menu under MY CHOIRS. A choir of the same name is replaced.";

} // namespace

SaveChoirPanel::SaveChoirPanel()
{
    saveButton.getProperties().set("accent", true);
    nameEditor.setFont(Theme::font(16.0f, 1));
    nameEditor.setIndents(12, 9);
    nameEditor.setInputRestrictions(kMaxNameLength);
    nameEditor.onReturnKey = [this] { submit(); };
    nameEditor.onEscapeKey = [this] { setVisible(false); };
    nameEditor.onTextChange = [this] { updateSaveEnabled(); };
    saveButton.onClick = [this] { submit(); };
    cancelButton.onClick = [this] { setVisible(false); };

    addAndMakeVisible(nameEditor);
    addAndMakeVisible(saveButton);
    addAndMakeVisible(cancelButton);
    // The field starts empty, so this leaves the save button disabled until there is a name.
    updateSaveEnabled();
    setVisible(false);
}

SaveChoirPanel::~SaveChoirPanel() = default;

void SaveChoirPanel::updateSaveEnabled() { saveButton.setEnabled(nameEditor.getText().trim().isNotEmpty()); }

void SaveChoirPanel::open(const juce::String& name)
{
    nameEditor.setText(name, false);
    // The text was set without a change notification, so onTextChange does not run and the button
    // must be brought up to date here.
    updateSaveEnabled();
    setVisible(true);
    toFront(false);
    // Follows setVisible because a hidden component cannot take the keyboard focus.
    nameEditor.grabKeyboardFocus();
    nameEditor.selectAll();
}

void SaveChoirPanel::submit()
{
    const auto name = nameEditor.getText().trim();
    // The Return key gets here even while the save button is disabled, so the name is tested
    // again.
    if (name.isEmpty())
        return;
    setVisible(false);
    if (onSave)
        onSave(name);
}

void SaveChoirPanel::resized()
{
    const int w = getWidth(), h = getHeight();
    nameEditor.setBounds(kMargin, 84, std::max(0, w - 2 * kMargin), 38);
    // a is the width still free, used up from the right. At w 400 it starts at 352: SAVE takes 110
    // and sits at x 266, the gap leaves 232, and CANCEL sits at 146. At w 200 only 32 pixels
    // remain for CANCEL, so it shrinks instead of leaving the panel.
    int a = std::max(0, w - 2 * kMargin);
    const int saveWidth = std::min(a, kButtonWidth);
    a -= saveWidth;
    saveButton.setBounds(kMargin + a, h - 54, saveWidth, kButtonHeight);
    a -= std::min(a, kButtonGap);
    const int cancelWidth = std::min(a, kButtonWidth);
    cancelButton.setBounds(kMargin + a - cancelWidth, h - 54, cancelWidth, kButtonHeight);
}

void SaveChoirPanel::paint(juce::Graphics& g)
{
    const auto area = getLocalBounds().toFloat();
    const int textWidth = std::max(0, getWidth() - 2 * kMargin);
    g.setColour(withAlpha(colours::background, std::uint8_t{224}));
    g.fillRoundedRectangle(area, kCorner);
    drawPanel(g, area, kCorner, 1.0f);

    g.setColour(colour(colours::gold));
    g.setFont(Theme::labelFont(12.0f));
    g.drawText("SAVE THIS CHOIR", juce::Rectangle<int>(kMargin, 20, textWidth, 16), juce::Justification::centredLeft, true);

    // The two lines of explanation end at y 76, just above the name field that resized places at
    // 84.
    g.setColour(withAlpha(colours::ink, std::uint8_t{158}));
    g.setFont(Theme::font(12.5f, 0));
    g.drawFittedText(kExplanation, juce::Rectangle<int>(kMargin, 42, textWidth, 34), juce::Justification::topLeft, 2);
}

} // namespace torvalune::ui
