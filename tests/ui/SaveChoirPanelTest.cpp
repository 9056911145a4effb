/*
 * Drives the save dialog as a user would: text goes into the name field, keys are handed to that
 * field, and pending messages are dispatched before the result is checked. The save callback
 * records the name in `saved`, so an empty `saved` at the end of a test means that nothing was
 * saved.
 */
#include "support/MessagePump.h"
#include "ui/SaveChoirPanel.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <optional>

namespace torvalune::test {
namespace {

using ui::SaveChoirPanel;

class PanelFixture : public ::testing::Test
{
protected:
    // Declared before the panel, so JUCE is running before the panel is built and until it has
    // been destroyed.
    juce::ScopedJuceInitialiser_GUI gui;
    SaveChoirPanel panel;
    std::optional<juce::String> saved;

    void SetUp() override
    {
        panel.setSize(460, 200);
        panel.onSave = [this](const juce::String& name) {
            EXPECT_FALSE(panel.isVisible()); // hidden before the save runs
            saved = name;
        };
    }
    void TearDown() override { ui::Theme::release(); }
    void press(int key)
    {
        panel.nameField().keyPressed(juce::KeyPress(key));
        // JUCE's text editor reports Return, Escape and text changes through posted messages;
        // without this the panel would not have reacted yet.
        dispatchPendingMessages();
    }
    void type(const juce::String& text)
    {
        panel.nameField().setText(text);
        dispatchPendingMessages();
    }
};

TEST_F(PanelFixture, LaysOutFieldAndButtons)
{
    EXPECT_FALSE(panel.isVisible());
    // The sides keep 24 px: 460 - 2 x 24 = 412. SAVE ends at 436, CANCEL 10 px left of SAVE. The
    // buttons end 22 px above the bottom, so a height of 60 puts them at 60 - 22 - 32 = 6.
    EXPECT_EQ(panel.nameField().getBounds(), juce::Rectangle<int>(24, 84, 412, 38));
    EXPECT_EQ(panel.save().getBounds(), juce::Rectangle<int>(326, 146, 110, 32));
    EXPECT_EQ(panel.cancel().getBounds(), juce::Rectangle<int>(206, 146, 110, 32));
    EXPECT_TRUE(ui::componentFlag(panel.save(), "accent"));

    panel.setSize(150, 60); // narrow: SAVE takes what there is, CANCEL the rest, nothing negative
    EXPECT_EQ(panel.save().getBounds(), juce::Rectangle<int>(24, 6, 102, 32));
    EXPECT_EQ(panel.cancel().getWidth(), 0);
}

TEST_F(PanelFixture, OpensWithTheNameSelectedAndSavesItTrimmed)
{
    panel.open("MY HALL");
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.nameField().getHighlightedText(), "MY HALL");
    EXPECT_TRUE(panel.save().isEnabled());

    type("  Evening choir  ");
    press(juce::KeyPress::returnKey);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, "Evening choir");
}

TEST_F(PanelFixture, SpacesOnlyCannotBeSaved)
{
    panel.open("   ");
    EXPECT_FALSE(panel.save().isEnabled());
    press(juce::KeyPress::returnKey);
    // Called without key or button, so submit() itself has to refuse the name.
    panel.submit();
    EXPECT_FALSE(saved.has_value());
    EXPECT_TRUE(panel.isVisible());

    type("x");
    EXPECT_TRUE(panel.save().isEnabled());
    type(" \t ");
    EXPECT_FALSE(panel.save().isEnabled());
}

TEST_F(PanelFixture, EscapeAndCancelHideWithoutSaving)
{
    panel.open("A");
    press(juce::KeyPress::escapeKey);
    EXPECT_FALSE(panel.isVisible());
    panel.open("B");
    panel.cancel().onClick();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(saved.has_value());
}

TEST_F(PanelFixture, TheFieldTakesAtMostSixtyCharacters)
{
    panel.open({});
    // Inserted at the caret because setText bypasses the editor's input filter. The 61 letters are
    // cut to 60, not refused as a whole.
    panel.nameField().insertTextAtCaret(juce::String::repeatedString("a", 61));
    EXPECT_EQ(panel.nameField().getText().length(), 60);
    panel.nameField().insertTextAtCaret("b");
    EXPECT_EQ(panel.nameField().getText().length(), 60);
}

} // namespace
} // namespace torvalune::test
