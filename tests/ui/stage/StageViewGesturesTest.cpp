/*
 * Drives the stage view with mouse, wheel, key and menu input and checks what becomes of the
 * selection, the singer offsets, the pan and zoom targets and the parameters. Most gestures press
 * at a point taken from the view's own layout, move, and release; the selection is then read from
 * the view and the stored result from the processor. Singer slots run in blocks of 24, one for
 * each section, while the lead and the listener are selected apart from them.
 */
#include "ui/StageFixture.h"

#include <cmath>

namespace torvalune {
namespace {

using StageGestures = test::StageFixture;
using juce::ModifierKeys;

TEST_F(StageGestures, AClickSelectsASectionAndShiftTogglesIt)
{
    press(onSinger(2)); // a soprano in the front row
    release(onSinger(2));
    // Singer 2 belongs to slots 0 to 23, so slot 24, the first of the altos, must stay out.
    EXPECT_EQ(view.selection().count(), 24u);
    EXPECT_TRUE(view.selection()[0] && view.selection()[23] && !view.selection()[24]);

    const auto shift = ModifierKeys(ModifierKeys::leftButtonModifier | ModifierKeys::shiftModifier);
    press(onSinger(26), shift); // adds the altos
    release(onSinger(26));
    EXPECT_EQ(view.selection().count(), 48u);
    press(onSinger(2), shift); // removes the sopranos
    release(onSinger(2));
    EXPECT_EQ(view.selection().count(), 24u);
    EXPECT_FALSE(view.selection()[0]);

    // Empty stage clears the selection.
    press({5.0f, 80.0f});
    // The press alone has to clear the selection; no release is sent.
    EXPECT_TRUE(view.selection().none());
}

TEST_F(StageGestures, DragsASelectionTogetherThroughTheSpread)
{
    host.processor().setParameter("stagesize", 1.0f); // spread 2.5
    press(onSinger(2));
    release(onSinger(2));
    press(onSinger(26), ModifierKeys(ModifierKeys::leftButtonModifier | ModifierKeys::shiftModifier));
    release(onSinger(26));
    // A click on a selected singer keeps the whole selection; the drag moves both sections.
    const auto start = onSinger(26);
    press(start);
    const auto anchor = view.displayedSinger(26);
    // The target is the press point plus the screen distance of a one-unit move on both axes, so
    // any gap between the grabbed point and the singer's anchor cancels out.
    const auto target = view.stageToScreen(anchor.x + 1.0f, anchor.y + 1.0f) - (view.stageToScreen(anchor.x, anchor.y) - start);
    dragTo(target);
    release(target);
    const auto offsets = host.processor().copySingerOffsets();
    // These are the first and last slots of both selected sections; slot 48 lies just outside and
    // must not move.
    for (int slot : {0, 23, 24, 47})
    {
        // The stored offset is the displayed move with the spread taken out: 1 / 2.5 = 0.4 for the
        // first coordinate and 1 / sqrt(2.5), about 0.63, for the second.
        EXPECT_NEAR(offsets[static_cast<std::size_t>(slot)].first, 0.4f, 0.01f) << slot;
        EXPECT_NEAR(offsets[static_cast<std::size_t>(slot)].second, 1.0f / std::sqrt(2.5f), 0.01f) << slot;
    }
    EXPECT_FLOAT_EQ(offsets[48].first, 0.0f);
    EXPECT_EQ(view.dragMode(), 0);
}

TEST_F(StageGestures, TheListenerDragsWithoutMovingAnOffMicrophoneLead)
{
    host.processor().setParameter("leadx", 1.0f);
    settle();
    const auto leadBefore = view.leadPosition();
    const auto mainBefore = juce::Point<float>(plain("mainx"), plain("mainy"));
    const auto r = view.listenerHitRect();
    const juce::Point<float> grab{r.getCentreX(), r.getBottom() - 6.0f};
    press(grab);
    // moveSelectionBy() acts on whatever is selected, so the test stops here if the press missed
    // the listener.
    ASSERT_TRUE(view.listenerSelected());
    view.moveSelectionBy(-1.5f, 0.5f);
    release(grab);
    EXPECT_NEAR(plain("mainx"), mainBefore.x - 1.5f, 1e-3f);
    EXPECT_NEAR(plain("mainy"), mainBefore.y + 0.5f, 1e-3f);
    settle(2);
    EXPECT_NEAR(view.leadPosition().x, leadBefore.x, 1e-3f);
    EXPECT_NEAR(view.leadPosition().y, leadBefore.y, 1e-3f);
}

TEST_F(StageGestures, TheLeadStopsInFrontOfTheMicrophone)
{
    const auto r = view.leadRect();
    press({r.getCentreX(), r.getY() + 0.7f * r.getHeight()});
    ASSERT_TRUE(view.leadSelected());
    view.moveSelectionBy(0.3f, -3.0f);
    release({0, 0});
    // The requested -3 is cut off at -0.4, while the sideways 0.3 passes unchanged.
    EXPECT_NEAR(plain("leady"), -0.4f, 1e-4f);
    EXPECT_NEAR(plain("leadx"), 0.3f, 1e-4f);
}

TEST_F(StageGestures, OffersOnlyTheLeadItemsOnEmptyStage)
{
    // -1 stands for no singer under the mouse, so the section items are left out.
    const auto items = view.menuItems(-1);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].text, "Mute the lead (your vocal)");
    EXPECT_EQ(items[1].text, "Put the lead back at the microphone");
    EXPECT_FALSE(items[1].enabled); // the lead is at the microphone
    EXPECT_EQ(items[2].text, "Put everybody back in place (the lead too)");

    host.processor().setParameter("t_mute", 1.0f);
    host.processor().setParameter("leadx", 2.0f);
    const auto withSection = view.menuItems(50);
    ASSERT_EQ(withSection.size(), 6u);
    EXPECT_TRUE(withSection[0].text.startsWith("Unmute the "));
    EXPECT_TRUE(withSection[1].text.endsWith(" back in place"));
    // This entry parts the two section items from the three lead items, which puts the lead's own
    // put-back item at index 4.
    EXPECT_EQ(withSection[2].id, 0);
    EXPECT_TRUE(withSection[4].enabled);
    EXPECT_TRUE(view.selection()[48] && view.selection()[71]); // the hit section became the selection

    // The second argument is a section, not a slot: slot 50 lies in section 50 / 24 = 2, whose
    // mute is t_mute.
    view.menuResult(1, 2);
    EXPECT_LT(plain("t_mute"), 0.5f);
    view.menuResult(5, -1);
    EXPECT_FLOAT_EQ(plain("leadx"), 0.0f);
}

TEST_F(StageGestures, ArrowsPanAnEmptySelectionAndMoveASelectedOne)
{
    EXPECT_TRUE(view.keyPressed(juce::KeyPress(juce::KeyPress::rightKey)));
    EXPECT_FLOAT_EQ(view.panTarget().x, 1.0f);
    EXPECT_TRUE(view.keyPressed(juce::KeyPress(juce::KeyPress::upKey, ModifierKeys::shiftModifier, 0)));
    EXPECT_FLOAT_EQ(view.panTarget().y, 4.0f);

    EXPECT_TRUE(view.keyPressed(juce::KeyPress('a', ModifierKeys::commandModifier, 'a')));
    EXPECT_EQ(view.selection().count(), 96u);
    EXPECT_TRUE(view.leadSelected());
    EXPECT_FALSE(view.listenerSelected());
    EXPECT_TRUE(view.keyPressed(juce::KeyPress(juce::KeyPress::leftKey)));
    const auto offsets = host.processor().copySingerOffsets();
    // A plain arrow moves the selection by 0.25, and at spread 1 the stored offset equals the
    // displayed move.
    EXPECT_NEAR(offsets[10].first, -0.25f, 1e-4f); // "stagesize" 0.5: spread 1
    EXPECT_NEAR(plain("leadx"), -0.25f, 1e-4f);

    EXPECT_TRUE(view.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    EXPECT_TRUE(view.selection().none());
    // An unused key must return false so that JUCE can offer it to the parent component.
    EXPECT_FALSE(view.keyPressed(juce::KeyPress('q')));
}

TEST_F(StageGestures, IgnoresTheWheelInTheMiddleOfADrag)
{
    juce::MouseWheelDetails wheel{};
    wheel.deltaY = 0.5f;
    press(onSinger(3));
    ASSERT_EQ(view.dragMode(), 1);
    view.mouseWheelMove(mouse({100, 100}), wheel);
    view.mouseMagnify(mouse({100, 100}), 2.0f);
    // The button is still down, so both targets must keep their starting values; the same wheel
    // event pans once the drag has ended.
    EXPECT_EQ(view.panTarget(), juce::Point<float>());
    EXPECT_FLOAT_EQ(view.zoomTarget(), 1.0f);
    release(onSinger(3));
    view.mouseWheelMove(mouse({100, 100}), wheel);
    EXPECT_FLOAT_EQ(view.panTarget().y, 3.0f);
    view.mouseWheelMove(mouse({100, 100}, ModifierKeys::commandModifier), wheel);
    // With command held, the delta that panned by 3 zooms by exp(0.6), about 1.82, instead.
    EXPECT_NEAR(view.zoomTarget(), std::exp(0.6f), 1e-4f);
}

TEST_F(StageGestures, DoubleClicksMuteAndPutBack)
{
    const auto p = onSinger(74);
    view.mouseDoubleClick(mouse(p, ModifierKeys::leftButtonModifier, 2));
    EXPECT_GE(plain("b_mute"), 0.5f);
    const auto lead = view.leadRect();
    view.mouseDoubleClick(mouse({lead.getCentreX(), lead.getY() + 0.7f * lead.getHeight()}, ModifierKeys::leftButtonModifier, 2));
    EXPECT_GE(plain("leadmute"), 0.5f);
}

} // namespace
} // namespace torvalune
