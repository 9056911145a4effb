/*
 * Scores small hand-built takes and checks the separate parts of the result. Two helpers build the
 * input: one makes a segment from a voicing, the other lines segments up in time and sets their
 * flags. Single-segment takes isolate faults within a chord, since they have no transition to
 * judge. Two-segment takes then test motion between chords, with the gap and chord-change flags
 * altered after building because the helper overwrites them. The style number matters throughout,
 * as it decides which rules apply and which section carries the tune.
 */
#include "analysis/partwriter/TakeScoring.h"

#include "analysis/fixtures/VoicingFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace torvalune {
namespace {

using test::voicing;

// The lead is given apart from the voicing, so a case can set a lead that no section sings, such
// as 71 against a soprano on 72.
TakeSegment segment(Voicing v, int lead, int root = 0, int type = 0)
{
    TakeSegment seg;
    seg.chord.root = root;
    seg.chord.type = static_cast<std::uint8_t>(type);
    seg.leadPitch = lead;
    seg.voicing = v;
    // The segment holds its notes in two forms, and both must describe the same chord.
    for (int s = 0; s < 4; ++s)
        seg.partNotes.add(s, v.note(s));
    return seg;
}

// Needs at least one segment, because the first is accessed without a check. Segments follow each
// other without a break, the second running from 1000 to 2000, and each counts as a new chord.
ArrangedTake takeOf(std::uint8_t style, std::vector<TakeSegment> segments)
{
    ArrangedTake take;
    take.style = style;
    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        segments[i].start = static_cast<std::int64_t>(i) * 1000;
        segments[i].end = segments[i].start + 1000;
        segments[i].chordChanged = 1;
    }
    segments[0].afterGap = 1;
    take.segments = std::move(segments);
    return take;
}

TEST(TakeScoring, EmptyTakeScoresZero)
{
    const TakeScore s = scoreTake(ArrangedTake{});
    EXPECT_EQ(s.total, 0.0f);
    // Smoothness is 0 here but 1 for a single segment, so having no segments differs from having
    // no transitions.
    EXPECT_EQ(s.smoothness, 0.0f);
    EXPECT_EQ(s.outOfRangeNotes + s.crossings + s.parallels + s.leaps, 0);
}

TEST(TakeScoring, OneCleanSegment)
{
    const TakeScore s = scoreTake(takeOf(4, {segment(voicing(72, 64, 55, 48), 72)}));
    EXPECT_FLOAT_EQ(s.chordFit, 1.0f);
    EXPECT_FLOAT_EQ(s.rangeComfort, 1.0f);
    EXPECT_FLOAT_EQ(s.smoothness, 1.0f);
    EXPECT_FLOAT_EQ(s.independence, 1.0f);
    EXPECT_FLOAT_EQ(s.commonTones, 1.0f);
    EXPECT_FLOAT_EQ(s.variety, 0.8f);
    EXPECT_FLOAT_EQ(s.styleCharacter, 1.0f); // CHURCH: root in the bass, no parallels
    // Variety at 0.8 is the only part checked here that is below 1. With the others at 1, a total
    // of 0.99 means a weight of 0.05: 0.05 x 0.2 = 0.01 is lost.
    EXPECT_NEAR(s.total, 0.99f, 1e-5f);
}

struct SegmentCase
{
    std::string name;
    std::uint8_t style;
    TakeSegment seg;
    std::function<void(const TakeScore&)> check;
};

TEST(TakeScoring, SingleSegmentProblems)
{
    const std::vector<SegmentCase> cases = {
        {"bass two below its range", 4, segment(voicing(72, 64, 55, 34), 72),
         [](const TakeScore& s) {
             EXPECT_EQ(s.outOfRangeNotes, 1);
             // The 0.75 matches three of four notes in comfort; the further factor brings the
             // score to 0.1875.
             EXPECT_FLOAT_EQ(s.rangeComfort, 0.75f * 0.25f);
         }},
        {"tenor above the alto", 4, segment(voicing(72, 55, 64, 48), 72),
         [](const TakeScore& s) {
             // The tenor's 64 lies above the alto's 55. In a take of one segment, that single
             // crossing brings the score down to 0.
             EXPECT_EQ(s.crossings, 1);
             EXPECT_FLOAT_EQ(s.noCrossing, 0.0f);
         }},
        {"a rest never crosses", 4, segment(voicing(-1, 64, 55, 48), 72),
         [](const TakeScore& s) {
             EXPECT_EQ(s.crossings, 0);
             EXPECT_FLOAT_EQ(s.leadClash, 1.0f);
         }},
        {"wide alto gap", 4, segment(voicing(84, 64, 55, 48), 84),
         [](const TakeScore& s) { EXPECT_FLOAT_EQ(s.spacing, 0.0f); }},
        {"wide gaps are allowed by a wide style", 1, segment(voicing(84, 64, 55, 48), 84),
         [](const TakeScore& s) { EXPECT_FLOAT_EQ(s.spacing, 1.0f); }},
        {"close low bass is muddy", 4, segment(voicing(72, 64, 47, 43), 72),
         [](const TakeScore& s) { EXPECT_FLOAT_EQ(s.clarity, 0.0f); }},
        {"tripled third", 4, segment(voicing(76, 64, 52, 48), 76),
         [](const TakeScore& s) { EXPECT_FLOAT_EQ(s.doubling, 0.0f); }},
        {"doubling rule is off in unison", 9, segment(voicing(72, 60, 48, 48), 72),
         [](const TakeScore& s) {
             EXPECT_FLOAT_EQ(s.doubling, 1.0f);
             EXPECT_FLOAT_EQ(s.styleCharacter, 1.0f);
         }},
        {"every section resting counts as unison", 9, segment(voicing(-1, -1, -1, -1), 72),
         [](const TakeScore& s) { EXPECT_FLOAT_EQ(s.styleCharacter, 1.0f); }},
        {"semitone from the lead", 4, segment(voicing(72, 64, 55, 48), 71),
         [](const TakeScore& s) { EXPECT_FLOAT_EQ(s.leadClash, 0.0f); }},
        {"a ninth in the key colours the segment", 4, segment(voicing(72, 62, 55, 48), 72),
         [](const TakeScore& s) {
             // 62 is D over a C chord: three chord tones count 1 and the ninth 0.85, giving
             // 0.9625. The 70 in the last case counts 0, hence 0.75 there.
             EXPECT_FLOAT_EQ(s.chordFit, (3.0f + 0.85f) / 4.0f);
             EXPECT_FLOAT_EQ(s.variety, 1.0f);
         }},
        {"a tone outside the key fits nothing", 4, segment(voicing(72, 70, 55, 48), 72),
         [](const TakeScore& s) { EXPECT_FLOAT_EQ(s.chordFit, 0.75f); }},
    };
    for (const SegmentCase& c : cases)
    {
        // Adds the case name to failures raised inside the lambda.
        SCOPED_TRACE(c.name);
        c.check(scoreTake(takeOf(c.style, {c.seg})));
    }
}

TEST(TakeScoring, TransitionsCountParallelsLeapsAndBlocks)
{
    // Tenor and bass rise a tone in fifths; the CHURCH sopranos carry the tune, so their octave
    // leap counts for blocks and parallels but not as a leap.
    const ArrangedTake fifths = takeOf(4, {segment(voicing(72, 64, 55, 48), 72), segment(voicing(84, 65, 57, 50), 84, 2, 1)});
    TakeScore s = scoreTake(fifths);
    EXPECT_EQ(s.parallels, 1);
    EXPECT_EQ(s.leaps, 0);
    // The tune is left out, so the average covers three voices: alto 1, tenor 2 and bass 2
    // semitones.
    EXPECT_NEAR(s.averageMotion, 5.0f / 3.0f, 1e-6f);
    EXPECT_FLOAT_EQ(s.blockMotionRatio, 0.0f);
    EXPECT_FLOAT_EQ(s.independence, 0.5f);
    // The zero factor decides the result: the bracket comes to 0.8, yet the score is 0.
    EXPECT_FLOAT_EQ(s.styleCharacter, (0.6f + 0.4f * 0.5f) * 0.0f);

    // After a gap the transition adds nothing.
    ArrangedTake gap = fifths;
    // Set on the copy after building, since the helper marks only the first segment as following a
    // gap.
    gap.segments[1].afterGap = 1;
    s = scoreTake(gap);
    EXPECT_EQ(s.parallels, 0);
    EXPECT_FLOAT_EQ(s.smoothness, 1.0f);
    EXPECT_FLOAT_EQ(s.independence, 1.0f);
}

TEST(TakeScoring, BlockMotionAndCommonTones)
{
    // All four up a tone: block motion, two parallels (soprano-bass octave, tenor-bass fifth).
    ArrangedTake block = takeOf(3, {segment(voicing(72, 64, 55, 48), 72), segment(voicing(74, 66, 57, 50), 74, 2, 0)});
    TakeScore s = scoreTake(block);
    // The single transition moves all four voices by +2, so the ratio is 1 of 1. In the fifths
    // take the ratio was 0, and independence stayed at 0.5.
    EXPECT_FLOAT_EQ(s.blockMotionRatio, 1.0f);
    EXPECT_EQ(s.parallels, 2);
    EXPECT_FLOAT_EQ(s.independence, 0.0f);

    // The chord held: the alto and bass keep their notes, the tenor moves; the POP altos carry
    // the tune and are left out of the held-chord motions.
    ArrangedTake held = takeOf(3, {segment(voicing(72, 64, 55, 48), 64), segment(voicing(72, 64, 60, 48), 64)});
    // The helper marked this segment as a chord change; clearing the flag makes the pair count as
    // one held chord.
    held.segments[1].chordChanged = 0;
    s = scoreTake(held);
    // Of the three voices counted, soprano 72 and bass 48 stay and the tenor goes from 55 to 60.
    // Those 5 semitones do not count as a leap.
    EXPECT_FLOAT_EQ(s.commonTones, 2.0f / 3.0f);
    EXPECT_EQ(s.leaps, 0);
}

} // namespace
} // namespace torvalune
