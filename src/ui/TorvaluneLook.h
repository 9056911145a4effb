/*
 * Replaces the stock JUCE drawing of buttons, text editors, popup menus, combo boxes, labels,
 * sliders, scroll bars and tooltips with the plugin's own. JUCE calls these methods itself: the
 * draw methods while a component paints, the font, size and bounds methods while it lays itself
 * out. What is measured therefore has to agree with what is drawn. Components keep only a pointer
 * to their look, so an instance must outlive them or be detached first.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace torvalune::ui {

// The editor's look: a dark, gold-accented scheme over LookAndFeel_V4. Components are styled by
// properties their owners set on them ("accent", "record", "segment", "status", "progress" on
// text buttons; "hero", "caption", "compact" on combo boxes). No state of its own; message thread.
class TorvaluneLook : public juce::LookAndFeel_V4
{
public:
    TorvaluneLook();

    void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool vertical,
                       int thumbStart, int thumbSize, bool mouseOver, bool mouseDown) override;
    int getDefaultScrollbarWidth() override;

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& background, bool highlighted,
                              bool down) override;
    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;

    void fillTextEditorBackground(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline(juce::Graphics&, int width, int height, juce::TextEditor&) override;

    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics&, const juce::Rectangle<int>& area, bool separator, bool active,
                           bool highlighted, bool ticked, bool hasSubMenu, const juce::String& text,
                           const juce::String& shortcut, const juce::Drawable* icon,
                           const juce::Colour* textColour) override;
    void drawPopupMenuSectionHeader(juce::Graphics&, const juce::Rectangle<int>& area, const juce::String& name) override;
    juce::Font getPopupMenuFont() override;
    // The answer goes back through the two reference arguments. It has to leave room for what
    // drawPopupMenuItem draws in the getPopupMenuFont font, or item text gets cut off.
    void getIdealPopupMenuItemSize(const juce::String& text, bool separator, int standardHeight, int& idealWidth,
                                   int& idealHeight) override;

    void drawComboBox(juce::Graphics&, int width, int height, bool down, int buttonX, int buttonY, int buttonW,
                      int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    // Places the label that shows the chosen text, so its bounds must stay clear of whatever
    // drawComboBox paints beside the text.
    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;
    juce::PopupMenu::Options getOptionsForComboBoxPopupMenu(juce::ComboBox&, juce::Label&) override;

    juce::Font getLabelFont(juce::Label&) override;

    // The three positions are pixel coordinates along the track, not slider values.
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float position, float minPosition,
                          float maxPosition, juce::Slider::SliderStyle, juce::Slider&) override;
    // Here the value arrives as a proportion from 0 to 1, to be mapped between two angles in
    // radians.
    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float proportion, float startAngle,
                          float endAngle, juce::Slider&) override;
    // Returns a new label that the calling slider takes over and deletes.
    juce::Label* createSliderTextBox(juce::Slider&) override;

    void drawCornerResizer(juce::Graphics&, int w, int h, bool mouseOver, bool dragging) override;

    juce::Rectangle<int> getTooltipBounds(const juce::String& text, juce::Point<int> mouse,
                                          juce::Rectangle<int> parentArea) override;
    void drawTooltip(juce::Graphics&, const juce::String& text, int width, int height) override;
};

} // namespace torvalune::ui
