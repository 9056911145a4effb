/*
 * Checks how notes, phonemes, breaths and joining singers become timed events in each voice's
 * queue. Most tests step a harness once, call one event function through the access class and read
 * the queues directly. Slots are numbered section by section, so slot / kSingersPerSection gives
 * the section. A slot's queue and the note it holds are separate state: emptying the queue leaves
 * the note, which later decides whether a singer is tied, released or breathes. The last test runs
 * two whole engines and compares their voices and stems.
 */
#include "engine/core/EngineHarness.h"
#include "engine/prerender/PrerenderKey.h"
#include "settings/PhonemeTable.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace torvalune {
namespace {

using Access = EngineTestAccess;

// Copies only the first eventCount entries, as emptying a queue resets the count and leaves old
// events behind it. The copy takes heap memory, so keep it out of an AllocationScope.
std::vector<VoiceEvent> queued(const SingerVoice& voice)
{
    return {voice.events.begin(), voice.events.begin() + voice.eventCount};
}

void clearQueues(ChoirEngine& e)
{
    for (int v = 0; v < kSlotCount; ++v)
        Access::voice(e, v).eventCount = 0;
}

struct VoiceEventsTest : ::testing::Test
{
    test::EngineHarness harness;
    ChoirEngine& engine = *harness.engine;

    void SetUp() override
    {
        harness.step(); // the settings pass enables the sounding slots
        // The legato test singles out singer 1 and expects more than two different onset times,
        // which takes at least three singers.
        ASSERT_GT(Access::soundingCount(engine, 0), 2);
    }
    std::int32_t sounding(int s) const { return Access::soundingCount(engine, s); }
};

TEST_F(VoiceEventsTest, LegatoMoveTiesSoundingSingersAndStartsNewOnes)
{
    const std::int64_t t = Access::mixedPosition(engine) + 1000;
    Access::voiceNotes(engine, 0, {60}, t, false);
    for (int i = 0; i < sounding(0); ++i)
    {
        const std::vector<VoiceEvent> events = queued(Access::voice(engine, i));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, VoiceEventKind::NoteOn);
        EXPECT_FALSE(events[0].tied);
        EXPECT_EQ(events[0].pitch, 60.0f);
        // An event lies at the step time plus look-ahead plus the singer's own lag, and lagSamples
        // holds that last part alone: a singer 300 samples late is queued at t + lookahead + 300.
        EXPECT_EQ(events[0].lagSamples, events[0].time - Access::lookahead(engine) - t);
        EXPECT_EQ(Access::slotNote(engine, i), 60);
    }
    clearQueues(engine);
    Access::slotNote(engine, 1) = -1; // singer 1 has no note yet
    Access::voiceNotes(engine, 0, {62}, t + 20000, true);
    std::set<std::int64_t> times;
    for (int i = 0; i < sounding(0); ++i)
    {
        const std::vector<VoiceEvent> events = queued(Access::voice(engine, i));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].pitch, 62.0f);
        EXPECT_EQ(events[0].tied, i != 1) << i;
        times.insert(events[0].time);
    }
    EXPECT_GT(times.size(), 2u); // each singer at its own humanised offset

    // The same note again: with legato nothing, without it every singer strikes anew.
    clearQueues(engine);
    Access::voiceNotes(engine, 0, {62}, t + 40000, true);
    for (int i = 0; i < sounding(0); ++i)
        EXPECT_EQ(Access::voice(engine, i).eventCount, 0);
    Access::voiceNotes(engine, 0, {62}, t + 40000, false);
    for (int i = 0; i < sounding(0); ++i)
    {
        ASSERT_EQ(Access::voice(engine, i).eventCount, 1);
        EXPECT_FALSE(Access::voice(engine, i).events[0].tied);
    }

    // No notes: every singer holding one is released, none placed before the step start.
    clearQueues(engine);
    // The time passed is 0, yet the releases must lie at or after the mixed position. The slots
    // give up their note as soon as the NoteOff is queued, before any audio has played it.
    Access::voiceNotes(engine, 0, {}, 0, false);
    for (int i = 0; i < sounding(0); ++i)
    {
        ASSERT_EQ(Access::voice(engine, i).eventCount, 1);
        EXPECT_EQ(Access::voice(engine, i).events[0].kind, VoiceEventKind::NoteOff);
        EXPECT_GE(Access::voice(engine, i).events[0].time, Access::mixedPosition(engine));
        EXPECT_EQ(Access::slotNote(engine, i), -1);
    }
}

TEST_F(VoiceEventsTest, SubOctaveBassesAreSpreadAndNeverBelowMidiTwentyFour)
{
    struct Case
    {
        std::uint8_t subOctave;
        std::int32_t low;
        int expectedCount;
        std::int32_t expectedNote;
    };
    // The low singers take the lowest chord note an octave down: 40 - 12 = 28, while 30 - 12 = 18
    // is held at 24. In the last case nobody goes low, so its 28 is never compared.
    for (const Case c : {Case{1, 40, 3, 28}, Case{2, 40, 6, 28}, Case{1, 30, 3, 24}, Case{0, 40, 0, 28}})
    {
        harness.settings.subOctave = c.subOctave;
        harness.step();
        std::vector<int> low;
        for (int i = 0; i < 12; ++i)
        {
            // For a low note of 40 the chord is {47, 40} and the other singers return 47, so a
            // different value marks a sub-octave singer. The octave is taken from the chord's
            // lowest note, not from the singer's own, which would give 47 - 12 = 35.
            const std::int32_t note = Access::singerNote(engine, 3, i, 12, {c.low + 7, c.low}, 0);
            if (note != c.low + 7)
            {
                EXPECT_EQ(note, c.expectedNote);
                low.push_back(i);
            }
        }
        EXPECT_EQ(static_cast<int>(low.size()), c.expectedCount) << int(c.subOctave);
        if (c.expectedCount == 3)
        {
            EXPECT_EQ(low, (std::vector<int>{3, 7, 11}));
        }
        // Only the lowest sounding section has sub-octave singers.
        EXPECT_EQ(Access::singerNote(engine, 2, 3, 12, {c.low + 7}, 0), c.low + 7);
    }
}

TEST_F(VoiceEventsTest, PhonemesStayTwoMillisecondsApartPerVoice)
{
    const std::uint8_t aa = phonemeFromName("AA");
    const std::int64_t t = Access::mixedPosition(engine) + 2000;
    Access::phonemeEvent(engine, aa, t, 0.7f, 1);
    Access::phonemeEvent(engine, aa, t + 48, 0.7f, 2); // 1 ms later
    for (int i = 0; i < sounding(0); ++i)
    {
        const std::vector<VoiceEvent> events = queued(Access::voice(engine, i));
        ASSERT_EQ(events.size(), 2u);
        // The second phoneme was asked for 48 samples after the first. It is put off to 96
        // samples, neither dropped nor merged, and keeps its own variant.
        EXPECT_EQ(events[1].time, events[0].time + 96);
        EXPECT_EQ(events[1].variant, 2);
        EXPECT_EQ(events[1].phoneme, aa);
    }
}

TEST_F(VoiceEventsTest, BreathsEndFortyMillisecondsBeforeTheNextPhraseWhenTheGapAllows)
{
    // Slots without a note do not breathe, so section 0 is given one first. Clearing the queues
    // then removes the NoteOn events but not the held notes.
    Access::voiceNotes(engine, 0, {60}, Access::mixedPosition(engine), false);
    clearQueues(engine);
    const std::int64_t to = Access::mixedPosition(engine) + 96000;
    const std::int64_t from = to - 24000; // half a second before
    Access::breathEvent(engine, from, to, false);
    int breaths = 0;
    for (int v = 0; v < kSlotCount; ++v)
    {
        const std::vector<VoiceEvent> events = queued(Access::voice(engine, v));
        if (Access::slotNote(engine, v) < 0)
        {
            EXPECT_TRUE(events.empty()) << v;
            continue;
        }
        for (const VoiceEvent& e : events)
        {
            ASSERT_EQ(e.kind, VoiceEventKind::Breath);
            ++breaths;
            // Measures from the breath's onset to the phrase start, in milliseconds of 48 samples.
            // A breath of 300 ms that begins 340 ms before the phrase ends 40 ms ahead of it. The
            // look-ahead is added because event times include it.
            const double endMs = static_cast<double>(to + Access::lookahead(engine) - e.time) / 48.0;
            const double earliest = static_cast<double>(from + Access::lookahead(engine));
            // Either it ends at least 40 ms (plus 0.3 of its onset) before the phrase, or it
            // starts at its own onset after `from`.
            EXPECT_TRUE(endMs >= e.breathLengthMs + 40.0 || e.time > earliest) << v;
            EXPECT_GT(e.time, earliest);
        }
    }
    EXPECT_GT(breaths, 0);
}

TEST_F(VoiceEventsTest, JoiningSingerEntersTheChordWithinEightyMillisecondsWithThePhoneme)
{
    Access::currentNotes(engine).notes[1] = {57, 64, -1};
    Access::currentNotes(engine).count[1] = 2;
    const std::uint8_t ow = phonemeFromName("OW");
    Access::setLastPhoneme(engine, ow, 0.6f);
    const std::int32_t slot = 24 + 2;
    // A leftover event waits in the slot. Exactly two events are expected afterwards, so joining
    // must empty the queue before it adds the note and the phoneme.
    Access::voice(engine, slot).queueEvent(VoiceEvent{});
    Access::joinVoice(engine, slot);
    const std::vector<VoiceEvent> events = queued(Access::voice(engine, slot));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, VoiceEventKind::NoteOn);
    EXPECT_EQ(events[0].pitch, 57.0f);
    EXPECT_FALSE(events[0].tied);
    EXPECT_GE(events[0].time, Access::mixedPosition(engine));
    EXPECT_LT(events[0].time, Access::mixedPosition(engine) + 3840);
    EXPECT_EQ(events[1].kind, VoiceEventKind::Phoneme);
    EXPECT_EQ(events[1].phoneme, ow);
    EXPECT_EQ(events[1].time, events[0].time);
    EXPECT_FLOAT_EQ(events[1].stress, 0.6f);

    // A section singing nothing: the joiner waits.
    Access::currentNotes(engine).count[1] = 0;
    // The slot still has the two events of the first join. With no note to sing it must lose them
    // and hold -1, or the waiting singer would start on an old chord.
    Access::joinVoice(engine, slot);
    EXPECT_EQ(Access::voice(engine, slot).eventCount, 0);
    EXPECT_EQ(Access::slotNote(engine, slot), -1);
}

TEST_F(VoiceEventsTest, ChoirTypesBindTheirBankCategories)
{
    struct Case
    {
        std::uint8_t type;
        // Bank category for each section. With type 4 the first three sections draw on category 0
        // and the last on category 1, so a singer's category need not equal the section it sings
        // in.
        std::array<int, 4> category;
    };
    const Case cases[] = {{0, {0, 1, 2, 3}}, {2, {0, 2, 2, 3}}, {4, {0, 0, 0, 1}}, {5, {2, 2, 3, 3}}, {10, {1, 3, 3, 3}}};
    for (const Case& c : cases)
    {
        harness.settings.choirType = c.type;
        harness.step();
        for (int v = 0; v < kSlotCount; v += 5)
        {
            const SingerSource* singer = Access::voice(engine, v).renderer.singer;
            ASSERT_NE(singer, nullptr);
            EXPECT_EQ(singer->section, c.category[static_cast<std::size_t>(v / kSingersPerSection)])
                << int(c.type) << " slot " << v;
        }
    }
}

TEST_F(VoiceEventsTest, ReboundVoicesKeepReadingTheLeadAtTheCurrentDelay)
{
    // Answers of a learned take with the transport stopped: nothing resets the delay meanwhile.
    harness.settings.answer = true;
    harness.settings.source = 1;
    harness.step();
    // 2400 samples are 50 ms. Each voice has its own copy of the delay in sharedLag, so a voice
    // bound anew loses it unless it is set again within the same step.
    Access::setLeadDelay(engine, 2400.0f);
    EXPECT_EQ(Access::voice(engine, 5).sharedLag, 2400.0f);
    harness.settings.choirType = 4; // rebinds every voice, which resets it
    harness.step();
    for (int v = 0; v < kSlotCount; ++v)
        ASSERT_EQ(Access::voice(engine, v).sharedLag, 2400.0f) << v;
    harness.settings.seed += 1; // the identities are redrawn and the voices bound again
    harness.step();
    EXPECT_EQ(Access::voice(engine, 40).sharedLag, 2400.0f);
}

TEST_F(VoiceEventsTest, EventFunctionsAllocateNothing)
{
    const std::int64_t t = Access::mixedPosition(engine);
    test::AllocationScope scope;
    test::LockScope locks;
    // The rounds go through the four sections, legato and struck notes and both breath variants
    // without clearing the queues between them, so events pile up and still may not take heap
    // memory.
    for (int round = 0; round < 20; ++round)
    {
        Access::voiceNotes(engine, round % 4, {55 + round % 5, 62}, t + round * 100, round % 2 == 1);
        Access::phonemeEvent(engine, static_cast<std::uint8_t>(round % 41), t + round * 100, 0.5f, round);
        Access::breathEvent(engine, t, t + 24000, round % 3 == 0);
        Access::joinVoice(engine, round);
    }
    Access::releaseAllVoices(engine);
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
}

TEST(VoiceEventsRecording, RecordsPhonemesIntoTheReservedSpaceOnly)
{
    test::EngineHarness harness;
    harness.step();
    ChoirEngine& engine = *harness.engine;
    engine.startPhonemeRecording(10);
    const std::uint8_t s = phonemeFromName("S");
    {
        test::AllocationScope scope;
        Access::phonemeEvent(engine, s, Access::mixedPosition(engine), 0.5f, 4);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    // A single phonemeEvent call fills all ten reserved entries, since it queues the phoneme for
    // many voices. Letting the list grow past them would allocate inside the call.
    ASSERT_EQ(engine.recordedNotes().size(), 10u);
    EXPECT_EQ(engine.recordedNotes()[0].phoneme, s);
    EXPECT_EQ(engine.recordedNotes()[0].number, 4);
    EXPECT_EQ(engine.recordedNotes()[0].time, Access::voice(engine, engine.recordedNotes()[0].slot).events[0].time);
}

// Voices that only run their control part (an engine whose singers all come pre-rendered) keep
// the pitch, envelope and vibrato of fully rendering ones while notes sound, and the stems, all
// from the cache, stay the same.
TEST(VoiceEventsControlOnly, ControlOnlyEngineKeepsTheVoicesControlAndTheStems)
{
    constexpr std::int64_t kTrack = 48000;
    test::EngineHarness full;
    test::EngineHarness control;
    control.engine->preRenderedOnly = true;
    std::shared_ptr<PhraseCache> cache;
    // Both engines go through the same calls in the same order, leaving preRenderedOnly as the
    // difference between them. The cache is built once, with the first engine, and shared; its key
    // comes from performance, settings and bank, so these must match in the second engine for it
    // to use the cache.
    for (test::EngineHarness* h : {&full, &control})
    {
        h->engine->acceptsPositionMatch = true;
        h->settings.mode = 1;   // arrange: the voices follow their events
        h->settings.source = 1; // captured
        h->settings.people = 48;
        auto performance = std::make_unique<CapturedPerformance>();
        performance->analysis.length = static_cast<std::int32_t>(kTrack);
        h->engine->setPerformance(std::move(performance));
        h->step();
        if (!cache)
        {
            cache = std::make_shared<PhraseCache>();
            cache->key = prerenderKey(*h->engine->performance(), h->settings, h->engine->bank());
            for (int slot = 0; slot < kSlotCount; ++slot)
            {
                std::vector<float>& track = cache->slots[static_cast<std::size_t>(slot)];
                track.resize(static_cast<std::size_t>(kTrack));
                // Each slot gets its own sine: slot 0 advances 0.01 radians per sample, slot 1
                // twice that. The modulo keeps the float argument small, and as 0.01 * 6283 is
                // almost exactly ten full turns, the wave runs on across the wrap.
                for (std::size_t i = 0; i < track.size(); ++i)
                    track[i] = 0.05f * std::sin(0.01f * static_cast<float>((slot + 1) * i % 6283));
            }
        }
        h->engine->setPhraseCache(cache, 0);
        h->step();
        h->engine->resetEngine();
        h->playhead.timeSamples = 0;
        h->step();
        Access::currentNotes(*h->engine).count[1] = 2;
        Access::voiceNotes(*h->engine, 1, {57, 64}, Access::mixedPosition(*h->engine), false);
        Access::phonemeEvent(*h->engine, phonemeFromName("AA"), Access::mixedPosition(*h->engine), 0.8f, 1);
    }
    const std::vector<float> lead(static_cast<std::size_t>(256 * 128), 0.0f);
    const test::Channels a = full.run(lead, 256);
    const test::Channels b = control.run(lead, 256);
    // Equal stems would say little if either engine had rendered its voices live, so the use of
    // the cache is established first.
    ASSERT_TRUE(Access::usePrerendered(*full.engine));
    ASSERT_TRUE(Access::usePrerendered(*control.engine));
    EXPECT_EQ(a, b);
    double energy = 0.0;
    for (float v : a[0])
        energy += v * v;
    EXPECT_GT(energy, 0.0);
    // Slots from 24 on belong to section 1, which was given the notes. The comparison is exact, so
    // the control part must do the same arithmetic whether or not sound is rendered.
    for (int v = 24; v < 24 + Access::soundingCount(*full.engine, 1); ++v)
    {
        const SingerVoice& x = Access::voice(*full.engine, v);
        const SingerVoice& y = Access::voice(*control.engine, v);
        ASSERT_EQ(x.f0, y.f0) << v;
        ASSERT_EQ(x.envelope, y.envelope);
        ASSERT_EQ(x.vibratoPhase, y.vibratoPhase);
        ASSERT_EQ(x.vibratoDepth, y.vibratoDepth);
        ASSERT_EQ(x.deviationCents, y.deviationCents);
        ASSERT_EQ(x.breathState, y.breathState);
    }
    // Shows that the notes were sounding when the states were compared; voices at rest could agree
    // trivially.
    EXPECT_GT(Access::voice(*full.engine, 24).envelope, 0.5f);
    EXPECT_EQ(Access::stepSoundingCount(*full.engine), Access::stepSoundingCount(*control.engine));
    EXPECT_GT(Access::stepSoundingCount(*full.engine), 2);
}

} // namespace
} // namespace torvalune
