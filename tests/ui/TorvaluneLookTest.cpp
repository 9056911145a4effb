/*
 * Tests the plugin's look and feel by calling its drawing and layout methods directly on plain
 * JUCE components, with no window. The components carry their style in named properties such as
 * record, accent, progress, segment or caption. A test sets these, calls a method, and reads
 * pixels from an off-screen image or the bounds it gets back. Images start fully transparent, so
 * alpha tells what was drawn. The fixture keeps JUCE running for the life of the look and releases
 * the shared theme after each test.
 */
#include "ui/TorvaluneLook.h"
#include "ui/Theme.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <gtest/gtest.h>

#include <cmath>

namespace torvalune {
namespace {

class TorvaluneLookTest : public ::testing::Test
{
protected:
    // Comes first so that JUCE is up before the look is built and shuts down after it is gone.
    // TearDown runs before either is destroyed, so the theme is released while JUCE still runs.
    juce::ScopedJuceInitialiser_GUI gui;
    ui::TorvaluneLook look;
    void TearDown() override { ui::Theme::release(); }

    juce::Image paintButton(juce::TextButton& button)
    {
        // Attached just for this paint, so that colours looked up through the button come from
        // this look.
        button.setLookAndFeel(&look);
        juce::Image image(juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
        juce::Graphics g(image);
        look.drawButtonBackground(g, button, {}, false, false);
        button.setLookAndFeel(nullptr);
        return image;
    }
};

TEST_F(TorvaluneLookTest, SetsTheColourIdsOf705)
{
    struct Case
    {
        int id, number;
        std::uint32_t colour;
    };
    const Case cases[] = {
        {juce::ResizableWindow::backgroundColourId, 0x1005700, 0xff07080a},
        {juce::Label::textColourId, 0x1000281, ui::colours::ink},
        {juce::PopupMenu::highlightedBackgroundColourId, 0x1000900, 0x29e6c27a},
        {juce::TextButton::textColourOnId, 0x1000103, 0xff17130c},
        {juce::ToggleButton::tickColourId, 0x1006502, ui::colours::gold},
        {juce::Slider::trackColourId, 0x1001310, ui::colours::gold},
        {juce::TextEditor::focusedOutlineColourId, 0x1000206, 0x99e6c27a},
        {juce::CaretComponent::caretColourId, 0x1000204, ui::colours::gold},
        {juce::TooltipWindow::backgroundColourId, 0x1001b00, 0xf20d0e12},
        {juce::MidiKeyboardComponent::keyDownOverlayColourId, 0x1005004, 0xb2e6c27a},
        {juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId, 0x1005003, 0x40e6c27a},
    };
    for (const auto& c : cases)
    {
        // Pinning the number as well tells a changed JUCE id from a changed colour. Colours have
        // alpha first: 0x29e6c27a is a gold at 41 of 255.
        EXPECT_EQ(c.id, c.number);
        EXPECT_EQ(look.findColour(c.id).getARGB(), c.colour) << std::hex << c.number;
    }
}

TEST_F(TorvaluneLookTest, DrawsButtonsByTheirStyle)
{
    juce::TextButton button("Learn");
    button.setSize(120, 28);
    const auto centre = [](const juce::Image& image) { return image.getPixelAt(60, 14); };

    button.getProperties().set("record", true);
    const auto record = centre(paintButton(button));
    EXPECT_GT(record.getRed(), record.getGreen() + 60); // red body
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_GT(centre(paintButton(button)).getRed(), 150); // toggled on, still red
    button.setEnabled(false);
    EXPECT_LT(centre(paintButton(button)).getAlpha(), 12); // disabled wins over record
    button.setEnabled(true);
    button.setToggleState(false, juce::dontSendNotification);
    button.getProperties().remove("record");

    button.getProperties().set("accent", true);
    const auto accent = centre(paintButton(button));
    EXPECT_GT(accent.getRed(), 150);
    EXPECT_GT(accent.getGreen(), 100);
    EXPECT_LT(accent.getBlue(), accent.getGreen());
    button.getProperties().remove("accent");

    // Progress fills from the left; 1.5 fills the whole width, a negative value nothing.
    button.getProperties().set("status", true);
    // The baseline sits at 110 of 120 pixels, so a fill reaches it just when it is almost
    // complete. The quarter fill below is 30 pixels wide and covers the probe at 15.
    const auto plain = paintButton(button).getPixelAt(110, 14);
    button.getProperties().set("progress", 1.5);
    const auto full = paintButton(button).getPixelAt(110, 14);
    EXPECT_GT(full.getAlpha(), plain.getAlpha() + 20);
    button.getProperties().set("progress", -0.5);
    EXPECT_EQ(paintButton(button).getPixelAt(110, 14), plain);
    button.getProperties().set("progress", 0.25);
    const auto quarter = paintButton(button);
    EXPECT_GT(quarter.getPixelAt(15, 14).getAlpha(), plain.getAlpha() + 10);

    // Segments: 0 rounds every corner, 2 none, 1 the left two.
    button.getProperties().clear();
    // Returns the alpha near the top left and the bottom right corner; a rounded corner leaves its
    // pixel transparent. Segment 3 mirrors 1, with the right side rounded.
    const auto corner = [&](int segment) {
        button.getProperties().set("segment", segment);
        const auto image = paintButton(button);
        return std::make_pair(image.getPixelAt(1, 1).getAlpha(), image.getPixelAt(118, 26).getAlpha());
    };
    EXPECT_EQ(corner(0).first, 0);
    EXPECT_EQ(corner(0).second, 0);
    EXPECT_GT(corner(2).first, 0);
    EXPECT_GT(corner(2).second, 0);
    EXPECT_EQ(corner(1).first, 0);
    EXPECT_GT(corner(1).second, 0);
    EXPECT_GT(corner(3).first, 0);
    EXPECT_EQ(corner(3).second, 0);
}

TEST_F(TorvaluneLookTest, PlacesComboBoxTextAfterTheCaption)
{
    juce::ComboBox box;
    box.setSize(200, 30);
    juce::Label label;
    look.positionComboBoxText(box, label);
    // An empty caption takes 2 pixels: 15 + 2 - 4 = 13. With a caption, its width rounded up plus
    // a gap of 10 takes the place of the 2.
    EXPECT_EQ(label.getX(), 15 + 2 - 4); // empty caption
    EXPECT_EQ(label.getWidth(), 200 - 15 - 17 - 14);
    box.getProperties().set("caption", "KEY");
    look.positionComboBoxText(box, label);
    const int captionWidth = static_cast<int>(std::ceil(ui::Theme::labelFont(9.5f).getStringWidthFloat("KEY")));
    EXPECT_EQ(label.getX(), 15 + captionWidth + 10 - 4);
    box.getProperties().set("compact", true);
    look.positionComboBoxText(box, label);
    // Compact ignores the caption, which is still set: the text runs from 7 to 178.
    EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(7, 1, 171, 28));
    EXPECT_FLOAT_EQ(look.getComboBoxFont(box).getHeight(), 11.5f);
    box.getProperties().set("hero", true);
    // Compact is still set too, so this shows that hero wins.
    EXPECT_FLOAT_EQ(look.getComboBoxFont(box).getHeight(), 15.0f);

    juce::Image image(juce::Image::ARGB, 200, 30, true);
    juce::Graphics g(image);
    look.drawComboBox(g, 200, 30, false, 0, 0, 0, 0, box);
    EXPECT_GT(image.getPixelAt(100, 15).getAlpha(), 0);  // the pill body
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);     // its rounded corner
}

TEST_F(TorvaluneLookTest, SizesAndDrawsMenuItems)
{
    int w = 0, h = 0;
    // A separator has a fixed size and ignores the asked height of 20. Text items are at least 28
    // high: 20 becomes 28, while 34 stays.
    look.getIdealPopupMenuItemSize({}, true, 20, w, h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(50, 9));
    look.getIdealPopupMenuItemSize("Mute the lead", false, 20, w, h);
    EXPECT_EQ(h, 28);
    EXPECT_EQ(w, static_cast<int>(std::ceil(look.getPopupMenuFont().getStringWidthFloat("Mute the lead"))) + 52);
    look.getIdealPopupMenuItemSize("x", false, 34, w, h);
    EXPECT_EQ(h, 34);

    juce::Image image(juce::Image::ARGB, 200, 60, true);
    juce::Graphics g(image);
    // The flags after the area mean separator, active, highlighted, ticked and submenu.
    look.drawPopupMenuItem(g, {0, 0, 200, 30}, false, true, true, true, true, "Item", {}, nullptr, nullptr);
    const auto dot = image.getPixelAt(16, 15); // the tick dot at x 13..19
    EXPECT_GT(dot.getRed(), 180);
    EXPECT_GT(image.getPixelAt(100, 3).getAlpha(), 0);  // the highlight
    EXPECT_EQ(image.getPixelAt(2, 15).getAlpha(), 0);   // outside the inset highlight
    look.drawPopupMenuItem(g, {0, 30, 200, 30}, true, true, false, false, false, {}, {}, nullptr, nullptr);
    // The area starts at y 30, so its middle is 30 + 15 = 45; a line there shows that the offset
    // is respected.
    EXPECT_GT(image.getPixelAt(100, 45).getAlpha(), 0); // the separator line
    EXPECT_EQ(image.getPixelAt(5, 45).getAlpha(), 0);
}

TEST_F(TorvaluneLookTest, PlacesTooltipsBesideTheMouse)
{
    const juce::Rectangle<int> parent(0, 0, 1000, 600);
    const auto nearBottomRight = look.getTooltipBounds("Zoom in (or pinch, or Cmd-scroll).", {900, 550}, parent);
    // Near the far corner the tip goes left of and above the mouse. Otherwise it goes 12 right and
    // 20 down, so (100, 40) gives (112, 60).
    EXPECT_EQ(nearBottomRight.getRight(), 900 - 12);
    EXPECT_LT(nearBottomRight.getBottom(), 550);
    EXPECT_TRUE(parent.contains(nearBottomRight));
    const auto nearTopLeft = look.getTooltipBounds("Zoom in (or pinch, or Cmd-scroll).", {100, 40}, parent);
    EXPECT_EQ(nearTopLeft.getX(), 112);
    EXPECT_EQ(nearTopLeft.getY(), 60);
    // Long text wraps at 296 px.
    const auto longTip = look.getTooltipBounds(juce::String::repeatedString("word ", 80), {100, 40}, parent);
    EXPECT_LE(longTip.getWidth(), 296 + 26);
    EXPECT_GT(longTip.getHeight(), nearTopLeft.getHeight() * 3);
    // Constrained within the parent.
    const auto corner = look.getTooltipBounds(juce::String::repeatedString("word ", 80), {2, 598}, {0, 0, 200, 600});
    // The tip may be up to 322 wide in a parent of 200, so just the left and top edges are
    // required to stay inside.
    EXPECT_GE(corner.getX(), 0);
    EXPECT_GE(corner.getY(), 0);
}

} // namespace
} // namespace torvalune
