#include "analysis/partwriter/DivisiNotes.h"

#include "settings/styles/ChoirStyle.h"
#include "support/AllocationCounter.h"
#include "analysis/fixtures/VoicingFixtures.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

using test::voicing;

int total(const PartNotes& notes)
{
    return notes.count[0] + notes.count[1] + notes.count[2] + notes.count[3];
}

// GOSPEL (style 0): bass octave at 0.8, soprano add at 0.85, tenor add at 0.7.
constexpr std::uint8_t kGospel = 0;

TEST(DivisiNotes, OffOrThinLeavesTheVoicing)
{
    const ChordVoicer voicer;
    VoicingContext context;
    context.leadPitch = 72;
    const Voicing v = voicing(72, 64, 55, 48);
    PartNotes out;
    for (const auto& [divisi, density] : {std::pair{0, 1.0f}, std::pair{2, 0.3f}})
    {
        context.divisi = static_cast<std::uint8_t>(divisi);
        context.density = density;
        divisiNotesForVoicing(voicer, v, context, kGospel, out);
        EXPECT_EQ(total(out), 4);
        EXPECT_EQ(out.notes[0][0], 72);
        EXPECT_EQ(out.notes[3][0], 48);
    }
    // A resting section stays empty.
    context.divisi = 0;
    divisiNotesForVoicing(voicer, voicing(72, -1, 55, 48), context, kGospel, out);
    EXPECT_EQ(out.count[1], 0);
}

TEST(DivisiNotes, RulesByStrengthAndDensity)
{
    const ChordVoicer voicer;
    VoicingContext context;
    context.leadPitch = 67;
    context.divisi = 2; // on: strength 1 whatever the conductor
    context.conductor = 0.0f;
    const Voicing v = voicing(67, 64, 55, 48);
    PartNotes out;

    context.density = 0.7f;
    {
        test::AllocationScope scope;
        divisiNotesForVoicing(voicer, v, context, kGospel, out);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    EXPECT_EQ(out.count[3], 2);
    EXPECT_EQ(out.notes[3][1], 36); // bass octave below
    EXPECT_EQ(out.count[0], 2);
    EXPECT_EQ(out.notes[0][1], 72); // first chord tone 3..5 above the soprano
    EXPECT_EQ(out.count[2], 2);
    EXPECT_EQ(out.notes[2][1], 60); // tenor: 58, 59 are not tones, 60 is
    EXPECT_EQ(out.count[1], 1);     // GOSPEL has no alto rule

    // Auto mode uses the conductor: at 0.75 only the tenor rule (0.7) applies.
    context.divisi = 1;
    context.conductor = 0.75f;
    divisiNotesForVoicing(voicer, v, context, kGospel, out);
    EXPECT_EQ(out.count[3], 1);
    EXPECT_EQ(out.count[0], 1);
    EXPECT_EQ(out.count[2], 2);

    // Density 0.5 allows two notes per section, 0.7 three.
    context.divisi = 2;
    context.density = 0.5f;
    divisiNotesForVoicing(voicer, voicing(70, 64, 55, 48), context, 1, out); // CINEMATIC: soprano octave 0.85
    EXPECT_EQ(out.count[0], 2);
    context.density = 0.7f;
    divisiNotesForVoicing(voicer, voicing(70, 64, 55, 48), context, 1, out);
    EXPECT_EQ(out.count[0], 2); // CINEMATIC has no soprano add; 82 is the octave limit
    EXPECT_EQ(out.notes[0][1], 82);
}

TEST(DivisiNotes, LimitsAndNeighbours)
{
    const ChordVoicer voicer;
    VoicingContext context;
    context.divisi = 2;
    context.leadPitch = 71;
    context.chord.root = 7; // G major: G B D
    PartNotes out;
    // A soprano at 71 gets no octave (83 > 82); a bass at 47 none below (35 < 36).
    divisiNotesForVoicing(voicer, voicing(71, 67, 59, 47), context, 1, out);
    EXPECT_EQ(out.count[0], 1);
    EXPECT_EQ(out.count[3], 1);

    // ANGELIC adds an alto tone 3..5 below, never the tenor's note (colours off for a plain triad).
    context.chord.root = 0; // C major under E
    context.leadPitch = 76;
    context.uncertainChord = 1;
    divisiNotesForVoicing(voicer, voicing(76, 67, 64, 48), context, 5, out);
    EXPECT_EQ(out.count[1], 1); // 64 is the only tone 3..5 below 67 and the tenor sings it
    divisiNotesForVoicing(voicer, voicing(76, 67, 60, 48), context, 5, out);
    ASSERT_EQ(out.count[1], 2);
    EXPECT_EQ(out.notes[1][1], 64);

    // GOSPEL's tenor add skips the alto's note.
    divisiNotesForVoicing(voicer, voicing(76, 64, 60, 48), context, kGospel, out);
    EXPECT_EQ(out.count[2], 1); // 64 is the alto's note, 63 and 65 are no tones

    // GANG doubles the bass a fifth up at strength 0.75.
    context.leadPitch = 60;
    divisiNotesForVoicing(voicer, voicing(72, 60, 48, 48), context, 9, out);
    ASSERT_EQ(out.count[3], 2);
    EXPECT_EQ(out.notes[3][1], 55);
}

TEST(FollowNote, IntervalsDiatonicAndRanges)
{
    const Key cMajor;
    struct Case
    {
        int lead;
        int mode;
        int custom;
        bool diatonic;
        int section;
        bool free;
        int expected;
    };
    const Case cases[] = {
        {64, 4, 0, true, 0, false, 67},   // 3rd Up in C major from E: G
        {64, 4, 0, false, 0, false, 68},  // chromatic: G#
        {64, 4, 0, true, 3, false, 55},   // the bass takes it an octave down
        {64, 4, 0, false, 3, false, 56},
        {64, 0, 0, true, 0, false, -1},   // Off
        {-1, 1, 0, true, 0, true, -1},    // no lead
        {64, 15, 0, true, 0, true, -1},   // unknown mode
        {100, 8, 0, false, 0, true, 107},
        {104, 2, 0, false, 0, true, 108}, // free mode clamps to 108
        {61, 2, 0, true, 0, false, 72},   // octave mode snaps the lead, then adds 12
        {61, 2, 0, true, 0, true, 73},    // free: keeps the inflection
        {61, 4, 0, true, 0, true, 65},    // free diatonic: the third measured from the snapped C
        {60, 14, 2, true, 1, false, 64},  // custom: two scale steps
        {60, 14, 2, false, 1, false, 62}, // custom: two semitones
        {40, 3, 0, false, 0, false, 64},  // far below: up to the lowest octave in comfort
        {30, 1, 0, false, 3, false, 42},
        {90, 1, 0, false, 2, false, 66},
    };
    for (const Case& c : cases)
    {
        std::int32_t note = 0;
        {
            test::AllocationScope scope;
            note = followNote(c.lead, static_cast<std::uint8_t>(c.mode), c.custom, cMajor, c.diatonic, c.section, c.free);
            EXPECT_EQ(scope.allocations(), 0u);
        }
        EXPECT_EQ(note, c.expected) << "lead " << c.lead << " mode " << c.mode << " section " << c.section;
    }
}

} // namespace
} // namespace torvalune
