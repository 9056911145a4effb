/*
 * Draws the stock JUCE widgets in the plug-in's dark and gold style. JUCE calls these overrides
 * while painting or laying out, and they keep no state of their own: variants are chosen from
 * properties on the component, and moving parts are computed from the clock. Several overrides
 * work in pairs that must agree on fonts and margins, one measuring or placing and the other
 * drawing, as with combo boxes, menu items and tooltips. Fonts and pictures come from Theme, with
 * plain substitutes where a typeface or the knob picture is absent.
 */
#include "ui/TorvaluneLook.h"

#include "ui/Theme.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <cmath>

namespace torvalune::ui {

namespace {

// The property names that components set to choose a variant. A name misspelt on either side
// raises no error; the widget just gets its default look.
const juce::Identifier kAccent{"accent"}, kRecord{"record"}, kSegment{"segment"}, kStatus{"status"},
    kProgress{"progress"}, kHero{"hero"}, kCaption{"caption"}, kCompact{"compact"};

juce::Colour c(std::uint32_t argb) { return juce::Colour(argb); }
// Takes alpha as a byte from 0 to 255, while af() takes a fraction from 0 to 1. The cast selects
// the byte overload of withAlpha(); a plain int would be ambiguous between the two.
juce::Colour a8(std::uint32_t argb, int alpha) { return juce::Colour(argb).withAlpha(static_cast<std::uint8_t>(alpha)); }
juce::Colour af(std::uint32_t argb, float alpha) { return juce::Colour(argb).withAlpha(alpha); }

constexpr std::uint32_t kDarkCaption = 0xff17130c;
constexpr std::uint32_t kMenuFill = 0xf50c0d10;

// Without the property the result is 0, a button standing alone.
int segmentOf(const juce::Component& component)
{
    const auto* value = component.getProperties().getVarPointer(kSegment);
    return value != nullptr ? static_cast<int>(*value) : 0;
}

// The pill of a button, with the corners its "segment" keeps rounded.
juce::Path buttonShape(const juce::Component& button)
{
    const auto w = static_cast<float>(button.getWidth());
    const auto h = static_cast<float>(button.getHeight());
    const int segment = segmentOf(button);
    // Segment 0 rounds both ends, 1 the left and 3 the right; any other value leaves all corners
    // square, as for a middle piece.
    const bool left = segment == 0 || segment == 1;
    const bool right = segment == 0 || segment == 3;
    // Half the inset height makes the ends full semicircles: a button 30 pixels high gets a radius
    // of 14.5. The half-pixel inset keeps a one-pixel outline inside the bounds and sharp.
    const float r = (h - 1.0f) / 2.0f;
    juce::Path shape;
    shape.addRoundedRectangle(0.5f, 0.5f, w - 1.0f, h - 1.0f, r, r, left, right, left, right);
    return shape;
}

// Weight 0 is regular, 1 medium and anything else semi-bold. When that typeface is missing the
// default font is used, and only fallbackStyle then carries any weight.
juce::Font themeFont(float height, int weight, juce::Font::FontStyleFlags fallbackStyle = juce::Font::plain)
{
    const auto& theme = Theme::get();
    const auto& face = weight == 0 ? theme.regular : weight == 1 ? theme.medium : theme.semiBold;
    if (face != nullptr)
        return juce::Font(face).withHeight(height);
    return juce::Font(height, fallbackStyle);
}

// Measures the text wrapped at 296 pixels for getTooltipBounds(). drawTooltip() wraps it again by
// itself with the same font and size, so a change to either must be made in both.
juce::TextLayout tooltipLayout(const juce::String& text, juce::Colour colour)
{
    juce::AttributedString s;
    s.setWordWrap(juce::AttributedString::byWord);
    s.append(text, themeFont(12.5f, 0), colour);
    juce::TextLayout layout;
    layout.createLayout(s, 296.0f);
    return layout;
}

} // namespace

TorvaluneLook::TorvaluneLook()
{
    const auto gold = colours::gold, ink = colours::ink, white = colours::white;
    setColour(juce::ResizableWindow::backgroundColourId, c(colours::background));
    setColour(juce::Label::textColourId, c(ink));
    setColour(juce::ComboBox::textColourId, c(ink));
    setColour(juce::ComboBox::backgroundColourId, c(colours::transparent));
    setColour(juce::ComboBox::outlineColourId, c(colours::transparent));
    setColour(juce::ComboBox::arrowColourId, c(gold));
    setColour(juce::PopupMenu::backgroundColourId, c(0xf20d0e12));
    setColour(juce::PopupMenu::textColourId, c(ink));
    setColour(juce::PopupMenu::headerTextColourId, a8(gold, 0xcc));
    setColour(juce::PopupMenu::highlightedBackgroundColourId, a8(gold, 0x29));
    setColour(juce::PopupMenu::highlightedTextColourId, c(white));
    // The button overrides below take their colours straight from the palette, so changing these
    // four IDs here, or on a single button, does not alter how they draw.
    setColour(juce::TextButton::buttonColourId, a8(white, 0x0f));
    setColour(juce::TextButton::buttonOnColourId, c(gold));
    setColour(juce::TextButton::textColourOffId, c(ink));
    setColour(juce::TextButton::textColourOnId, c(kDarkCaption));
    setColour(juce::ToggleButton::textColourId, c(ink));
    setColour(juce::ToggleButton::tickColourId, c(gold));
    setColour(juce::Slider::textBoxTextColourId, a8(ink, 0xd9));
    setColour(juce::Slider::textBoxOutlineColourId, c(colours::transparent));
    setColour(juce::Slider::thumbColourId, c(ink));
    setColour(juce::Slider::trackColourId, c(gold));
    setColour(juce::Slider::backgroundColourId, a8(white, 0x14));
    // fillTextEditorBackground() looks this one up, so a single editor can override it. The two
    // outline IDs are not read by drawTextEditorOutline(), which has its own colours.
    setColour(juce::TextEditor::backgroundColourId, c(0xff0b0c0f));
    setColour(juce::TextEditor::textColourId, c(ink));
    setColour(juce::TextEditor::outlineColourId, a8(white, 0x1a));
    setColour(juce::TextEditor::focusedOutlineColourId, a8(gold, 0x99));
    setColour(juce::TextEditor::highlightColourId, a8(gold, 0x40));
    setColour(juce::CaretComponent::caretColourId, c(gold));
    setColour(juce::ScrollBar::thumbColourId, a8(white, 0x2e));
    setColour(juce::TooltipWindow::backgroundColourId, c(0xf20d0e12));
    setColour(juce::TooltipWindow::textColourId, c(ink));
    setColour(juce::MidiKeyboardComponent::whiteNoteColourId, c(0xffe9e4d8));
    setColour(juce::MidiKeyboardComponent::blackNoteColourId, c(0xff141518));
    setColour(juce::MidiKeyboardComponent::keySeparatorLineColourId, c(0x33000000));
    // Overlays are translucent so that the white or black of the key still shows through.
    setColour(juce::MidiKeyboardComponent::keyDownOverlayColourId, a8(gold, 0xb2));
    setColour(juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId, a8(gold, 0x40));
}

void TorvaluneLook::drawScrollbar(juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                                  bool vertical, int thumbStart, int thumbSize, bool mouseOver, bool mouseDown)
{
    // Only the thumb is painted, with no track behind it. The inset of 2 on each side turns the 8
    // pixel bar into a thumb 4 pixels thick.
    const auto thumb = vertical ? juce::Rectangle<float>(static_cast<float>(x + 2), static_cast<float>(thumbStart),
                                                         static_cast<float>(width - 4), static_cast<float>(thumbSize))
                                : juce::Rectangle<float>(static_cast<float>(thumbStart), static_cast<float>(y + 2),
                                                         static_cast<float>(thumbSize), static_cast<float>(height - 4));
    g.setColour(af(colours::white, mouseDown ? 0.3f : mouseOver ? 0.22f : 0.12f));
    // Taking the shorter side gives round ends in both orientations.
    g.fillRoundedRectangle(thumb, std::min(thumb.getWidth(), thumb.getHeight()) / 2.0f);
}

int TorvaluneLook::getDefaultScrollbarWidth() { return 8; }

// The first state that applies wins: disabled, record, lit or accent, then the neutral pill with
// its optional progress bar. The early returns mean that a lit or record button never shows
// progress. drawButtonText() tests in the same order so that the caption fits its background.
void TorvaluneLook::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                         bool highlighted, bool down)
{
    const auto w = static_cast<float>(button.getWidth());
    const auto h = static_cast<float>(button.getHeight());
    const auto shape = buttonShape(button);

    // Tested first, so a disabled button loses its red or gold and cannot be taken for an active
    // one.
    if (!button.isEnabled())
    {
        g.setColour(a8(colours::white, 0x08));
        g.fillPath(shape);
        g.setColour(a8(colours::white, 0x0f));
        g.strokePath(shape, juce::PathStrokeType(1.0f));
        return;
    }
    if (componentFlag(button, kRecord))
    {
        g.setGradientFill(juce::ColourGradient(c(colours::recordRed).brighter(0.15f), 0.0f, 0.5f,
                                               c(colours::recordRed).darker(0.35f), 0.0f, h - 0.5f, false));
        g.fillPath(shape);
        drawGlow(g, {w / 2.0f, h / 2.0f}, 0.55f * (w - 1.0f), a8(colours::recordRed, 0x2e));
        return;
    }
    const bool status = componentFlag(button, kStatus);
    // A status button is only a display, so it does not react to the mouse even though it still
    // receives hover and press states.
    const bool hover = highlighted && !status;
    const bool pressed = down && !status;
    if (button.getToggleState() || componentFlag(button, kAccent))
    {
        g.setGradientFill(juce::ColourGradient(c(colours::gold).brighter(hover ? 0.25f : 0.1f), 0.0f, 0.5f,
                                               c(colours::bronze).darker(pressed ? 0.3f : 0.1f), 0.0f, h - 0.5f, false));
        g.fillPath(shape);
        g.setColour(a8(colours::white, 0x40));
        g.strokePath(shape, juce::PathStrokeType(0.8f));
        return;
    }

    g.setColour(af(colours::white, pressed ? 0.13f : hover ? 0.09f : 0.05f));
    g.fillPath(shape);
    const auto* progressValue = button.getProperties().getVarPointer(kProgress);
    // A missing property becomes -1 and draws nothing. Zero is a real value: the fill is empty,
    // but the sheen already runs.
    const double progress = progressValue != nullptr ? static_cast<double>(*progressValue) : -1.0;
    if (progress >= 0.0)
    {
        juce::Graphics::ScopedSaveState save(g);
        // The bar and sheen are plain rectangles, so this clip gives them the pill's round ends.
        // The saved state ends with the block, which leaves the outline below unclipped.
        g.reduceClipRegion(shape);
        const float W = w - 1.0f;
        // On a button 236 pixels wide W is 235, so a progress of 0.5 fills 117.5 pixels. Values
        // above 1 are held at the full width.
        const float P = std::max(0.0f, static_cast<float>(std::min(progress, 1.0)) * W);
        // The gradient's end is kept at 1.5 or more because at zero progress both of its points
        // would otherwise fall on 0.5.
        g.setGradientFill(juce::ColourGradient(a8(colours::bronze, 0x38), 0.5f, 0.0f, a8(colours::gold, 0x61),
                                               std::max(P + 0.5f, 1.5f), 0.0f, false));
        g.fillRect(juce::Rectangle<float>(0.5f, 0.5f, P, h - 1.0f));
        const float S = 0.22f * W;
        const double ms = juce::Time::getMillisecondCounterHiRes();
        // The phase runs from 0 to 1 every 1800 ms and comes from the clock alone. The sheen
        // therefore moves only as often as someone else repaints the button.
        const auto t = static_cast<float>(ms / 1800.0 - std::floor(ms / 1800.0));
        // The band starts and ends fully outside the bar, so its jump back is not seen. With W at
        // 235, S is 51.7 and the centre travels from -51.2 to 287.2.
        const float centre = t * (2.0f * S + W) + 0.5f - S;
        // Both ends are gold at zero alpha, and the gradient stays at that value beyond them.
        // Filling the whole width therefore tints only the band.
        juce::ColourGradient sheen(a8(colours::gold, 0), centre - S, 0.0f, a8(colours::gold, 0), centre + S, 0.0f, false);
        sheen.addColour(0.5, a8(colours::gold, 0x33));
        g.setGradientFill(sheen);
        g.fillRect(juce::Rectangle<float>(0.5f, 0.5f, W, h - 1.0f));
    }
    // Drawn last so that the bar does not cover the outline.
    g.setColour(hover ? a8(colours::gold, 0x80) : a8(colours::white, 0x1f));
    g.strokePath(shape, juce::PathStrokeType(1.0f));
}

juce::Font TorvaluneLook::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    // A height of 30 gives 11.4; heights below about 26 stay at 10 and those above about 33 at
    // 12.5.
    return Theme::labelFont(juce::jlimit(10.0f, 12.5f, static_cast<float>(buttonHeight) * 0.38f));
}

void TorvaluneLook::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const int w = button.getWidth(), h = button.getHeight();
    g.setFont(getTextButtonFont(button, h));
    if (!button.isEnabled())
        g.setColour(a8(colours::dim, 0x80));
    else if (componentFlag(button, kRecord))
        g.setColour(c(colours::white));
    else if (button.getToggleState() || componentFlag(button, kAccent))
        g.setColour(c(kDarkCaption));
    else
        g.setColour(c(colours::ink));
    // Capitals are applied only in drawing, so getButtonText() keeps the text as it was set. A
    // long caption is squeezed to 90 percent of its width before it is cut with an ellipsis. The
    // maxima keep the area from going negative on tiny buttons.
    g.drawFittedText(button.getButtonText().toUpperCase(), {8, 2, std::max(w - 16, 0), std::max(h - 4, 0)},
                     juce::Justification::centred, 1, 0.9f);
}

void TorvaluneLook::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool)
{
    const auto h = static_cast<float>(button.getHeight());
    const bool on = button.getToggleState();
    g.setColour(on ? a8(colours::gold, 0xe6) : af(colours::white, highlighted ? 0.16f : 0.11f));
    g.fillRoundedRectangle({2.0f, h / 2.0f - 8.0f, 28.0f, 16.0f}, 8.0f);
    g.setColour(on ? c(kDarkCaption) : a8(colours::ink, 0xd9));
    // The 12 pixel knob keeps a gap of 2 inside the 28 x 16 switch: at x 4 on the left when off,
    // at x 16 on the right when on.
    g.fillEllipse(on ? 16.0f : 4.0f, h / 2.0f - 6.0f, 12.0f, 12.0f);
    // Disabling dims only the label; the switch keeps showing its state in the usual colours.
    g.setColour(c(button.isEnabled() ? colours::ink : colours::dim));
    g.setFont(themeFont(12.5f, 1));
    g.drawFittedText(button.getButtonText(), {38, 0, std::max(button.getWidth() - 38, 0), button.getHeight()},
                     juce::Justification::centredLeft, 2);
}

void TorvaluneLook::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    g.setColour(editor.findColour(juce::TextEditor::backgroundColourId));
    g.fillRoundedRectangle({0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)}, 8.0f);
}

void TorvaluneLook::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // A read-only or disabled editor can hold the focus but takes no typing, so it does not get
    // the gold outline.
    const bool focused = editor.hasKeyboardFocus(true) && !editor.isReadOnly() && editor.isEnabled();
    g.setColour(focused ? a8(colours::gold, 0x8c) : a8(colours::white, 0x1a));
    g.drawRoundedRectangle({0.5f, 0.5f, static_cast<float>(width) - 1.0f, static_cast<float>(height) - 1.0f}, 8.0f, 1.0f);
}

void TorvaluneLook::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    g.fillAll(c(kMenuFill));
    g.setColour(a8(colours::white, 0x1a));
    g.drawRect(0, 0, width, height, 1);
}

// Shortcut texts and icons are passed in but not drawn, so a menu that relies on them would not
// show them.
void TorvaluneLook::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool separator,
                                      bool active, bool highlighted, bool ticked, bool hasSubMenu,
                                      const juce::String& text, const juce::String&, const juce::Drawable*,
                                      const juce::Colour* textColour)
{
    if (separator)
    {
        g.setColour(a8(colours::white, 0x14));
        g.fillRect(area.getX() + 10, area.getY() + area.getHeight() / 2, std::max(area.getWidth() - 20, 0), 1);
        return;
    }
    // The inset of one pixel above and below leaves a gap of two between the highlights of
    // neighbouring items.
    const juce::Rectangle<int> r(area.getX() + 5, area.getY() + 1, std::max(area.getWidth() - 10, 0),
                                 std::max(area.getHeight() - 2, 0));
    const auto rf = r.toFloat();
    // An inactive item gets no highlight, since it cannot be chosen.
    if (highlighted && active)
    {
        g.setColour(a8(colours::gold, 0x24));
        g.fillRoundedRectangle(rf, 6.0f);
    }
    if (ticked)
    {
        // The tick is a dot centred 11 pixels in; the text starts at 24 whether or not the item is
        // ticked, so all items line up.
        drawGlow(g, {rf.getX() + 11.0f, rf.getY() + rf.getHeight() / 2.0f}, 8.0f, a8(colours::gold, 0x80));
        g.setColour(c(colours::gold));
        g.fillEllipse(rf.getX() + 8.0f, rf.getY() + rf.getHeight() / 2.0f - 3.0f, 6.0f, 6.0f);
    }
    // Inactive grey comes before an item's own colour, and that colour comes before the white of a
    // highlight.
    if (!active)
        g.setColour(a8(colours::dim, 0x99));
    else if (textColour != nullptr)
        g.setColour(*textColour);
    else
        g.setColour(c(highlighted ? colours::white : colours::ink));
    g.setFont(getPopupMenuFont());
    // Leaves 20 pixels on the right for the submenu arrow, or 8 without one. An item 200 pixels
    // wide has 190 inside and gives its text 146 or 158.
    const int textWidth = std::max(std::max(r.getWidth() - 24, 0) - (hasSubMenu ? 20 : 8), 0);
    g.drawFittedText(text, {r.getX() + 24, r.getY(), textWidth, r.getHeight()}, juce::Justification::centredLeft, 1);
    if (hasSubMenu)
    {
        const float x = rf.getX() + rf.getWidth() - 12.0f;
        const float cy = rf.getY() + rf.getHeight() / 2.0f;
        juce::Path chevron;
        chevron.startNewSubPath(x - 2.0f, cy - 4.0f);
        chevron.lineTo(x + 2.0f, cy);
        chevron.lineTo(x - 2.0f, cy + 4.0f);
        g.setColour(c(colours::gold));
        g.strokePath(chevron, juce::PathStrokeType(1.5f));
    }
}

void TorvaluneLook::drawPopupMenuSectionHeader(juce::Graphics& g, const juce::Rectangle<int>& area,
                                               const juce::String& name)
{
    g.setColour(a8(colours::gold, 0xbf));
    g.setFont(Theme::labelFont(10.5f));
    g.drawFittedText(name.toUpperCase(),
                     {area.getX() + 12, area.getY() + 6, std::max(area.getWidth() - 12, 0), std::max(area.getHeight() - 6, 0)},
                     juce::Justification::centredLeft, 1);
}

juce::Font TorvaluneLook::getPopupMenuFont() { return themeFont(13.5f, 0); }

// Must leave room for the margins drawPopupMenuItem() uses. Text 100 pixels wide asks for 152;
// after both insets, the 24 pixel tick column and the 8 on the right, 110 remain. The font must be
// the one used for drawing, or the widths no longer fit.
void TorvaluneLook::getIdealPopupMenuItemSize(const juce::String& text, bool separator, int standardHeight,
                                              int& idealWidth, int& idealHeight)
{
    if (separator)
    {
        idealWidth = 50;
        idealHeight = 9;
        return;
    }
    // 28 pixels is the floor; a taller standard height, such as one taken from a high combo box,
    // wins.
    idealHeight = std::max(28, standardHeight);
    idealWidth = static_cast<int>(std::ceil(getPopupMenuFont().getStringWidthFloat(text))) + 52;
}

void TorvaluneLook::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    const auto w = static_cast<float>(width), h = static_cast<float>(height);
    // The box's label lies on top of it, so children must be included or the highlight would
    // vanish over the text.
    const bool hot = box.isMouseOver(true) || box.isPopupActive();
    const float radius = std::max(h - 1.0f, 0.0f) / 2.0f;
    const juce::Rectangle<float> body(0.5f, 0.5f, std::max(w - 1.0f, 0.0f), std::max(h - 1.0f, 0.0f));
    const bool hero = componentFlag(box, kHero);
    g.setColour(af(colours::white, hero ? (hot ? 0.1f : 0.065f) : (hot ? 0.09f : 0.05f)));
    g.fillRoundedRectangle(body, radius);
    g.setColour(hot ? a8(colours::gold, 0x8c) : a8(colours::white, 0x1f));
    g.drawRoundedRectangle(body, radius, 1.0f);

    const auto caption = box.getProperties()[kCaption].toString();
    if (caption.isNotEmpty())
    {
        g.setColour(af(colours::gold, box.isEnabled() ? 0.8f : 0.4f));
        g.setFont(Theme::labelFont(9.5f));
        // Starts where the round end of the body stops. positionComboBoxText() measures the
        // caption with this same font to place the selected text after it, so both must change
        // together.
        g.drawText(caption, juce::Rectangle<float>(radius, 0.0f, w, h), juce::Justification::centredLeft, false);
    }

    // A compact box puts the arrow a fixed 13 pixels from the edge. Otherwise it clears the round
    // end: a box of 300 x 36 has it at 280.5.
    const float x = componentFlag(box, kCompact) ? w - 13.0f : w - radius - 2.0f;
    juce::Path chevron;
    chevron.startNewSubPath(x - 4.0f, h / 2.0f - 2.0f);
    chevron.lineTo(x, h / 2.0f + 2.5f);
    chevron.lineTo(x + 4.0f, h / 2.0f - 2.0f);
    g.setColour(c(box.isEnabled() ? colours::gold : colours::dim));
    g.strokePath(chevron, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font TorvaluneLook::getComboBoxFont(juce::ComboBox& box)
{
    // Hero is tested before compact, so a box with both flags gets the large font. Bold stands in
    // when the semi-bold typeface is missing.
    if (componentFlag(box, kHero))
        return themeFont(15.0f, 2, juce::Font::bold);
    return themeFont(componentFlag(box, kCompact) ? 11.5f : 12.5f, 1);
}

void TorvaluneLook::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    const int w = box.getWidth(), h = box.getHeight();
    const auto caption = box.getProperties()[kCaption].toString();
    // In a box of 300 x 36 without a caption this is 20 and the label runs from 16 to 264. A
    // caption 40 pixels wide makes it 68, so the label starts at 64 and still ends at 264, left of
    // the arrow.
    const int a = h / 2 + (caption.isNotEmpty()
                               ? static_cast<int>(std::ceil(Theme::labelFont(9.5f).getStringWidthFloat(caption))) + 10
                               : 2);
    if (componentFlag(box, kCompact))
        label.setBounds(7, 1, w - 29, h - 2);
    else
        label.setBounds(a - 4, 1, w - h / 2 - a - 14, h - 2);
    label.setFont(getComboBoxFont(box));
    label.setJustificationType(juce::Justification::centredLeft);
}

// The menu is at least as wide as its box and opens with the current choice in view and
// preselected. One column keeps a long list scrolling instead of spreading sideways.
juce::PopupMenu::Options TorvaluneLook::getOptionsForComboBoxPopupMenu(juce::ComboBox& box, juce::Label& label)
{
    auto options = juce::PopupMenu::Options()
                       .withTargetComponent(&box)
                       .withItemThatMustBeVisible(box.getSelectedId())
                       .withInitiallySelectedItem(box.getSelectedId())
                       .withMinimumWidth(box.getWidth())
                       .withMaximumNumColumns(1)
                       .withStandardItemHeight(std::max(26, label.getHeight()))
                       .withPreferredPopupDirection(juce::PopupMenu::Options::PopupDirection::downwards);
    // A menu with a parent is shown as that component's child instead of in its own window, so it
    // also follows the parent's transform. The options object is not changed in place; each call
    // returns a copy, hence the assignment.
    if (auto* parent = findMenuParent(&box))
        options = options.withParentComponent(parent);
    return options;
}

juce::Font TorvaluneLook::getLabelFont(juce::Label& label)
{
    // A font set on the label itself wins. This is what lets the fonts given in
    // positionComboBoxText() and createSliderTextBox() take effect.
    const auto own = label.getFont();
    if (own.getTypefacePtr() != nullptr && own.getHeight() > 0.0f)
        return own;
    return themeFont(12.0f, 0);
}

void TorvaluneLook::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float position,
                                     float minPosition, float maxPosition, juce::Slider::SliderStyle style,
                                     juce::Slider& slider)
{
    // Only the two plain horizontal styles are drawn here; vertical, two-value and three-value
    // sliders keep the stock drawing with the colours set in the constructor.
    if (style != juce::Slider::LinearHorizontal && style != juce::Slider::LinearBar)
    {
        LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, position, minPosition, maxPosition, style, slider);
        return;
    }
    const float left = static_cast<float>(x) + 4.0f;
    const float right = static_cast<float>(x + width) - 4.0f;
    const float cy = static_cast<float>(y) + static_cast<float>(height) / 2.0f;
    g.setColour(a8(colours::white, 0x17));
    g.fillRoundedRectangle({left, cy - 1.5f, right - left, 3.0f}, 1.5f);
    // Keeps the thumb's centre on the track, which stops 4 pixels short of each side.
    const float pos = position < left ? left : std::min(position, right);
    // The gradient ends at the thumb rather than at the track's end, so the fill reaches full gold
    // at any value.
    g.setGradientFill(juce::ColourGradient(c(colours::bronze), left, 0.0f, c(colours::gold), pos, 0.0f, false));
    g.fillRoundedRectangle({left, cy - 1.5f, pos - left, 3.0f}, 1.5f);
    if (slider.isMouseOverOrDragging())
        drawGlow(g, {pos, cy}, 12.0f, a8(colours::gold, 0x59));
    const juce::Rectangle<float> thumb(pos - 6.0f, cy - 6.0f, 12.0f, 12.0f);
    g.setColour(c(0xfff4ead6));
    g.fillEllipse(thumb);
    g.setColour(c(colours::bronze));
    g.drawEllipse(thumb, 1.0f);
}

void TorvaluneLook::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float proportion,
                                     float startAngle, float endAngle, juce::Slider& slider)
{
    // The margin of 6 makes room for the wide halo. In a 60 x 60 area the arc has a radius of 24,
    // and the 9 pixel stroke reaches 28.5, still inside 30.
    const float r = static_cast<float>(std::min(width, height)) / 2.0f - 6.0f;
    const float cx = static_cast<float>(x) + static_cast<float>(width) / 2.0f;
    const float cy = static_cast<float>(y) + static_cast<float>(height) / 2.0f;
    const float angle = startAngle + proportion * (endAngle - startAngle);
    const bool hot = slider.isMouseOverOrDragging();
    const juce::PathStrokeType::JointStyle curved = juce::PathStrokeType::curved;
    const juce::PathStrokeType::EndCapStyle rounded = juce::PathStrokeType::rounded;

    juce::Path background;
    background.addCentredArc(cx, cy, r, r, 0.0f, startAngle, endAngle, true);
    g.setColour(a8(colours::white, 0x12));
    g.strokePath(background, juce::PathStrokeType(2.5f, curved, rounded));

    // Near zero the arc is left out, because its rounded caps would leave a dot at the start.
    if (proportion > 0.001f)
    {
        juce::Path value;
        value.addCentredArc(cx, cy, r, r, 0.0f, startAngle, angle, true);
        // A wide, faint stroke goes first and forms a halo under the thin arc drawn over it.
        g.setColour(af(colours::gold, hot ? 0.22f : 0.14f));
        g.strokePath(value, juce::PathStrokeType(9.0f, curved, rounded));
        g.setGradientFill(juce::ColourGradient(c(colours::bronze), cx - r, cy + r, c(colours::gold).brighter(0.2f),
                                               cx + r, cy - r, false));
        g.strokePath(value, juce::PathStrokeType(2.8f, curved, rounded));
    }

    const float k = r - 9.0f;
    const auto& knob = Theme::get().knob;
    if (knob.isValid())
    {
        // Scales the picture so that the knob's diameter, 2k, takes up 74 percent of its side.
        // With k at 15 the picture is about 40.5 pixels wide. The plain disc used without a
        // picture has exactly that diameter.
        const float s = 2.0f * k / 0.74f;
        g.drawImage(knob, {cx - s / 2.0f, cy - s / 2.0f + 1.5f, s, s});
    }
    else
    {
        g.setColour(c(0xff15161a));
        g.fillEllipse(cx - k, cy - k, 2.0f * k, 2.0f * k);
    }

    // Slider angles run clockwise from twelve o'clock, so sine gives x and minus cosine gives y:
    // angle 0 puts the dot straight above the centre. The factor 0.66 keeps it on the knob's face,
    // 9.9 pixels out when k is 15.
    const float px = cx + std::sin(angle) * 0.66f * k;
    const float py = cy - std::cos(angle) * 0.66f * k;
    drawGlow(g, {px, py}, 7.0f, af(colours::gold, hot ? 0.75f : 0.5f));
    g.setColour(c(0xfffff3d8));
    g.fillEllipse(px - 2.2f, py - 2.2f, 4.4f, 4.4f);
}

juce::Label* TorvaluneLook::createSliderTextBox(juce::Slider& slider)
{
    // The base class creates the label and the slider that asked for it takes ownership, so
    // nothing is kept here.
    auto* label = LookAndFeel_V4::createSliderTextBox(slider);
    label->setFont(themeFont(11.5f, 1));
    label->setColour(juce::Label::textColourId, a8(colours::ink, 0xcc));
    label->setColour(juce::Label::backgroundColourId, c(colours::transparent));
    label->setColour(juce::Label::outlineColourId, c(colours::transparent));
    // Concerns the text editor that opens while a value is typed in; the label itself stays
    // transparent.
    label->setColour(juce::TextEditor::backgroundColourId, c(0xff0b0c0f));
    label->setJustificationType(juce::Justification::centredRight);
    return label;
}

void TorvaluneLook::drawCornerResizer(juce::Graphics& g, int w, int h, bool mouseOver, bool dragging)
{
    const float m = static_cast<float>(std::min(w, h) - 4);
    g.setColour(mouseOver || dragging ? af(colours::gold, 0.9f) : af(colours::dim, 0.45f));
    // Draws six dots in a triangle that fills the bottom right corner: one, two and three along
    // successive diagonals. In a 16 x 16 area their centres lie at 12, 8 and 4.
    for (int i = 0; i <= 2; ++i)
        for (int j = 0; j <= i; ++j)
            g.fillEllipse(m - 4.0f * static_cast<float>(j) - 1.0f, m - 4.0f * static_cast<float>(i - j) - 1.0f, 2.0f, 2.0f);
}

juce::Rectangle<int> TorvaluneLook::getTooltipBounds(const juce::String& text, juce::Point<int> mouse,
                                                     juce::Rectangle<int> parentArea)
{
    const auto layout = tooltipLayout(text, c(colours::ink));
    const float tw = layout.getWidth(), th = layout.getHeight();
    // The extra 26 and 18 are the margins of 24 and 16 that drawTooltip() takes off, plus 2 spare
    // pixels. The spare makes up for the fraction lost in the cast, which could otherwise force
    // another line break.
    const int width = static_cast<int>(tw + 26.0f);
    const int height = static_cast<int>(th + 18.0f);
    // The tooltip opens towards the middle of the parent. With the mouse at x 900 in an area 1180
    // wide, a tooltip of 226 starts at 662, 12 pixels to the left of the pointer.
    const int x = mouse.x > parentArea.getCentreX() ? mouse.x - width - 12 : mouse.x + 12;
    // Above the pointer the offset is the tooltip's height plus a gap of 8; below it, 20 pixels
    // leave room for the cursor.
    const int y = mouse.y > parentArea.getCentreY() ? static_cast<int>(static_cast<float>(mouse.y) - (th + 26.0f))
                                                    : mouse.y + 20;
    // Moves a tooltip that would still stick out back inside the parent.
    return juce::Rectangle<int>(x, y, width, height).constrainedWithin(parentArea);
}

void TorvaluneLook::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height)
{
    const auto w = static_cast<float>(width), h = static_cast<float>(height);
    g.setColour(c(kMenuFill));
    g.fillRoundedRectangle({0.0f, 0.0f, w, h}, 8.0f);
    g.setColour(a8(colours::gold, 0x59));
    g.drawRoundedRectangle({0.5f, 0.5f, w - 1.0f, h - 1.0f}, 8.0f, 1.0f);
    g.setColour(c(colours::ink));
    g.setFont(themeFont(12.5f, 0));
    // Text that needs more than six lines is squeezed or cut, although getTooltipBounds() sets no
    // such limit on the height.
    g.drawFittedText(text, {12, 8, std::max(width - 24, 0), std::max(height - 16, 0)}, juce::Justification::centredLeft, 6);
}

} // namespace torvalune::ui
