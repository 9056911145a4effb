#include "engine/core/EngineHarness.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvalune {
namespace {

using Access = EngineTestAccess;

void clearQueues(ChoirEngine& e)
{
    for (int v = 0; v < kSlotCount; ++v)
        Access::voice(e, v).eventCount = 0;
}

std::int32_t queuedCount(ChoirEngine& e, VoiceEventKind kind)
{
    std::int32_t n = 0;
    for (int v = 0; v < kSlotCount; ++v)
    {
        const SingerVoice& voice = Access::voice(e, v);
        for (std::int32_t i = 0; i < voice.eventCount; ++i)
            n += voice.events[static_cast<std::size_t>(i)].kind == kind ? 1 : 0;
    }
    return n;
}

PartNotes partNotes(std::initializer_list<std::initializer_list<std::int32_t>> sections)
{
    PartNotes notes;
    std::int32_t s = 0;
    for (const auto& section : sections)
    {
        for (const std::int32_t n : section)
            notes.add(s, n);
        ++s;
    }
    return notes;
}

// An engine after one step (so the sounding slots are enabled), its step settings set per test:
// by default C major, no drone, choir singers as voice source (the lead voice not in use).
struct NotePlacementTest : ::testing::Test
{
    test::EngineHarness harness;
    ChoirEngine& engine = *harness.engine;
    ChoirSettings& settings = Access::stepSettings(engine);
    std::int64_t t = 0;

    void SetUp() override
    {
        harness.step();
        settings.key = 0;
        settings.scale = 0;
        settings.drone = 0;
        settings.voiceSource = 1;
        settings.vocalRegister = 0;
        settings.mode = 1;
        settings.source = 0;
        t = Access::mixedPosition(engine);
    }
    std::int32_t note(int s, int i = 0) const
    {
        return Access::currentNotes(engine).notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)];
    }
    std::int32_t count(int s) const { return Access::currentNotes(engine).count[static_cast<std::size_t>(s)]; }
    void useLeadVoice(std::int32_t leadPitch)
    {
        settings.voiceSource = 0;
        settings.source = 0;
        Access::leadPitch(engine) = leadPitch;
    }
};

TEST_F(NotePlacementTest, PlainPlacementFoldsIntoTheSectionRangeDownBeforeUp)
{
    struct Case
    {
        std::int32_t section, note, octave, expected;
    };
    const Case cases[] = {
        {3, 90, 0, 54}, // 90 - 36
        {0, 20, 0, 68}, // 20 + 48
        {3, 50, 1, 62},
        {0, 100, -1, 76},
        {2, 30, 0, 54},
        {1, 79, 0, 79}, // the top of the range stays
    };
    for (const Case& c : cases)
    {
        settings.sections[c.section].octave = c.octave;
        PartNotes notes;
        notes.add(c.section, c.note);
        Access::setSectionNotes(engine, notes, t, false);
        EXPECT_EQ(note(c.section), c.expected) << "section " << c.section << " note " << c.note;
        settings.sections[c.section].octave = 0;
    }
}

TEST_F(NotePlacementTest, ClashingNotesMoveToTheNearestConsonanceAboveTheLead)
{
    useLeadVoice(60);
    struct Case
    {
        std::int32_t note, expected;
    };
    const Case cases[] = {
        {61, 60}, // a semitone above, nothing within two semitones: the lead's class
        {59, 69}, // a semitone under the lead is 11 above it: the sixth
        {62, 64}, // a whole tone: the third
        {54, 65}, // a tritone below the lead: the fourth, one semitone away, beats the third
        {48, 48}, // an octave under: no clash
        {64, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Access::avoidLeadClash(engine, c.note), c.expected) << c.note;
    settings.voiceSource = 1; // the lead voice not in use: nothing is replaced
    EXPECT_EQ(Access::avoidLeadClash(engine, 61), 61);
}

TEST_F(NotePlacementTest, AroundTheLeadNotesFarBelowTheWindowLandInIt)
{
    useLeadVoice(60);
    struct Case
    {
        std::int32_t section, note, octave, expected;
    };
    const Case cases[] = {
        {3, 28, 0, 52},  // window 46..57; 28 lies 18 below it
        {0, 5, 0, 65},   // window 58..69
        {0, 5, 1, 77},
        {3, 100, 0, 52}, // from above
    };
    for (const Case& c : cases)
    {
        Access::releaseAllVoices(engine);
        Access::leadPitch(engine) = 60;
        settings.sections[c.section].octave = c.octave;
        PartNotes notes;
        notes.add(c.section, c.note);
        Access::setSectionNotes(engine, notes, t, false);
        EXPECT_EQ(note(c.section), c.expected) << "section " << c.section << " note " << c.note;
        settings.sections[c.section].octave = 0;
    }
}

TEST_F(NotePlacementTest, UncertainNotesSnapToSettledKeyNeighbours)
{
    settings.key = -1; // C major is the working key without any tracked key
    struct Case
    {
        std::uint16_t mask;
        std::int32_t lead, note, expected;
    };
    const Case cases[] = {
        {1u << 6, -1, 66, 67},
        {(1u << 6) | (1u << 7) | (1u << 5), -1, 66, 64},
        {(1u << 6) | (1u << 7) | (1u << 5) | (1u << 4), -1, 66, 66}, // nothing fits, no lead: stays
        {(1u << 6) | (1u << 7) | (1u << 5) | (1u << 4), 61, 66, 61}, // the lead's nearest class, below
        {(1u << 6) | (1u << 7) | (1u << 5) | (1u << 4), 71, 66, 71},
        {1u << 6, 66, 66, 66}, // every neighbour rubs against the lead: the lead's class
        {1u << 1, -1, 60, 60}, // a settled class stays
    };
    for (const Case& c : cases)
    {
        Access::uncertainMask(engine) = c.mask;
        Access::leadPitch(engine) = c.lead;
        EXPECT_EQ(Access::snapToKnownScale(engine, c.note), c.expected) << c.mask << " " << c.lead;
    }
    settings.key = 0;
    Access::uncertainMask(engine) = 1u << 6;
    EXPECT_EQ(Access::snapToKnownScale(engine, 66), 66) << "a set key snaps nothing";
}

// The placement of a chord segment's notes with the chord known: a chord tone is not snapped
// away, a move away from the lead stays in the chord and off a minor second or ninth above the
// bass, and in choir ranges a section keeps above the section under it. C major is the key.
TEST_F(NotePlacementTest, ChordSegmentsKeepTheirChord)
{
    constexpr std::uint8_t kAround = 0;
    constexpr std::uint8_t kRanges = 1;
    const Chord cMajor{0, 0, -1, 1.0f};
    const Chord eMinor{4, 1, -1, 1.0f};
    const Chord gMajor{7, 0, -1, 1.0f};
    const Chord dMinor{2, 1, -1, 1.0f};
    struct Case
    {
        const char* name;
        Chord chord;
        std::int32_t lead; // -1: the lead voice not in use
        std::uint16_t uncertain;
        std::uint8_t vocalRegister;
        PartNotes before; // sung before the segment, in the same phrase unless phraseStart
        bool phraseStart;
        PartNotes take;
        std::array<std::int32_t, 4> expected; // S A T B, -1 where the section is silent
    };
    const std::uint16_t bFlatAndB = (1u << 10) | (1u << 11);
    const Case cases[] = {
        // B of G major lies in the uncertain mask but is the chord's third: it stays.
        {"uncertain third", gMajor, -1, bFlatAndB, kRanges, {}, false, partNotes({{74}, {67}, {59}, {43}}),
         {74, 67, 59, 43}},
        // ... while an uncertain note outside the chord still snaps (B to C under C major).
        {"uncertain passing note", cMajor, -1, bFlatAndB, kRanges, {}, false, partNotes({{72}, {67}, {59}, {48}}),
         {72, 67, 60, 48}},
        // Lead D over E minor: the alto's E rubs against it; F would be a minor ninth over the bass
        // E, G is the nearest chord tone clear of both.
        {"alto off the lead", eMinor, 62, 0, kAround, {}, false, partNotes({{71}, {64}, {59}, {40}}),
         {71, 67, 59, 52}},
        // Lead B over C: the bass keeps the chord's C, not D (window 57..68).
        {"bass keeps the root", cMajor, 71, 0, kAround, {}, false, partNotes({{67}, {64}, {60}, {48}}),
         {79, 76, 64, 60}},
        // Lead F# over C: every chord tone rubs against it, so the alto's third stays.
        {"nothing clear", cMajor, 66, 0, kAround, {}, false, partNotes({{72}, {64}, {55}, {48}}),
         {72, 64, 55, 60}},
        // Lead E over C: the tenor's D moves to C, a chord tone clear of the lead, as before.
        {"passing note to the root", cMajor, 64, 0, kAround, {}, false, partNotes({{72}, {67}, {62}, {48}}),
         {72, 67, 60, 60}},
        // A phrase starts after a rest: the sopranos' last note (D4) does not pull their E5 down
        // into unison with the altos' E4.
        {"phrase start", cMajor, 64, 0, kRanges, partNotes({{62}, {55}, {53}, {47}}), true,
         partNotes({{76}, {64}, {55}, {48}}), {76, 64, 55, 48}},
        // Within a phrase the same pull still may not put the sopranos at or below the altos.
        {"within a phrase", cMajor, 64, 0, kRanges, partNotes({{62}, {55}, {53}, {47}}), false,
         partNotes({{76}, {64}, {55}, {48}}), {76, 64, 55, 48}},
        // Lead G over D minor: the tenor's A rubs against it and D, the one chord tone clear of
        // it, would meet the altos or the basses in unison, so the A stays.
        {"move only into unison", dMinor, 67, 0, kRanges, {}, false, partNotes({{67}, {62}, {57}, {50}}),
         {67, 62, 57, 50}},
        // A unison in the take is kept.
        {"unison double", cMajor, 64, 0, kRanges, {}, false, partNotes({{64}, {64}, {55}, {48}}), {64, 64, 55, 48}},
    };
    settings.key = -1; // C major is the working key without any tracked key
    for (const Case& c : cases)
    {
        Access::releaseAllVoices(engine);
        settings.vocalRegister = c.vocalRegister;
        Access::uncertainMask(engine) = c.uncertain;
        if (c.lead >= 0)
            useLeadVoice(c.lead);
        else
            settings.voiceSource = 1;
        PlacementContext context;
        context.chord = &c.chord;
        if (c.before.count[0] > 0)
            Access::setSectionNotes(engine, c.before, t, context);
        Access::leadPitch(engine) = c.lead;
        context.phraseStart = c.phraseStart;
        Access::setSectionNotes(engine, c.take, t + 4800, context);
        for (int s = 0; s < kSectionCount; ++s)
            EXPECT_EQ(c.expected[static_cast<std::size_t>(s)], count(s) > 0 ? note(s) : -1) << c.name << " section " << s;
    }
}

TEST_F(NotePlacementTest, DroneNotesSitLowInTheirRange)
{
    struct Case
    {
        std::int32_t key;
        std::uint8_t drone;
        std::int32_t leadPitch; // -1: the lead voice not in use
        std::int32_t count, first, second;
    };
    const Case cases[] = {
        {2, 1, -1, 1, 50, -1}, // D in the bass row 41..60
        {9, 2, -1, 2, 45, 52}, // A and its fifth
        {9, 2, 64, 2, 57, 52}, // around the lead (window 50..61): the fifth would pass hi + 2, so below
    };
    for (const Case& c : cases)
    {
        settings.key = c.key;
        settings.drone = c.drone;
        if (c.leadPitch >= 0)
            useLeadVoice(c.leadPitch);
        std::int32_t out[2] = {-1, -1};
        ASSERT_EQ(Access::droneNotes(engine, 3, out), c.count);
        EXPECT_EQ(out[0], c.first);
        if (c.count == 2)
        {
            EXPECT_EQ(out[1], c.second);
        }
    }
}

TEST_F(NotePlacementTest, EmptyNotesSilenceTheSectionsWhileTheDroneHoldsThenReleases)
{
    settings.key = 2;
    settings.drone = 1;
    Access::setSectionNotes(engine, partNotes({{72}, {67}, {60}, {48}}), t, false);
    ASSERT_EQ(count(3), 1);
    EXPECT_EQ(note(3), 50) << "the bass holds the drone, not its own note";
    EXPECT_EQ(Access::droneSection(engine), 3);
    clearQueues(engine);

    const std::int64_t silentAt = t - 3 * 48000; // the hold of 3 s ran out by this step
    Access::setSectionNotes(engine, PartNotes{}, silentAt, false);
    EXPECT_EQ(count(0) + count(1) + count(2), 0);
    EXPECT_EQ(count(3), 1) << "the drone keeps sounding";
    EXPECT_EQ(Access::droneReleaseAt(engine), t);
    const std::int32_t offs = queuedCount(engine, VoiceEventKind::NoteOff);
    EXPECT_GT(offs, 0);
    for (int i = 0; i < Access::soundingCount(engine, 3); ++i)
        EXPECT_EQ(Access::slotNote(engine, 3 * kSingersPerSection + i), 50);

    Access::testDroneRelease(engine);
    EXPECT_EQ(count(3), 0);
    EXPECT_EQ(Access::droneSection(engine), -1);
    EXPECT_EQ(Access::droneReleaseAt(engine), -1);
    EXPECT_EQ(queuedCount(engine, VoiceEventKind::NoteOff), offs + Access::soundingCount(engine, 3));
}

TEST_F(NotePlacementTest, DroneIsReleasedAtOnceWhenTurnedOffAndHeldWithinItsTime)
{
    settings.key = 2;
    settings.drone = 1;
    Access::setSectionNotes(engine, partNotes({{72}, {}, {}, {}}), t, false);
    Access::setSectionNotes(engine, PartNotes{}, t, false);
    Access::testDroneRelease(engine);
    EXPECT_EQ(count(3), 1) << "within its hold";
    settings.drone = 0;
    Access::testDroneRelease(engine);
    EXPECT_EQ(count(3), 0);
    EXPECT_EQ(Access::droneSection(engine), -1);
}

TEST_F(NotePlacementTest, LiveInputWithAnAutoKeyHasNoDroneBeforeTwoHundredFiftyVoicedFrames)
{
    settings.key = -1;
    settings.source = 0;
    settings.drone = 1;
    Access::voicedFrames(engine) = 249;
    Access::setSectionNotes(engine, partNotes({{72}, {}, {}, {}}), t, false);
    EXPECT_EQ(count(3), 0);
    Access::voicedFrames(engine) = 250;
    Access::setSectionNotes(engine, partNotes({{72}, {}, {}, {}}), t, false);
    EXPECT_EQ(count(3), 1);
}

TEST_F(NotePlacementTest, LegatoRepeatChangesNothingAndAStrikeRepeatsEverySection)
{
    const PartNotes notes = partNotes({{72}, {67}, {60}, {48}});
    Access::setSectionNotes(engine, notes, t, false);
    const std::int32_t counter = Access::noteCounter(engine);
    clearQueues(engine);
    Access::setSectionNotes(engine, notes, t + 100, true);
    EXPECT_EQ(queuedCount(engine, VoiceEventKind::NoteOn), 0);
    EXPECT_EQ(Access::noteCounter(engine), counter + 1);
    EXPECT_EQ(Access::lastChordTime(engine), t + 100);
    Access::setSectionNotes(engine, notes, t + 200, false);
    std::int32_t sounding = 0;
    for (int s = 0; s < kSectionCount; ++s)
        sounding += Access::soundingCount(engine, s);
    EXPECT_EQ(queuedCount(engine, VoiceEventKind::NoteOn), sounding);
}

TEST_F(NotePlacementTest, KeepsChordOnlyForQuickJoinedNotesWithoutClash)
{
    Access::setSectionNotes(engine, partNotes({{64}, {60}, {55}, {48}}), t, false);
    ASSERT_EQ(note(0), 64);
    ASSERT_EQ(note(3), 48);
    const std::int64_t soon = t + 4800; // 0.1 s
    struct Case
    {
        std::uint8_t voiceSource;
        std::int32_t pitch;
        bool legato;
        std::int64_t time;
        bool expected;
    };
    const Case cases[] = {
        {1, 62, true, soon, true},   // whole tones pass without the lead voice
        {0, 62, true, soon, false},  // ... but clash with it
        {1, 65, true, soon, false},  // a semitone under E
        {0, 67, true, soon, true},
        {1, 67, false, soon, false}, // a new attack re-voices
        {1, 67, true, t + 8640, false}, // 0.18 s later
    };
    for (const Case& c : cases)
    {
        settings.voiceSource = c.voiceSource;
        EXPECT_EQ(Access::keepsChord(engine, c.time, c.pitch, c.legato), c.expected) << c.pitch;
    }
    Access::releaseAllVoices(engine);
    EXPECT_FALSE(Access::keepsChord(engine, soon, 67, true)) << "no section sings";
}

TEST_F(NotePlacementTest, PlacementAllocatesAndLocksNothing)
{
    useLeadVoice(60);
    settings.drone = 2;
    settings.mode = 1;
    test::AllocationScope allocations;
    test::LockScope locks;
    Access::setSectionNotes(engine, partNotes({{72, 76}, {67}, {60}, {48}}), t, false);
    Access::leadNote(engine, t + 1000, 62, false);
    settings.vocalRegister = 1;
    Access::leadNote(engine, t + 20000, 65, false);
    settings.mode = 0;
    settings.followStack = 1;
    Access::leadNote(engine, t + 40000, 67, false);
    Access::setSectionNotes(engine, PartNotes{}, t + 60000, false);
    Access::testDroneRelease(engine);
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(allocations.deallocations(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
}

} // namespace
} // namespace torvalune
