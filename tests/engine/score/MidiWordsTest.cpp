/*
 * Queues timed MIDI keys and pedal events, runs the engine's MIDI steps over them, and checks the
 * chords, voice events and syllable marks that result. Events are placed ahead of the mixed
 * position, and runTo then advances that position step by step, so a test queues first and runs
 * second. With source 2 the step words are scheduled in the same loop, right after the MIDI that
 * triggers them. Position and counters carry on through a test, which is why later phases take new
 * start times or compare against saved counts.
 */
#include "engine/core/EngineHarness.h"
#include "settings/PhonemeTable.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

namespace torvalune {
namespace {

using Access = EngineTestAccess;

// Samples per millisecond at 48 kHz, so 40 * kMs is 1920 samples.
constexpr std::int64_t kMs = 48;

struct MidiWordsTest : ::testing::Test
{
    test::EngineHarness harness;
    ChoirEngine& engine = *harness.engine;
    ChoirSettings& settings = Access::stepSettings(engine);
    std::int64_t t0 = 0;

    void SetUp() override
    {
        harness.step();
        settings.source = 0;
        settings.mode = 2;
        settings.divisi = 0;
        settings.density = 0.5f;
        settings.midiFill = false;
        settings.drone = 0;
        settings.answer = false;
        // Ten steps of lead time keep the first events in the future when the first runTo starts.
        t0 = Access::mixedPosition(engine) + 10 * Access::stepSize(engine);
    }
    void keys(std::int64_t at, std::initializer_list<int> notes, bool down = true)
    {
        for (const int n : notes)
            Access::pushEvent(engine, at, down ? kMidiNoteOn : kMidiNoteOff, static_cast<std::uint8_t>(n), 100);
    }
    // Full controller values, 127 for down and 0 for up, so no half-pedal position is exercised.
    void pedal(std::int64_t at, bool down) { Access::pushEvent(engine, at, kMidiSustain, 0, down ? 127 : 0); }
    // Runs the engine's MIDI steps (and the step words with STEP) until the step holding `until`.
    void runTo(std::int64_t until)
    {
        // The position only moves forward: a target already passed does nothing, and the last step
        // may run beyond `until` by up to one step. Times checked this way are therefore exact
        // only to a step.
        while (Access::mixedPosition(engine) <= until)
        {
            // MIDI goes first so that a chord decided in this step is there for the step words,
            // and the position moves last so that both see the same step.
            Access::processMidi(engine);
            if (settings.source == 2)
                Access::scheduleStepWords(engine);
            Access::mixedPosition(engine) += Access::stepSize(engine);
        }
    }
    std::int32_t sungNotes() const
    {
        std::int32_t n = 0;
        for (const std::uint8_t c : Access::currentNotes(engine).count)
            n += c;
        return n;
    }
    std::int32_t mostPerSection() const
    {
        const auto& c = Access::currentNotes(engine).count;
        return *std::max_element(c.begin(), c.end());
    }
    // Only the counts are reset. Old events stay in the arrays, but noteStarts reads no further
    // than eventCount, so it then sees just what was queued afterwards.
    void clearQueues()
    {
        for (int v = 0; v < kSlotCount; ++v)
            Access::voice(engine, v).eventCount = 0;
    }
    // Whether some voice got a note start, and whether one of them was tied (a legato move).
    std::pair<bool, bool> noteStarts() const
    {
        bool any = false;
        bool anyTied = false;
        for (int v = 0; v < kSlotCount; ++v)
        {
            const SingerVoice& voice = Access::voice(engine, v);
            for (std::int32_t i = 0; i < voice.eventCount; ++i)
                if (voice.events[static_cast<std::size_t>(i)].kind == VoiceEventKind::NoteOn)
                {
                    any = true;
                    anyTied = anyTied || voice.events[static_cast<std::size_t>(i)].tied;
                }
        }
        return {any, anyTied};
    }
};

TEST_F(MidiWordsTest, KeysTenMillisecondsApartFormOneChordFortyApartALegatoMove)
{
    keys(t0, {60});
    keys(t0 + 10 * kMs, {64});
    // The first key is 21 ms old here and still silent, so the wait restarts with the second key.
    // The two runs bracket its length between 11 and 13 ms.
    runTo(t0 + 10 * kMs + 11 * kMs);
    EXPECT_EQ(sungNotes(), 0) << "not settled 11 ms after the second key";
    runTo(t0 + 10 * kMs + 13 * kMs);
    EXPECT_EQ(sungNotes(), 2);

    harness.engine->resetEngine();
    settings.mode = 2;
    // Taken again after the reset, because the start time must lie ahead of the engine's current
    // mixed position.
    t0 = Access::mixedPosition(engine) + 10 * Access::stepSize(engine);
    keys(t0, {60});
    keys(t0 + 40 * kMs, {64});
    runTo(t0 + 13 * kMs);
    EXPECT_EQ(sungNotes(), 1) << "the first key is decided alone";
    clearQueues();
    // Slots that keep their note through the second chord must receive no event at all. The
    // snapshot finds them, and negative entries, which hold no note, are skipped.
    std::array<std::int32_t, kSlotCount> before{};
    for (int v = 0; v < kSlotCount; ++v)
        before[static_cast<std::size_t>(v)] = Access::slotNote(engine, v);
    runTo(t0 + 40 * kMs + 13 * kMs);
    EXPECT_EQ(sungNotes(), 2);
    EXPECT_TRUE(noteStarts().first);
    for (int v = 0; v < kSlotCount; ++v)
        if (before[static_cast<std::size_t>(v)] >= 0 && Access::slotNote(engine, v) == before[static_cast<std::size_t>(v)])
        {
            EXPECT_EQ(Access::voice(engine, v).eventCount, 0) << "a continuation moves legato: " << v;
        }
}

TEST_F(MidiWordsTest, ThePedalHoldsReleasedKeysUntilItLifts)
{
    keys(t0, {60, 64});
    pedal(t0 + 20 * kMs, true);
    keys(t0 + 40 * kMs, {60, 64}, false);
    // The keys went up at 40 ms with the pedal already down, so both still count as held at 100
    // ms.
    runTo(t0 + 100 * kMs);
    EXPECT_EQ(Access::heldCount(engine), 2);
    EXPECT_EQ(sungNotes(), 2);
    pedal(t0 + 120 * kMs, false);
    runTo(t0 + 160 * kMs);
    EXPECT_EQ(Access::heldCount(engine), 0);
    EXPECT_EQ(sungNotes(), 0);
}

TEST_F(MidiWordsTest, DivisiAndDensityCapTheNotesPerSection)
{
    struct Row
    {
        std::uint8_t divisi;
        float density;
        std::int32_t keys;
        std::int32_t cap;
    };
    // As many keys as the sections can take at the cap.
    const Row rows[] = {{0, 0.9f, 4, 1}, {2, 0.2f, 4, 1}, {2, 0.5f, 8, 2}, {2, 0.7f, 12, 3}};
    const int chord[] = {36, 41, 45, 48, 52, 55, 60, 64, 67, 71, 74, 79};
    for (const Row& row : rows)
    {
        harness.engine->resetEngine();
        settings.mode = 2;
        settings.divisi = row.divisi;
        settings.density = row.density;
        t0 = Access::mixedPosition(engine) + Access::stepSize(engine);
        for (std::int32_t k = 0; k < row.keys; ++k)
            keys(t0, {chord[(k * 12) / row.keys]});
        runTo(t0 + 40 * kMs);
        EXPECT_EQ(mostPerSection(), row.cap) << int(row.divisi) << " " << row.density;
    }
}

TEST_F(MidiWordsTest, ReStrikingWithoutFullReleaseReattacksButKeepsTheSyllable)
{
    settings.source = 2; // each new chord sings a syllable
    keys(t0, {60, 64, 67});
    runTo(t0 + 40 * kMs);
    const std::int32_t marks = Access::timelineCount(engine);
    ASSERT_EQ(marks, 1);
    clearQueues();
    // 60 and 64 stay down throughout, so the chord is never fully released. Only 67 is lifted and
    // struck again 5 ms later.
    keys(t0 + 100 * kMs, {67}, false);
    keys(t0 + 105 * kMs, {67});
    runTo(t0 + 160 * kMs);
    const auto [any, tied] = noteStarts();
    EXPECT_TRUE(any);
    EXPECT_FALSE(tied) << "a struck repeat re-attacks";
    EXPECT_EQ(Access::timelineCount(engine), marks) << "no new syllable";
}

TEST_F(MidiWordsTest, ASyllableLongerThanOnePointTwoSecondsEndsWithABreath)
{
    settings.source = 2;
    for (const std::int64_t length : {500 * kMs, 1300 * kMs})
    {
        // The previous round has moved the position on, so each length needs its own start. The
        // breath count is compared as a difference for the same reason.
        const std::int64_t at = Access::mixedPosition(engine) + Access::stepSize(engine);
        keys(at, {60});
        keys(at + length, {60}, false);
        const std::int32_t before = Access::breathCounter(engine);
        runTo(at + length + 40 * kMs);
        EXPECT_EQ(Access::breathCounter(engine) - before, length > 1200 * kMs ? 1 : 0) << length;
        EXPECT_EQ(sungNotes(), 0);
    }
}

TEST_F(MidiWordsTest, ArrangeRevoicesTheLeadNoteOnTwoKeysOnly)
{
    settings.mode = 1;
    PartNotes notes;
    notes.add(0, 67);
    Access::setSectionNotes(engine, notes, t0 - 20000, false);
    Access::leadPitch(engine) = 64;
    keys(t0, {62});
    runTo(t0 + 40 * kMs);
    // Read while 62 is already down, so the next comparison covers the release of a single key.
    const std::int32_t counter = Access::noteCounter(engine);
    keys(t0 + 100 * kMs, {62}, false);
    runTo(t0 + 140 * kMs);
    EXPECT_EQ(Access::noteCounter(engine), counter) << "one key changes nothing";
    keys(t0 + 200 * kMs, {60, 67});
    runTo(t0 + 240 * kMs);
    EXPECT_GT(Access::noteCounter(engine), counter);
    EXPECT_EQ(Access::liveDisplay(engine).chordSource, 1);
}

TEST_F(MidiWordsTest, StepWordsSendTheSyllableAndDrawTheLeadFrames)
{
    const std::uint8_t s = phonemeFromName("S");
    const std::uint8_t t = phonemeFromName("T");
    CapturedPerformance p;
    Syllable syl;
    syl.onset.push_back(PhonemeRef{-1, s, 0, 0, 0}); // table length
    syl.vowelRow = 0;
    syl.glideRow = 7;
    syl.coda.push_back(PhonemeRef{-1, t, 0, 960, 0}); // 20 ms given
    p.analysis.syllables.push_back(syl);
    Access::setPerformance(engine, &p);
    settings.source = 2;

    keys(t0, {60});
    const std::int64_t release = t0 + 500 * kMs;
    keys(release, {60}, false);
    // Counting starts after the syllable's vectors have been filled, so their allocations are left
    // out and both runs below are covered.
    test::AllocationScope allocations;
    test::LockScope locks;
    runTo(t0 + 40 * kMs);
    const std::int64_t sLength =
        std::llrint(std::clamp(phonemeInfo(s).durationMs * 0.001 * 48000.0 * 0.8, 1200.0, 7680.0));
    ASSERT_EQ(Access::timelineCount(engine), 2);
    // The mark sits at the key's own time, although the chord is decided only after the settling
    // wait.
    EXPECT_EQ(Access::timeline(engine, 0).sample, t0);
    EXPECT_EQ(Access::timeline(engine, 0).phoneme, s);
    EXPECT_EQ(Access::timeline(engine, 1).sample, t0 + sLength);
    EXPECT_EQ(Access::timeline(engine, 1).phoneme, phonemeForFormantRow(0));
    runTo(release + 200 * kMs);
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
    ASSERT_EQ(Access::timelineCount(engine), 5);
    EXPECT_EQ(Access::timeline(engine, 2).sample, release);
    EXPECT_EQ(Access::timeline(engine, 2).phoneme, phonemeForFormantRow(7));
    // The glide takes 3360 samples (70 ms) from the release, then the coda its given 960, so
    // silence begins 4320 samples after the release.
    EXPECT_EQ(Access::timeline(engine, 3).sample, release + 3360);
    EXPECT_EQ(Access::timeline(engine, 3).phoneme, t);
    EXPECT_EQ(Access::timeline(engine, 4).sample, release + 3360 + 960);
    EXPECT_EQ(Access::timeline(engine, 4).phoneme, 0);
    EXPECT_EQ(Access::syllableIndex(engine), 1);

    // Frames written while the steps passed, from the chord's decision on: the onset consonant,
    // the vowel, silence.
    const LeadFrameRing& ring = Access::frameRing(engine);
    const AnalysisFrame& consonant = ring.frameAt(t0 + 40 * kMs);
    EXPECT_EQ(consonant.phoneme, s);
    EXPECT_EQ(consonant.rms, 0.05f);
    // Two hops past the boundary, so the probe lands clearly inside the vowel and not on the frame
    // where the phoneme changes.
    const AnalysisFrame& vowel = ring.frameAt(t0 + sLength + 2 * Access::analysisHop(engine));
    EXPECT_EQ(vowel.phoneme, phonemeForFormantRow(0));
    EXPECT_EQ(vowel.clarity, 1.0f);
    EXPECT_EQ(vowel.rms, 0.2f);
    // Key velocity 100 gives 0.55 * 0.787 + 0.45, about 0.883; full velocity would give 1.
    EXPECT_FLOAT_EQ(vowel.loudness, 0.55f * 100.0f / 127.0f + 0.45f);
    EXPECT_EQ(vowel.f1, vowelFormants(0).F1);
    EXPECT_EQ(vowel.vowelRows[2], 0);
    const AnalysisFrame& silence = ring.frameAt(release + 3360 + 960 + 2 * Access::analysisHop(engine));
    EXPECT_EQ(silence.phoneme, 0);
    EXPECT_EQ(silence.rms, AnalysisFrame{}.rms);
    // The engine was handed the address of a local, so it is cleared before p goes out of scope.
    Access::setPerformance(engine, nullptr);
}

TEST_F(MidiWordsTest, WithoutSyllablesEachChordSingsAhAlone)
{
    settings.source = 2;
    keys(t0, {60});
    keys(t0 + 200 * kMs, {60}, false);
    runTo(t0 + 260 * kMs);
    ASSERT_EQ(Access::timelineCount(engine), 2);
    EXPECT_EQ(Access::timeline(engine, 0).phoneme, 4);
    EXPECT_EQ(Access::timeline(engine, 1).phoneme, 0);
    // With no coda to sing, silence starts exactly at the release, 200 ms after the key.
    EXPECT_EQ(Access::timeline(engine, 1).sample, t0 + 200 * kMs);
}

} // namespace
} // namespace torvalune
