/*
 * Checks how the choir answers a lead phrase. The fixture feeds phrases through the engine's
 * activity and note calls; closing a long enough phrase queues an answer with a start, an end, a
 * delay and its notes, and the scheduling call plays it once the mixed position has moved on. The
 * tests look at the delay and grid arithmetic first, then at queueing and cancelling, then at
 * playback, and finally at answers taken from the span lists of a captured performance. Settings
 * and beat grid are written straight into the engine, so single scheduling calls can be tested
 * without running whole steps.
 */
#include "engine/core/EngineHarness.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace torvalune {
namespace {

using Access = EngineTestAccess;

// One second in samples. The expected values below rest on this rate: at 120 bpm a quarter lasts
// 24000 samples and a 4/4 bar 96000.
constexpr std::int64_t kSecond = 48000;

struct AnswersTest : ::testing::Test
{
    // Must stay the first member, because the two references below are initialised from it in
    // declaration order.
    test::EngineHarness harness;
    ChoirEngine& engine = *harness.engine;
    // Refers to the settings inside the engine, not to harness.settings. Tests that run whole
    // steps after a change write harness.settings instead.
    ChoirSettings& settings = Access::stepSettings(engine);

    void SetUp() override
    {
        harness.step();
        settings.source = 0;
        settings.mode = 0;
        settings.answer = true;
        settings.answerTime = 0;
        settings.drone = 0;
        settings.copyRuns = false;
    }
    void setGrid(double bpm, std::int32_t numerator, std::int32_t denominator, double barStart = 0.0)
    {
        BeatGrid& g = Access::beatGrid(engine);
        // Starts from a default grid so that nothing survives from an earlier table row. The grid
        // is marked valid whatever the bpm, so a case without tempo has to clear the flag
        // afterwards.
        g = BeatGrid{};
        g.valid = true;
        g.bpm = bpm;
        g.numerator = numerator;
        g.denominator = denominator;
        g.barStartPpq = barStart;
    }
    // A lead phrase of fresh notes `gap` apart from `start`, closed `gap` after the last one.
    void phrase(std::int64_t start, std::int32_t notes, std::int64_t gap)
    {
        // The phrase is opened before its notes and closed after them; the closing call is what
        // produces the answer. phrase(48000, 2, 7000) sings 60 at 48000 and 61 at 55000, and
        // closes at 62000.
        engine.activity(start, true);
        for (std::int32_t i = 0; i < notes; ++i)
            engine.note(start + i * gap, 60 + i, false, 0.8f);
        engine.activity(start + notes * gap, false);
    }
};

TEST_F(AnswersTest, AnswerDelayFollowsTheTimingAndTheHostTempo)
{
    struct Row
    {
        std::int32_t timing;
        double bpm; // 0: no host tempo
        std::int32_t numerator, denominator;
        double x;
        std::int64_t samples;
    };
    // Timing 0 takes x in seconds: 2.0 is cut to 1.2 and gives 57600 samples, 0.1 is raised to
    // 0.18 and gives 8640. The grid rows pass 9.0, which would show up as 57600 if x leaked into
    // them. Without a tempo the meter is ignored too: two bars in 3/4 would be 144000, but the row
    // expects the 192000 of 4/4. Two bars at 40 bpm are 576000 samples, which is cut to 471859.
    const Row rows[] = {
        {0, 120, 4, 4, 2.0, 57600},   // answer timings: x limited to 0.18 .. 1.2 s
        {0, 120, 4, 4, 0.1, 8640},
        {5, 120, 4, 4, 0.5, 24000},   // ECHO 1 WORD goes with them
        {6, 120, 4, 4, 9.0, 12000},   // ECHO 1/8
        {7, 120, 4, 4, 9.0, 24000},
        {8, 120, 4, 4, 9.0, 48000},
        {9, 90, 6, 8, 9.0, 96000},    // 3 quarters of 2/3 s
        {10, 120, 4, 4, 9.0, 192000},
        {7, 0, 4, 4, 9.0, 24000},     // no tempo: 120 in 4/4
        {10, 0, 3, 4, 9.0, 192000},
        {10, 40, 4, 4, 9.0, 471859},  // 12 s: beyond the lead rings
    };
    for (const Row& row : rows)
    {
        settings.answerTime = row.timing;
        setGrid(row.bpm, row.numerator, row.denominator);
        Access::beatGrid(engine).valid = row.bpm > 0.0;
        EXPECT_EQ(Access::answerDelay(engine, row.x), row.samples) << row.timing << " at " << row.bpm;
    }
}

TEST_F(AnswersTest, NextGridTimeFindsBeatsAndBarLines)
{
    struct Row
    {
        std::int32_t numerator;
        double barStart;
        std::int64_t t;
        std::int32_t type;
        std::int64_t expected;
    };
    // The result is the first grid point at or after t, so a time exactly on a line returns
    // itself. With 3/4 bars from quarter 1 the lines lie at 24000 and 96000, and 60000 goes to
    // 96000. Types 3 and 4 add one and two bars to the next line: 192000 becomes 288000 and
    // 384000. Types that are not on the grid give -1.
    const Row rows[] = {
        {4, 0.0, 96000, 2, 96000},    // exactly on a bar line: that line
        {4, 0.0, 24000, 1, 24000},    // on a beat
        {4, 0.0, 24001, 1, 48000},
        {4, 0.0, 120000, 2, 192000},  // NEXT BAR from 0.5 s into a bar
        {4, 0.0, 120000, 3, 288000},  // 1 BAR LATER
        {4, 0.0, 120000, 4, 384000},  // 2 BARS LATER
        {3, 1.0, 60000, 2, 96000},    // 3/4 with bars from quarter 1
        {4, 0.0, 120000, 0, -1},
        {4, 0.0, 120000, 5, -1},
    };
    for (const Row& row : rows)
    {
        setGrid(120.0, row.numerator, 4, row.barStart);
        EXPECT_EQ(Access::nextGridTime(engine, row.t, row.type), row.expected) << row.t << " type " << row.type;
    }
    Access::beatGrid(engine).valid = false;
    EXPECT_EQ(Access::nextGridTime(engine, 120000, 2), -1);
}

TEST_F(AnswersTest, APhraseIsAnsweredOnlyFromPointThreeSecondsOn)
{
    // The limit is 0.3 s or 14400 samples, measured from the first attack to the closing call: 2 *
    // 7000 = 14000 falls short, 2 * 7300 = 14600 passes.
    phrase(kSecond, 2, 7000); // 0.29 s from its first attack
    EXPECT_EQ(Access::answerPending(engine), 0);
    phrase(4 * kSecond, 2, 7300); // 0.304 s
    ASSERT_EQ(Access::answerPending(engine), 1);
    const AnswerPhrase& a = Access::headAnswer(engine);
    // The phrase closes at 206600. The answer starts 5760 samples (0.12 s) later at 212360, which
    // makes the delay 20360 against the original start at 192000. The answer keeps the length of
    // the phrase and ends at 226960.
    const std::int64_t now = 4 * kSecond + 2 * 7300;
    EXPECT_EQ(a.start, now + 5760);
    EXPECT_EQ(a.delay, a.start - 4 * kSecond);
    EXPECT_EQ(a.end, a.start + (now - 4 * kSecond));
    EXPECT_EQ(a.count, 2);
}

TEST_F(AnswersTest, NextBarAnswersStartOnTheBarLine)
{
    settings.answerTime = 2;
    setGrid(120.0, 4, 4);
    // Bar lines fall every 96000 samples, so the closing time 72000 is carried to 96000. An answer
    // right after the phrase would have started at 77760.
    phrase(kSecond, 3, 8000); // ends at 72000, 0.5 s into the bar from 48000
    ASSERT_EQ(Access::answerPending(engine), 1);
    EXPECT_EQ(Access::headAnswer(engine).start, 96000);
}

TEST_F(AnswersTest, RunsCollapseUnlessCopyRuns)
{
    for (const bool copy : {false, true})
    {
        settings.copyRuns = copy;
        // The rounds lie 8 s apart, so the second phrase comes well after the first one and its
        // answer.
        const std::int64_t t = (copy ? 10 : 2) * kSecond;
        engine.activity(t, true);
        engine.note(t, 60, false, 0.8f);
        engine.note(t + 2400, 62, true, 0.8f);
        engine.note(t + 4800, 64, true, 0.8f); // 0.05 s after the joined 62: replaces it
        // This joined note comes 0.4 s after the previous one, too late to replace it. The
        // collapsed phrase is therefore 60, 64, 65 and the copied one 60, 62, 64, 65.
        engine.note(t + 24000, 65, true, 0.8f);
        engine.activity(t + 30000, false);
        // Takes the newest answer, since the one from the first round may still be ahead of it in
        // the queue.
        const AnswerPhrase& a = Access::answer(engine, Access::answerPending(engine) - 1);
        ASSERT_EQ(a.count, copy ? 4 : 3);
        EXPECT_EQ(a.notes[1].pitch, copy ? 62 : 64);
    }
}

TEST_F(AnswersTest, SingingAgainCancelsRightAfterAnswersButTheDroneKeepsItsQueue)
{
    settings.drone = 1;
    phrase(kSecond, 3, 10000);
    ASSERT_EQ(Access::answerPending(engine), 1);
    // Slots are numbered section by section, so this is the first singer of the fourth section,
    // where the drone is checked.
    const std::int32_t bass = 3 * kSingersPerSection;
    ASSERT_TRUE(Access::slotActive(engine, 0));
    ASSERT_TRUE(Access::slotActive(engine, bass));
    VoiceEvent marker;
    marker.kind = VoiceEventKind::Breath;
    // The marker is recognised by its time alone, which lies far beyond anything else in this
    // test. It goes into one soprano queue and one drone queue, each emptied first so that it is
    // sure to fit.
    marker.time = 9 * kSecond;
    for (const std::int32_t slot : {0, bass})
    {
        Access::voice(engine, slot).eventCount = 0;
        Access::voice(engine, slot).queueEvent(marker);
    }
    // The phrase closed at 78000 and this note comes at 88000, so the lead sings again while the
    // answer is pending.
    engine.note(kSecond + 40000, 67, false, 0.8f); // after the phrase that made the answer
    EXPECT_EQ(Access::answerPending(engine), 0);
    const SingerVoice& soprano = Access::voice(engine, 0);
    // Looks for the marker instead of expecting an empty queue, because the cancel may queue
    // events of its own.
    for (std::int32_t i = 0; i < soprano.eventCount; ++i)
        EXPECT_NE(soprano.events[static_cast<std::size_t>(i)].time, marker.time);
    const SingerVoice& drone = Access::voice(engine, bass);
    bool kept = false;
    for (std::int32_t i = 0; i < drone.eventCount; ++i)
        kept = kept || drone.events[static_cast<std::size_t>(i)].time == marker.time;
    EXPECT_TRUE(kept);
}

// A cancel empties the queues: a note whose end was queued there must still be released.
TEST_F(AnswersTest, CancellingReleasesANoteWhoseEndWasQueued)
{
    phrase(kSecond, 3, 10000);
    ASSERT_EQ(Access::answerPending(engine), 1);
    SingerVoice& voice = Access::voice(engine, 5);
    ASSERT_TRUE(Access::slotActive(engine, 5));
    // Sets up a voice that still sounds although its slot no longer holds a note. Only the queued
    // end at 9 s would silence it, and the cancel throws that event away.
    voice.noteOn = true;
    voice.targetPitch = 62.0f;
    voice.eventCount = 0;
    VoiceEvent off;
    off.kind = VoiceEventKind::NoteOff;
    off.time = 9 * kSecond;
    voice.queueEvent(off);
    Access::slotNote(engine, 5) = -1; // the slot already counts the note as ended
    engine.note(kSecond + 40000, 67, false, 0.8f);
    ASSERT_EQ(Access::answerPending(engine), 0);
    bool released = false;
    // The earlier time tells a newly queued release from the original event at 9 s, which must not
    // satisfy the check.
    for (std::int32_t i = 0; i < voice.eventCount; ++i)
        released = released || (voice.events[static_cast<std::size_t>(i)].kind == VoiceEventKind::NoteOff
                                 && voice.events[static_cast<std::size_t>(i)].time < off.time);
    EXPECT_TRUE(released);
    EXPECT_EQ(Access::slotNote(engine, 5), -1);
}

TEST_F(AnswersTest, EchoDelayFollowsTheLeadsOnsets)
{
    settings.answerTime = 5; // ECHO 1 WORD
    struct Row
    {
        std::int64_t gap;
        std::int64_t delay;
    };
    // Onsets 0.5 s apart give an echo delay of that same 24000 samples. Onsets 2 s apart are not
    // followed, and the delay is 21600 samples or 0.45 s.
    for (const Row row : {Row{kSecond / 2, 24000}, Row{2 * kSecond, 21600}})
    {
        // Clears the onsets and answers of the previous row, which would otherwise affect both the
        // delay and the count of two. The timing is then set again, so the row does not depend on
        // what a reset does to the settings.
        harness.engine->resetEngine();
        settings.answerTime = 5;
        phrase(kSecond, 4, row.gap);
        phrase(kSecond + 4 * row.gap, 1, row.gap); // opens with the tempo of the earlier onsets
        ASSERT_EQ(Access::answerPending(engine), 2);
        const AnswerPhrase& echo = Access::answer(engine, 1);
        EXPECT_EQ(echo.delay, row.delay) << row.gap;
        // The second phrase closes one gap after its only note, at kSecond + 5 * gap, and the echo
        // ends one delay later. For the first row that is 168000 + 24000 = 192000.
        EXPECT_EQ(echo.end, kSecond + 5 * row.gap + row.delay);
    }
}

TEST_F(AnswersTest, SwitchingTimingFamilyCancelsPendingAnswers)
{
    Access::scheduleAnswers(engine);
    // The phrase lies a second ahead of the mixed position, so its answer cannot have finished by
    // the next calls. Only the change of timing can remove it: going from 0 to 4 keeps it, going
    // from 4 to 7 drops it.
    phrase(Access::mixedPosition(engine) + kSecond, 3, 10000);
    ASSERT_EQ(Access::answerPending(engine), 1);
    settings.answerTime = 4; // same family
    Access::scheduleAnswers(engine);
    EXPECT_EQ(Access::answerPending(engine), 1);
    settings.answerTime = 7;
    Access::scheduleAnswers(engine);
    EXPECT_EQ(Access::answerPending(engine), 0);
}

TEST_F(AnswersTest, LiveAnswerPlaysTheNotesDelayedAndEndsSilent)
{
    const std::int64_t t = Access::mixedPosition(engine);
    phrase(t, 3, 10000);
    const AnswerPhrase& a = Access::headAnswer(engine);
    // The delay is copied because the answer leaves the queue during the loop, after which the
    // reference must not be used.
    const std::int64_t delay = a.delay;
    std::int32_t pitchAtStart = -1;
    test::AllocationScope allocations;
    test::LockScope locks;
    // The time limit ends the loop if the answer never finishes. The check for an empty queue
    // after the loop tells the two endings apart.
    while (Access::answerPending(engine) > 0 && Access::mixedPosition(engine) < t + 4 * kSecond)
    {
        Access::scheduleAnswers(engine);
        // The pitch is read again on each pass until it is no longer negative, which catches the
        // first note of the answer, 60.
        if (Access::leadDelay(engine) != 0.0f && pitchAtStart < 0)
            pitchAtStart = Access::leadPitch(engine);
        if (Access::answerPending(engine) > 0)
        {
            EXPECT_EQ(Access::leadDelay(engine), static_cast<float>(delay));
        }
        // No whole step runs here, so the test itself moves the position on by one step.
        Access::mixedPosition(engine) += Access::stepSize(engine);
    }
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
    EXPECT_EQ(Access::answerPending(engine), 0);
    EXPECT_EQ(pitchAtStart, 60);
    EXPECT_EQ(Access::leadDelay(engine), 0.0f);
    EXPECT_EQ(Access::currentNotes(engine).count[0], 0);
}

// A choir-type change rebinds every voice while an answer plays: each keeps the lead delay.
TEST_F(AnswersTest, ReboundVoicesKeepTheDelayOfAPlayingAnswer)
{
    // Whole steps run in this test, so the values set by the fixture are given again through
    // harness.settings.
    harness.settings.source = 0;
    harness.settings.answer = true;
    harness.settings.answerTime = 0;
    harness.step();
    const std::int64_t t = Access::mixedPosition(engine);
    phrase(t, 3, 10000);
    const std::int64_t start = Access::headAnswer(engine).start;
    while (Access::mixedPosition(engine) < start)
        harness.step();
    const float delay = Access::leadDelay(engine);
    ASSERT_GT(delay, 0.0f);
    harness.settings.choirType = 4;
    harness.step();
    ASSERT_EQ(Access::leadDelay(engine), delay);
    for (int v = 0; v < kSlotCount; ++v)
        ASSERT_EQ(Access::voice(engine, v).sharedLag, delay) << v;
}

TEST_F(AnswersTest, LearnedAnswersComeFromTheirSpanList)
{
    CapturedPerformance p;
    // Only the gap list brings a delay of its own, 24000 samples. The other two hold 0, so the
    // delays expected from them have to be computed from the grid or the typical interval.
    p.gapWindows = {{48000, 96000, 24000}};
    p.tailWindows = {{48000, 96000, 0}};
    p.phraseWindows = {{48000, 96000, 0}};
    p.typicalNoteInterval = 0.3;
    p.harmonyNotes.push_back(SungNote{});
    p.harmonyNotes[0].start = 48000;
    p.harmonyNotes[0].pitch = 64;
    p.harmonyNotes[0].level = 0.8f;
    Access::setPerformance(engine, &p);
    settings.source = 1;
    struct Row
    {
        std::int32_t timing;
        bool tempo;
        std::int64_t delay;
    };
    // For the bar row the phrase end plus 0.03 s is 97440, just past the line at 96000, so the
    // answer starts at 192000 and the delay is 192000 - 48000 = 144000. The echo row gives 0.3 s *
    // 48000 = 14400.
    const Row rows[] = {
        {0, true, 24000},   // the plain list, its own delay
        {2, false, 24000},  // a grid timing without tempo: the plain list too
        {2, true, 144000},  // NEXT BAR after 96000 + 0.03 s: 192000
        {5, true, 14400},   // echoes: the typical interval
    };
    test::AllocationScope allocations;
    test::LockScope locks;
    for (const Row& row : rows)
    {
        setGrid(120.0, 4, 4);
        Access::beatGrid(engine).valid = row.tempo;
        settings.answerTime = row.timing;
        const auto play = [&](std::int64_t v) {
            Access::mixedPosition(engine) = v; // engine time = performance time
            Access::scheduleLearnedAnswers(engine, static_cast<double>(v), static_cast<double>(v + 128), 1.0);
            return Access::leadDelay(engine);
        };
        // The lead delay applies from 0.3 s before the shifted window until 0.05 s after it, with
        // the end excluded. For the first row that is 57600 up to 122400. The samples on either
        // side of both borders are tried.
        const std::int64_t from = 48000 + row.delay - 14400;
        const std::int64_t to = 96000 + row.delay + 2400;
        EXPECT_EQ(play(from - 1), 0.0f) << row.timing;
        EXPECT_EQ(play(from), static_cast<float>(row.delay)) << row.timing;
        EXPECT_EQ(play(to - 1), static_cast<float>(row.delay)) << row.timing;
        EXPECT_EQ(play(to), 0.0f) << row.timing;
        // Clears the pitch so that the 64 can only come from the call that follows.
        Access::leadPitch(engine) = -1;
        play(48000 + row.delay);
        EXPECT_EQ(Access::leadPitch(engine), 64) << row.timing;
    }
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
    // The engine was handed the address of a local object, and the harness outlives it, so the
    // performance is taken out before the function returns.
    Access::setPerformance(engine, nullptr);
}

} // namespace
} // namespace torvalune
