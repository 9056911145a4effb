/*
 * Ticks the processor's timer by hand against a clock the test moves, and checks which jobs each
 * pass leads to, which parameters it pins and what alters the settings hash. TimerRig replaces
 * three job handlers with counters and hooks into the fake renderer, so a pass shows up as a
 * change in four running totals. Each row of the first test takes a fresh rig, learns a line,
 * plays until the phrase cache is valid, applies its set-up and then alternates an action with a
 * tick. The clock, counters and gate flags are atomic because the worker's callbacks and the test
 * thread share them.
 */
#include "plugin/TorvaluneProcessor.h"

#include "support/StudioRenderRig.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

namespace torvalune {
namespace {

using test::RenderRig;
using test::waitFor;

// A learned vocal file whose renders come from the fake renderer, with the export, alignment and
// re-arrangement jobs counted instead of run; the timer runs only when the test ticks it.
struct TimerRig : RenderRig
{
    std::atomic<int> exports{0}, aligns{0}, arranges{0};
    std::atomic<bool> blocked{false}, release{false};
    // Set this before posting the render to be held, because the callback reads it when that
    // render runs. The callback clears it, so one render is held per setting.
    bool gateFirstRender = false;

    TimerRig()
    {
        auto& p = processor();
        p.setJobHandler(JobKind::dragExport, [this](JobKind) { exports.fetch_add(1); });
        p.setJobHandler(JobKind::alignVocal, [this](JobKind) { aligns.fetch_add(1); });
        p.setJobHandler(JobKind::updateArrangement, [this](JobKind) { arranges.fetch_add(1); });
        during = [this](const studio::StudioJob&, studio::StudioProgress* progress) {
            if (!gateFirstRender || renders() > 1)
                return true;
            gateFirstRender = false;
            blocked.store(true);
            // Returns false only when the wait ended and cancel is set, which tells the renderer
            // to give up. A release or a timeout returns true, and the render goes on to its end.
            const bool cancelled = waitFor([&] { return progress->cancel.load() || release.load(); });
            blocked.store(false);
            return !cancelled || !progress->cancel.load();
        };
    }

    // Plays a few blocks so that the engine decides whether its phrase cache fits.
    void play()
    {
        for (int i = 0; i < 4; ++i)
            host.process(512, {});
    }

    // Advances the clock, runs one timer pass and lets the worker finish what it posted (a render
    // held at the gate counts as finished).
    void tick(double ms)
    {
        // A held render would keep the job pending for good, so the wait below also ends when the
        // gate is closed and nobody has asked for a cancel. Once a cancel is requested that way
        // out is shut, and the tick waits until the cancelled render has left and its successor is
        // done.
        clock.store(clock.load() + ms);
        processor().runTimerPass();
        ASSERT_TRUE(waitFor([&] {
            return !processor().jobsArePending() || (blocked.load() && !processor().getStudioProgress().cancel.load());
        }));
        if (!blocked.load())
            play();
    }

    // Same order as Step::expected. The totals run from the rig's construction, so the render made
    // while learning the line already counts as 1.
    std::array<int, 4> counts() { return {renders(), exports.load(), aligns.load(), arranges.load()}; }
};

struct Step
{
    const char* what;
    std::function<void(TimerRig&)> act; // before the tick; may be empty
    double advanceMs;                  // the clock moves this far, then the timer runs
    std::array<int, 4> expected;       // renders, exports, alignments, re-arrangements so far
};

struct Case
{
    const char* name;
    std::function<void(TimerRig&)> setUp; // after the line is learned, rendered once and played
    std::vector<Step> steps;
};

// Takes the value in the parameter's own range, such as -3 for the choir level, not a 0 to 1
// fraction.
void setChoice(TimerRig& rig, const char* id, float value) { rig.processor().setParameter(id, value); }

void nextChoir(TimerRig& rig)
{
    // The remainder wraps type 10 back to 0, so each call really changes the setting and with it
    // the render's key.
    setChoice(rig, "choir", static_cast<float>((rig.processor().readSettings().choirType + 1) % 11));
}

TEST(ProcessorTimer, PostsEachJobOnceItsNeedHasLasted)
{
    // Delays count from the tick that first sees the need, not from the change itself. In the
    // first case the need is seen at 200 ms and the render comes at 600, which is 400 later. In
    // the cancel case the key first differs at 400 and the render is replaced at 800, although the
    // knob turned again in between. The export is seen at 200 and posted at 2200; moving the choir
    // level starts its two seconds anew, so 1900 is too early and 2100 is enough.
    const Case cases[] = {
        {"a learned vocal without a render is rendered on the third tick, once",
         [](TimerRig& rig) { rig.processor().dropStudioRender(); },
         {{"need seen", {}, 200, {1, 0, 0, 0}},
          {"200 ms", {}, 200, {1, 0, 0, 0}},
          {"400 ms", {}, 200, {2, 0, 0, 0}},
          {"the engine plays it", {}, 200, {2, 0, 0, 0}},
          {"and still", {}, 200, {2, 0, 0, 0}},
          {"and still", {}, 200, {2, 0, 0, 0}}}},
        {"a key that keeps changing while rendering cancels the render 400 ms after it first differed",
         [](TimerRig& rig) {
             rig.gateFirstRender = true;
             nextChoir(rig);
             rig.processor().requestStudioRender();
             // The first tick must find the render already running, otherwise it could pass while
             // the job still waits in the queue.
             ASSERT_TRUE(waitFor([&] { return rig.blocked.load(); }));
         },
         {{"the running render is the requested one", {}, 200, {1, 0, 0, 0}},
          {"a knob turns", nextChoir, 200, {1, 0, 0, 0}},
          {"and turns", nextChoir, 200, {1, 0, 0, 0}},
          {"and turns: the running render stops and the new one runs", nextChoir, 200, {2, 0, 0, 0}}}},
        {"the export follows 2 s after the render is ready; the lead mute never re-exports",
         {},
         {{"need seen", {}, 200, {1, 0, 0, 0}},
          {"1 s", {}, 1000, {1, 0, 0, 0}},
          {"2 s", {}, 1000, {1, 1, 0, 0}},
          {"lead muted", [](TimerRig& rig) { setChoice(rig, "leadmute", 1.0f); }, 200, {1, 1, 0, 0}},
          {"3 s later", {}, 3000, {1, 1, 0, 0}},
          {"the choir level moves", [](TimerRig& rig) { setChoice(rig, "choirlevel", -3.0f); }, 200, {1, 1, 0, 0}},
          {"1.9 s", {}, 1900, {1, 1, 0, 0}},
          {"2.1 s", {}, 200, {1, 2, 0, 0}}}},
        {"the alignment waits for 6 s of host audio and tries at most every 1.5 s",
         [](TimerRig& rig) {
             rig.processor().alignState.store(kAlignWaiting);
             // About 283200 samples at 48 kHz, just short of the 288000 that make six seconds. The
             // counting handler leaves alignBusy set, so the steps clear it to play the end of a
             // job. The first try falls at 400 ms: 1800 is 1.4 s later and posts nothing, 2000 is
             // 1.6 s later and posts the second.
             rig.processor().alignWritten.store(static_cast<std::int64_t>(48000 * 5.9));
         },
         {{"5.9 s heard", {}, 200, {1, 0, 0, 0}},
          {"6 s heard", [](TimerRig& rig) { rig.processor().alignWritten.store(48000 * 6); }, 200, {1, 0, 1, 0}},
          {"busy", {}, 1000, {1, 0, 1, 0}},
          {"done, 1.4 s after the try", [](TimerRig& rig) { rig.processor().alignBusy.store(false); }, 400, {1, 0, 1, 0}},
          {"1.6 s after", {}, 200, {1, 0, 2, 0}},
          // (the export, due 2 s after the first tick, comes meanwhile)
          {"1.4 s later, the job again done", [](TimerRig& rig) { rig.processor().alignBusy.store(false); }, 1400,
           {1, 1, 2, 0}},
          {"no longer waiting", [](TimerRig& rig) { rig.processor().alignState.store(kAlignAligned); }, 2000,
           {1, 1, 2, 0}}}},
        {"the scale alone does not re-arrange an automatic key; the style does",
         [](TimerRig& rig) { setChoice(rig, "key", 0.0f); },
         {{"as arranged", {}, 200, {1, 0, 0, 0}},
          {"another scale", [](TimerRig& rig) { setChoice(rig, "scale", 3.0f); }, 200, {1, 0, 0, 0}},
          {"another style", [](TimerRig& rig) { setChoice(rig, "style", 7.0f); }, 200, {1, 0, 0, 1}}}},
    };
    for (const auto& c : cases)
    {
        // A new rig for each case restarts the clock, the totals and the gate, so the cases don't
        // depend on their order.
        TimerRig rig;
        ASSERT_TRUE(rig.learnLine()) << c.name;
        rig.play();
        ASSERT_TRUE(rig.processor().getEngine().phrasesValid()) << c.name;
        if (c.setUp)
            c.setUp(rig);
        for (const auto& step : c.steps)
        {
            // Calling an empty std::function throws, hence the check for steps that only let time
            // pass.
            if (step.act)
                step.act(rig);
            rig.tick(step.advanceMs);
            EXPECT_EQ(rig.counts(), step.expected) << c.name << ": " << step.what;
        }
        // Ends the wait of a render still held at the gate before the rig is destroyed.
        rig.release.store(true);
    }
}

TEST(ProcessorTimer, PinsTheLearnedVocalPath)
{
    struct Case
    {
        const char* id;
        float value;
        float pinned;
    };
    // One rig serves all rows in turn, so each row starts from what the previous one left. Pinning
    // happens in the timer pass, which is why the value is read only after a tick.
    const Case cases[] = {
        {"mode", 2.0f, 1.0f},    // MIDI gives ARRANGE
        {"mode", 0.0f, 0.0f},    // FOLLOW stays
        {"quality", 0.0f, 1.0f}, // LIVE gives STUDIO
        {"source", 2.0f, 1.0f},  // STEP gives CAPTURED
        {"source", 0.0f, 1.0f},  // a learned vocal sings its captured words
    };
    TimerRig rig;
    ASSERT_TRUE(rig.learnLine());
    auto& p = rig.processor();
    for (const auto& c : cases)
    {
        p.setParameter(c.id, c.value);
        rig.tick(200);
        // getValue gives the 0 to 1 form; it is converted back to compare with the table's plain
        // numbers.
        const auto* parameter = p.getParameters().getParameter(c.id);
        EXPECT_EQ(parameter->convertFrom0to1(parameter->getValue()), c.pinned) << c.id << " " << c.value;
    }
    // Without a learned vocal LIVE INPUT stays.
    p.clearLearnedVocal();
    p.setParameter("source", 0.0f);
    rig.tick(200);
    EXPECT_EQ(p.readSettings().source, 0);
}

TEST(ProcessorTimer, SettingsHashFollowsWhatTheExportDependsOn)
{
    TimerRig rig;
    ASSERT_TRUE(rig.learnLine());
    auto& p = rig.processor();
    const auto base = p.settingsHash();
    EXPECT_EQ(p.settingsHash(), base);
    // Neither lead switch may enter the hash, which agrees with the timer case where muting the
    // lead brings no new export.
    p.setParameter("leadmute", 1.0f);
    p.setParameter("leadsolo", 1.0f);
    EXPECT_EQ(p.settingsHash(), base);

    // The changes build on each other and run in this order. The second singer offset differs from
    // the first only in its last argument, so both parts of the pair must count.
    const std::function<void()> changes[] = {
        [&] { p.setParameter("choirlevel", -6.0f); },
        [&] { p.setSingerOffset(5, 0.5f, 0.0f); },
        [&] { p.setSingerOffset(5, 0.5f, -0.25f); },
        [&] { p.setSeed(p.getSeed() + 1); },
        [&] { p.dropStudioRender(); },
        [&] { ASSERT_TRUE(rig.renderNow()); }, // the same settings rendered again: a new render
    };
    std::vector<std::uint64_t> seen{base};
    for (const auto& change : changes)
    {
        change();
        const auto h = p.settingsHash();
        // Compares with all earlier hashes, not just the last, so returning to an earlier value
        // also fails. The printed size tells which change it was: 1 is the first.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0) << seen.size();
        seen.push_back(h);
    }
}

} // namespace
} // namespace torvalune
