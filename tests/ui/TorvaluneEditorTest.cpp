/*
 * Checks the plugin's editor window from outside: layout, scaling, painting, status button, save
 * panel and refresh timing. The fixture owns a host with its processor, and an editor which that
 * processor created. A typical test puts a state in through test hooks or the processor's atomics,
 * calls the tick or the refresh by hand, then reads the child components. Timing tests supply
 * their own clock in milliseconds, which keeps their limits exact. The status button's wording and
 * progress steps are static functions, tested without a window.
 */
#include "support/PluginTestHost.h"
#include "support/WaitFor.h"
#include "ui/Theme.h"
#include "ui/TorvaluneEditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace torvalune::test {
namespace {

using ui::TorvaluneEditor;

class EditorFixture : public ::testing::Test
{
protected:
    // Declared before the editor, whose initialiser calls the processor. Members are destroyed in
    // reverse order, so the editor also goes before the processor it works on.
    PluginTestHost host;
    std::unique_ptr<juce::AudioProcessorEditor> editor{host.processor().createEditor()};

    // The reference cast throws std::bad_cast if createEditor returns another kind of editor, so a
    // test stops there.
    TorvaluneEditor& view() { return dynamic_cast<TorvaluneEditor&>(*editor); }
    float parameter(const char* id) { return host.processor().getParameters().getRawParameterValue(id)->load(); }
};

TEST_F(EditorFixture, OpensAtDesignSizeWithChildrenInPlace)
{
    auto& e = view();
    EXPECT_EQ(e.getWidth(), 1180);
    EXPECT_EQ(e.getHeight(), 780);
    EXPECT_EQ(e.contentComponent().getBounds(), juce::Rectangle<int>(0, 0, 1180, 780));
    EXPECT_EQ(e.stageView().getBounds(), juce::Rectangle<int>(0, 0, 1180, 632));
    EXPECT_EQ(e.choirMenuBox().getBounds(), juce::Rectangle<int>(282, 14, 300, 36));
    // Read from the right: status ends at 928 + 236 = 1164, 16 short of the window's edge, save
    // ends 8 before status, solo ends 12 before save, and mute ends at 772, where solo begins.
    EXPECT_EQ(e.status().getBounds(), juce::Rectangle<int>(928, 17, 236, 30));
    EXPECT_EQ(e.save().getBounds(), juce::Rectangle<int>(844, 17, 76, 30));
    EXPECT_EQ(e.solo().getBounds(), juce::Rectangle<int>(772, 17, 60, 30));
    EXPECT_EQ(e.mute().getBounds(), juce::Rectangle<int>(712, 17, 60, 30));
    // Centred on the stage, not on the window: 360 + 460 / 2 = 590 is half of 1180, and 216 + 200
    // / 2 = 316 is half of 632.
    EXPECT_EQ(e.saveChoirPanel().getBounds(), juce::Rectangle<int>(360, 216, 460, 200));
    EXPECT_EQ(e.vocalStrip().getBounds(), juce::Rectangle<int>(16, 644, 1148, 120));
    EXPECT_FALSE(e.saveChoirPanel().isVisible());
    EXPECT_FALSE(e.status().getWantsKeyboardFocus());
    EXPECT_FALSE(e.choirMenuBox().getWantsKeyboardFocus());
    EXPECT_TRUE(ui::componentFlag(e.contentComponent(), "menuParent"));
}

TEST_F(EditorFixture, ScalesOnlyWithinLimitsAndRatio)
{
    auto& e = view();
    auto* constrainer = e.getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    // The limits are 0.75 and 2 times the design size, for example 1180 * 0.75 = 885.
    EXPECT_EQ(constrainer->getMinimumWidth(), 885);
    EXPECT_EQ(constrainer->getMinimumHeight(), 585);
    EXPECT_EQ(constrainer->getMaximumWidth(), 2360);
    EXPECT_EQ(constrainer->getMaximumHeight(), 1560);
    EXPECT_DOUBLE_EQ(constrainer->getFixedAspectRatio(), 1180.0 / 780.0);

    for (const auto& [w, h] : {std::pair{885, 585}, std::pair{1770, 1170}, std::pair{2360, 1560}})
    {
        e.setSize(w, h);
        const float scale = static_cast<float>(w) / 1180.0f;
        EXPECT_EQ(e.contentComponent().getBounds(), juce::Rectangle<int>(0, 0, 1180, 780));
        // The content keeps its design bounds at each size, so the scale has to come from its
        // transform, which getLocalArea applies. At 885 wide the menu's x is 282 * 0.75 = 211.5,
        // and rounding to whole pixels needs the tolerance of 1.
        const auto menuOnScreen = e.getLocalArea(&e.contentComponent(), e.choirMenuBox().getBounds());
        EXPECT_NEAR(menuOnScreen.getX(), 282 * scale, 1.0) << w;
        EXPECT_NEAR(menuOnScreen.getWidth(), 300 * scale, 1.0) << w;
    }
}

TEST_F(EditorFixture, PaintsTheSamePictureAtEveryScale)
{
    auto& e = view();
    // Resizes the editor, leaves it at that size, and reads the pixel the design point lands on:
    // at 885 wide, (400, 700) is read at (300, 525).
    auto colourAt = [&](int w, int h, juce::Point<float> designPoint) {
        e.setSize(w, h);
        const auto image = e.createComponentSnapshot(e.getLocalBounds());
        const float scale = static_cast<float>(w) / 1180.0f;
        return image.getPixelAt(juce::roundToInt(designPoint.x * scale), juce::roundToInt(designPoint.y * scale));
    };
    // Probe points: the strip's panel, the open floor below the brand, the window's bottom edge.
    for (const auto point : {juce::Point<float>{400.0f, 700.0f}, juce::Point<float>{60.0f, 300.0f},
                             juce::Point<float>{590.0f, 775.0f}})
    {
        const auto reference = colourAt(1180, 780, point);
        for (const auto& [w, h] : {std::pair{885, 585}, std::pair{2360, 1560}})
        {
            const auto c = colourAt(w, h, point);
            EXPECT_NEAR(c.getRed(), reference.getRed(), 12) << w << " at " << point.toString();
            EXPECT_NEAR(c.getGreen(), reference.getGreen(), 12) << w << " at " << point.toString();
            EXPECT_NEAR(c.getBlue(), reference.getBlue(), 12) << w << " at " << point.toString();
        }
    }
}

TEST(EditorStatus, TextFollowsTheFirstRuleThatHolds)
{
    struct Case
    {
        bool learning, learned;
        int studio;
        bool valid;
        const char* text;
    };
    // The rows fix the order of the rules. Learning wins although a valid choir is there, and a
    // missing vocal wins over a finished render. State 2 reads as ready just when the render is
    // valid; if not, it reads RENDERING, as state 0 does.
    for (const auto& c : {Case{true, true, 2, true, "LEARNING"}, Case{false, false, 2, true, "LEARN A VOCAL"},
                          Case{false, true, 1, true, "RENDERING THE CHOIR"}, Case{false, true, 3, true, "RENDER AGAIN"},
                          Case{false, true, 2, true, "CHOIR READY"}, Case{false, true, 2, false, "RENDERING"},
                          Case{false, true, 0, true, "RENDERING"}})
        EXPECT_EQ(TorvaluneEditor::statusText(c.learning, c.learned, c.studio, c.valid), c.text) << c.text;
}

TEST(EditorStatus, ProgressCatchesUpCreepsAndNeverPasses99)
{
    EXPECT_FLOAT_EQ(TorvaluneEditor::stepProgress(0.7f, 0.8f, false), 0.16f); // not shown before: from 0
    EXPECT_FLOAT_EQ(TorvaluneEditor::stepProgress(0.6f, 0.2f, true), 0.04f);  // a new render: from 0
    float p = 0.0f;
    bool shown = false;
    for (int i = 0; i < 40; ++i, shown = true)
        p = TorvaluneEditor::stepProgress(p, 0.5f, shown);
    EXPECT_GE(p, 0.49f); // caught up within 40 ticks
    EXPECT_LT(p, 0.53f);
    // At the 0.00136 per tick of a level bar, 400 ticks would carry it past 1.0. The bounds show
    // that the creep slows down and stays short of 0.6, a tenth ahead of the report.
    for (int i = 0; i < 400; ++i)
        p = TorvaluneEditor::stepProgress(p, 0.5f, true);
    EXPECT_GT(p, 0.55f);
    EXPECT_LT(p, 0.6f);
    p = 0.98f;
    for (int i = 0; i < 4000; ++i)
        p = TorvaluneEditor::stepProgress(p, 1.0f, true);
    EXPECT_FLOAT_EQ(p, 0.99f);
}

TEST(EditorStatus, ProgressStepTable)
{
    struct Case
    {
        float p, r;
        bool shown;
        float expected;
    };
    // Worked rows: 0.3 is 0.2 behind, and 0.2 / 5 more gives 0.34. At 0.76 the bar is 0.26 ahead
    // and restarts at 0.5 / 5 = 0.1, while 0.74 is 0.24 ahead and stays. From 0.99 a fifth of the
    // gap would give 0.992, which the cap holds at 0.99.
    for (const auto& c : {
             Case{0.3f, 0.5f, true, 0.34f},                     // behind: a fifth of the gap
             Case{0.5f, 0.5f, true, 0.5f + 0.1f * 0.0015f / 0.11f}, // level: creeps
             Case{0.6f, 0.5f, true, 0.6f},                      // a tenth ahead: holds
             Case{0.74f, 0.5f, true, 0.74f},                    // not quite a quarter ahead: kept
             Case{0.76f, 0.5f, true, 0.1f},                     // over a quarter ahead: a new render
             Case{0.4f, 0.5f, false, 0.1f},                     // nothing shown last tick: from 0
             Case{0.99f, 1.0f, true, 0.99f},                    // never past 99 %
         })
        EXPECT_NEAR(TorvaluneEditor::stepProgress(c.p, c.r, c.shown), c.expected, 1e-6f) << c.p << " " << c.r;
}

TEST_F(EditorFixture, StatusButtonFollowsTheProcessorState)
{
    using In = TorvaluneEditor::StatusInputs;
    struct Case
    {
        // In order: the learn state, a flag that makes even an idle state read LEARNING, whether a
        // vocal is learned, the studio state, and whether the render is valid.
        In in;
        const char* text;
        bool statusLook, enabled, saveShown, menuEnabled;
    };
    const char* retryTip = "The choir's render did not finish: click to render it again.";
    auto& e = view();
    // Three rows read LEARNING, but the button is enabled just in the capturing one. The choir
    // menu is locked in those same three.
    for (const auto& c : {
             Case{In{kLearnIdle, false, false, 0, false}, "LEARN A VOCAL", true, false, false, true},
             Case{In{kLearnCapturing, false, true, 2, true}, "LEARNING", true, true, false, false},
             Case{In{kLearnIdle, true, true, 2, true}, "LEARNING", true, false, false, false},
             Case{In{kLearnFinished, false, true, 2, true}, "LEARNING", true, false, false, false},
             Case{In{kLearnIdle, false, true, 1, false}, "RENDERING THE CHOIR", true, true, false, true},
             Case{In{kLearnIdle, false, true, 3, false}, "RENDER AGAIN", false, true, false, true},
             Case{In{kLearnIdle, false, true, 2, true}, "CHOIR READY", true, true, true, true},
             Case{In{kLearnIdle, false, true, 2, false}, "RENDERING", true, true, false, true}, // stale cache
         })
    {
        e.setStatusInputsForTest(c.in);
        e.tickForTest();
        EXPECT_EQ(e.status().getButtonText(), c.text);
        EXPECT_EQ(ui::componentFlag(e.status(), "status"), c.statusLook) << c.text;
        EXPECT_EQ(e.status().getTooltip() == retryTip, !c.statusLook) << c.text;
        EXPECT_EQ(e.status().isEnabled(), c.enabled) << c.text;
        EXPECT_EQ(e.save().isVisible(), c.saveShown) << c.text;
        EXPECT_EQ(e.choirMenuBox().isEnabled(), c.menuEnabled) << c.text;
    }
}

TEST_F(EditorFixture, OnlyRenderAgainPostsARender)
{
    std::atomic<int> renders{0};
    host.processor().setJobHandler(JobKind::studioRender, [&](JobKind) { renders.fetch_add(1); });
    auto& e = view();
    using In = TorvaluneEditor::StatusInputs;
    for (const auto& in : {In{kLearnIdle, false, true, 2, true}, In{kLearnIdle, false, true, 1, false},
                           In{kLearnIdle, false, false, 0, false}})
    {
        e.setStatusInputsForTest(in);
        e.tickForTest();
        // Calls the handler directly, which also covers LEARN A VOCAL, where the button is
        // disabled and a real click would not arrive.
        e.onStatusClicked();
    }
    // Gives a wrongly posted job time to run; without the pause a zero could mean that it had not
    // started yet.
    juce::Thread::sleep(100);
    EXPECT_EQ(renders.load(), 0);

    e.setStatusInputsForTest(In{kLearnIdle, false, true, 3, false});
    e.tickForTest();
    ASSERT_EQ(e.status().getButtonText(), "RENDER AGAIN");
    e.onStatusClicked();
    EXPECT_TRUE(waitFor([&] { return renders.load() == 1; }));
}

TEST_F(EditorFixture, ProgressShowsOnlyWhileTheRenderRuns)
{
    auto& e = view();
    auto& progress = host.processor().getStudioProgress().progress;
    e.setStatusInputsForTest(TorvaluneEditor::StatusInputs{kLearnIdle, false, true, 1, false});
    progress.store(0.5f);
    e.tickForTest();
    // A fifth of 0.5 is 0.1. The next tick adds a fifth of the remaining 0.4 and reaches 0.18.
    EXPECT_NEAR(static_cast<float>(e.status().getProperties()["progress"]), 0.1f, 1e-6f);
    e.tickForTest();
    EXPECT_NEAR(e.shownRenderProgress(), 0.18f, 1e-6f);

    e.setStatusInputsForTest(TorvaluneEditor::StatusInputs{kLearnIdle, false, true, 2, true});
    e.tickForTest();
    EXPECT_FALSE(e.status().getProperties().contains("progress"));

    // A render after a pause starts from 0 again, not from the last bar.
    e.setStatusInputsForTest(TorvaluneEditor::StatusInputs{kLearnIdle, false, true, 1, false});
    e.tickForTest();
    // Going on from 0.18 would give 0.18 + 0.32 / 5 = 0.244, so 0.1 proves the restart.
    EXPECT_NEAR(e.shownRenderProgress(), 0.1f, 1e-6f);
}

TEST_F(EditorFixture, IdleWindowWithoutVocalShowsLearnAndHidesSave)
{
    // No status inputs are injected here, so the ticks read the processor's own state.
    auto& e = view();
    e.tickForTest();
    EXPECT_EQ(e.status().getButtonText(), "LEARN A VOCAL");
    EXPECT_FALSE(e.status().isEnabled());
    EXPECT_TRUE(ui::componentFlag(e.status(), "status"));
    EXPECT_FALSE(e.save().isVisible());
    EXPECT_FALSE(e.status().getProperties().contains("progress"));

    host.processor().learnState.store(kLearnCapturing);
    e.tickForTest();
    EXPECT_EQ(e.status().getButtonText(), "LEARNING");
    EXPECT_FALSE(e.choirMenuBox().isEnabled());
    host.processor().learnState.store(kLearnIdle);
    e.tickForTest();
    EXPECT_TRUE(e.choirMenuBox().isEnabled());
}

TEST_F(EditorFixture, MuteAndSoloAreNeverOnTogether)
{
    auto& e = view();
    // The first id is flipped, and the second is cleared when the first turns on. The last call
    // finds solo on, turns it off and leaves both at 0.
    e.toggleExclusive("leadmute", "leadsolo");
    EXPECT_EQ(parameter("leadmute"), 1.0f);
    e.toggleExclusive("leadsolo", "leadmute");
    EXPECT_EQ(parameter("leadsolo"), 1.0f);
    EXPECT_EQ(parameter("leadmute"), 0.0f);
    e.tickForTest();
    EXPECT_TRUE(e.solo().getToggleState());
    EXPECT_FALSE(e.mute().getToggleState());
    e.toggleExclusive("leadsolo", "leadmute");
    EXPECT_EQ(parameter("leadsolo"), 0.0f);
    EXPECT_EQ(parameter("leadmute"), 0.0f);
}

TEST_F(EditorFixture, RefreshSkipsCloseFramesAndTimerFallsBack)
{
    auto& e = view();
    double now = 1000.0;
    e.setClockForTest([&] { return now; });
    // onVBlank takes seconds, while the test clock counts milliseconds. The first refresh has no
    // predecessor to measure from, so the stage gets 1/60 s.
    e.onVBlank(10.0);
    EXPECT_DOUBLE_EQ(e.lastRefreshSeconds(), 10.0);
    EXPECT_FLOAT_EQ(e.stageView().lastFrameTime(), 1.0f / 60.0f); // the first refresh
    e.onVBlank(10.0 + 1.0 / 90.0); // under 1/75 s: skipped
    EXPECT_DOUBLE_EQ(e.lastRefreshSeconds(), 10.0);
    // A skipped refresh does not move the reference time: the 20 ms are counted from 10.0, so the
    // stage gets the full 1/50 s.
    e.onVBlank(10.0 + 1.0 / 50.0);
    EXPECT_DOUBLE_EQ(e.lastRefreshSeconds(), 10.0 + 1.0 / 50.0);
    EXPECT_NEAR(e.stageView().lastFrameTime(), 1.0f / 50.0f, 1e-5f);

    // Refreshes keep coming: the timer leaves the stage to them.
    now += 200.0;
    e.tickForTest();
    EXPECT_NEAR(e.stageView().lastFrameTime(), 1.0f / 50.0f, 1e-5f);
    // None for over 200 ms: the timer ticks the stage itself at 1/15 s.
    now += 1.0;
    e.tickForTest();
    EXPECT_FLOAT_EQ(e.stageView().lastFrameTime(), 1.0f / 15.0f);
}

TEST_F(EditorFixture, SharpRenderWaitsUntil150MsAfterTheLastResize)
{
    auto& e = view();
    double now = 5000.0;
    e.setClockForTest([&] { return now; });
    e.addToDesktop(0);
    e.setVisible(true);
    ASSERT_TRUE(e.isShowing());
    // The snapshot is taken for its effect: it makes the content paint, so the scale read
    // afterwards is the one in use for that paint.
    auto backdropScaleAt = [&](int w, int h) {
        e.setSize(w, h);
        (void)e.createComponentSnapshot(e.getLocalBounds());
        return e.contentComponent().backdropPhysicalScale();
    };
    e.endResizeQuality();
    now += 200.0;
    e.endResizeQuality(); // the opening size settles
    EXPECT_FALSE(e.isResizing());
    EXPECT_FLOAT_EQ(backdropScaleAt(1180, 780), 1.0f);

    EXPECT_FLOAT_EQ(backdropScaleAt(2360, 1560), 1.0f); // during the drag the old scale is stretched
    EXPECT_TRUE(e.isResizing());
    // The clock has not moved since the resize, so 149 ms is still inside the wait and 150 ms ends
    // it.
    now += 149.0;
    e.endResizeQuality();
    EXPECT_TRUE(e.isResizing());
    now += 1.0;
    e.endResizeQuality();
    EXPECT_FALSE(e.isResizing());
    (void)e.createComponentSnapshot(e.getLocalBounds());
    EXPECT_FLOAT_EQ(e.contentComponent().backdropPhysicalScale(), 2.0f);
    EXPECT_EQ(e.contentComponent().backdropImage().getWidth(), 2360);
    e.removeFromDesktop();
}

TEST_F(EditorFixture, AFailedSaveOpensThePanelAgainWithTheName)
{
    auto& e = view();
    const auto folder = TorvaluneProcessor::choirsFolder();
    ASSERT_TRUE(folder.getParentDirectory().createDirectory());
    ASSERT_TRUE(folder.replaceWithText("in the way")); // the choirs folder cannot be made
    e.openSavePanel();
    e.saveChoirPanel().nameField().setText("Evening", false);
    e.saveChoirPanel().submit();
    EXPECT_TRUE(e.saveChoirPanel().isVisible());
    EXPECT_EQ(e.saveChoirPanel().nameField().getText(), "Evening");
    EXPECT_TRUE(e.listedChoirNames().isEmpty());

    ASSERT_TRUE(folder.deleteFile());
    // The panel still holds the name, so a second submit works without typing it again.
    e.saveChoirPanel().submit();
    EXPECT_FALSE(e.saveChoirPanel().isVisible());
    EXPECT_EQ(e.listedChoirNames(), juce::StringArray("Evening"));
}

TEST(EditorLifetime, TheThemeLivesWhileAnyWindowIsOpen)
{
    PluginTestHost first, second;
    std::unique_ptr<juce::AudioProcessorEditor> a{first.processor().createEditor()};
    std::unique_ptr<juce::AudioProcessorEditor> b{second.processor().createEditor()};
    // The theme is created on first use and nothing is painted here, so the test has to ask for
    // it. Closing one window must leave it to the other; closing the last releases it.
    ui::Theme::get(); // as the first paint does
    a.reset();
    EXPECT_TRUE(ui::Theme::exists());
    b.reset();
    EXPECT_FALSE(ui::Theme::exists());
}

} // namespace
} // namespace torvalune::test
