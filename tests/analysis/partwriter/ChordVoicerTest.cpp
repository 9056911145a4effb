/*
 * Prices hand-made voicings and moves one cost term at a time, then checks which voicings are
 * listed and which one is chosen. ChordVoicer lists candidates into its own buffer, and a later
 * enumeration overwrites it, so the tests read or copy candidates before enumerating again.
 * enumerateVoicings takes a style already adjusted by takeStyle, while chooseVoicing takes a style
 * number and the take index from the context. The last tests compare chooseVoicing with a plain
 * search over the listed candidates, run on a second voicer so the two do not share a buffer.
 */
#include "analysis/partwriter/ChordVoicer.h"

#include "settings/styles/ChoirStyle.h"
#include "settings/HashCombine.h"
#include "support/AllocationCounter.h"
#include "analysis/fixtures/VoicingFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace torvalune {
namespace {

using test::voicing;

// A bass of -1 means the chord has no slash bass; chord(0, 0, 4) is C major with E asked for in
// the bass.
Chord chord(int root, int type, int bass = -1)
{
    Chord c;
    c.root = root;
    c.type = static_cast<std::uint8_t>(type);
    c.bass = bass;
    return c;
}

// A style whose voicing and motion weights are all zero, so a case can switch on one term.
ChoirStyle quietStyle()
{
    // What is not zeroed here keeps its default, such as the target span and the cost of a rest.
    // Costs fixed in the voicer also remain, so a case with an empty setUp can still expect a
    // cost, like the 1.2 for a unison.
    ChoirStyle s;
    s.rangeWeight = s.centreWeight = 0.0f;
    s.missingRootCost = s.missingThirdCost = s.seventhWeight = s.ninthBonus = 0.0f;
    s.extraThirdCost = s.doubledRootBonus = s.doubledFifthBonus = s.bassInversionCost = 0.0f;
    s.wideSpacingCost = s.closePositionBonus = s.spanWeight = s.lowRegisterCost = 0.0f;
    s.leadClashCost = s.cadenceBassCost = 0.0f;
    s.holdBonus = s.heldChordHoldBonus = s.stepCost = s.leapCost = s.bassLeapCost = 0.0f;
    s.wideLeapCost = s.parallelCost = s.sameDirectionCost = s.contraryBonus = s.overlapCost = 0.0f;
    s.leadingToneCost = s.seventhResolutionCost = s.innerStepBonus = 0.0f;
    return s;
}

// Lead C5 with nobody on the tune. The chord stays at its default, a C major triad, and cases that
// set no chord rely on that.
VoicingContext cMajorContext()
{
    VoicingContext c;
    c.leadPitch = 72;
    c.melody = -1;
    return c;
}

// setUp changes a fresh quiet style and context for its own case, so the cases cannot affect one
// another.
struct CostCase
{
    std::string name;
    std::function<void(ChoirStyle&, VoicingContext&)> setUp;
    Voicing v;
    float expected;
};

TEST(ChordVoicer, VoicingCostTermsOnHandMadeVoicings)
{
    // Worked examples: C E G C has its root twice and earns one 0.5 bonus, and with three roots it
    // earns two. Soprano 79 over alto 64 is 15 semitones, 3 more than an octave, so 3 x 0.6 = 1.8.
    // A third in the bass pays 0.6 of the inversion cost, 0.9 of 1.5, and a fifth pays it in full.
    // A resting section costs 1000, so the bass alone costs 3000 for the three rests and 50 more.
    const std::vector<CostCase> cases = {
        {"complete close triad", [](ChoirStyle&, VoicingContext&) {}, voicing(72, 64, 55, 48), 0.0f},
        {"missing third", [](ChoirStyle& s, VoicingContext&) { s.missingThirdCost = 3.0f; }, voicing(72, 67, 55, 48), 3.0f},
        {"missing root", [](ChoirStyle& s, VoicingContext&) { s.missingRootCost = 4.0f; }, voicing(76, 67, 64, 55), 4.0f},
        {"extra third", [](ChoirStyle& s, VoicingContext&) { s.extraThirdCost = 1.0f; }, voicing(76, 64, 55, 48), 1.0f},
        {"doubled root", [](ChoirStyle& s, VoicingContext&) { s.doubledRootBonus = 0.5f; }, voicing(72, 64, 55, 48), -0.5f},
        {"tripled root counts twice", [](ChoirStyle& s, VoicingContext&) { s.doubledRootBonus = 0.5f; }, voicing(72, 60, 55, 48), -1.0f},
        {"third in the bass", [](ChoirStyle& s, VoicingContext&) { s.bassInversionCost = 1.5f; }, voicing(72, 67, 60, 52), 0.9f},
        {"fifth in the bass", [](ChoirStyle& s, VoicingContext&) { s.bassInversionCost = 1.5f; }, voicing(72, 64, 60, 55), 1.5f},
        {"bass off the slash bass", [](ChoirStyle&, VoicingContext& c) { c.chord = chord(0, 0, 4); }, voicing(72, 64, 55, 48), 15.0f},
        {"wide alto gap", [](ChoirStyle& s, VoicingContext&) { s.wideSpacingCost = 0.6f; }, voicing(79, 64, 55, 48), 1.8f},
        {"unison between sections", [](ChoirStyle&, VoicingContext&) {}, voicing(72, 72, 55, 48), 1.2f},
        {"low close bass", [](ChoirStyle& s, VoicingContext&) { s.lowRegisterCost = 3.0f; }, voicing(60, 55, 48, 43),
         (5.0f / 12.0f + 1.0f) * 3.0f * 0.4f},
        {"semitone clashes with the lead", [](ChoirStyle& s, VoicingContext& c) { s.leadClashCost = 3.0f; c.leadPitch = 71; },
         voicing(72, 64, 55, 48), 6.0f},
        {"doubled leading tone without a fifth", [](ChoirStyle&, VoicingContext& c) { c.chord = chord(7, 0); },
         voicing(71, 67, 59, 55), 1.9f},
        {"span from the target", [](ChoirStyle& s, VoicingContext&) { s.spanWeight = 0.03f; }, voicing(72, 64, 55, 48), 0.06f},
        {"close position", [](ChoirStyle& s, VoicingContext&) { s.closePositionBonus = 1.0f; }, voicing(67, 64, 60, 48), -1.0f},
        {"sung seventh", [](ChoirStyle& s, VoicingContext& c) { s.seventhWeight = 0.5f; c.chord = chord(7, 8); },
         voicing(77, 71, 62, 55), -0.5f},
        {"unsung seventh", [](ChoirStyle& s, VoicingContext& c) { s.seventhWeight = 0.5f; c.chord = chord(7, 8); },
         voicing(74, 71, 67, 55), 0.15f},
        {"cadence on an inversion",
         [](ChoirStyle& s, VoicingContext& c) { s.cadenceBassCost = 2.0f; c.phraseEnd = 1; },
         voicing(72, 67, 60, 52), 2.0f - 0.3f + 2.0f * 0.08f},
        {"resting soprano", [](ChoirStyle&, VoicingContext&) {}, voicing(-1, 64, 55, 48), 1000.0f},
        {"a single voice", [](ChoirStyle&, VoicingContext&) {}, voicing(-1, -1, -1, 48), 3050.0f},
    };
    for (const CostCase& c : cases)
    {
        ChoirStyle style = quietStyle();
        VoicingContext context = cMajorContext();
        c.setUp(style, context);
        // The tones depend on the chord, the lead and the colour chances, so they are worked out
        // after setUp has changed the context and style.
        const ChordToneSet tones = ChordVoicer::chordTones(context, style);
        EXPECT_NEAR(ChordVoicer::voicingCost(c.v, context, style, tones), c.expected, 1e-4f) << c.name;
    }
}

struct MoveCase
{
    std::string name;
    std::function<void(ChoirStyle&, VoicingContext&)> setUp;
    Voicing from;
    Voicing to;
    float expected;
};

TEST(ChordVoicer, TransitionCostTermsOnHandMadeMoves)
{
    // Copies the default leap weights, while the expected values below spell them out as numbers.
    // Changing a default in ChoirStyle therefore breaks these cases even when the cost code is the
    // same.
    const auto leaps = [](ChoirStyle& s, VoicingContext&) {
        const ChoirStyle d;
        s.stepCost = d.stepCost;
        s.leapCost = d.leapCost;
        s.bassLeapCost = d.bassLeapCost;
        s.wideLeapCost = d.wideLeapCost;
    };
    // A move from G7 to C: B is the leading tone and should rise to C, F is the seventh and should
    // fall to E. The cases charge 0.5 when the soprano's B falls away, half of that in an inner
    // section, and 0.3 when F rises.
    const auto dominantToTonic = [](ChoirStyle& s, VoicingContext& c) {
        s.leadingToneCost = 0.5f;
        s.seventhResolutionCost = 0.3f;
        c.hasPrevious = 1;
        c.previousChord = chord(7, 8);
    };
    // C5 E4 G3 C3, the start of most moves below, so a case differs from it only in the notes its
    // name is about.
    const Voicing base = voicing(72, 64, 55, 48);
    // A soprano leap of 12 semitones pays 0.15 for each of the first 2, 0.35 for the other 10, and
    // 0.6 more for the 5 beyond a fifth: 0.3 + 3.5 + 3.0 = 6.8, or 2.72 after a gap. Tenor and
    // bass going from 55 over 48 to 57 over 50 stay 7 apart, a parallel fifth. Four held notes
    // earn both bonuses of 1.0 each, giving -8. The tenor at 47 overlaps because the bass was at
    // 48 before the move.
    const std::vector<MoveCase> cases = {
        {"bass leaps a fifth", leaps, base, voicing(72, 64, 55, 55), 2 * 0.15f + 0.5f * 5 * 0.12f},
        {"bass leaps an octave", leaps, base, voicing(72, 64, 55, 60), 2 * 0.15f + 10 * 0.12f + 5 * 0.6f * 0.3f},
        {"soprano leaps an octave", leaps, base, voicing(84, 64, 55, 48), 2 * 0.15f + 10 * 0.35f + 5 * 0.6f},
        {"after a gap the cost is softened",
         [&](ChoirStyle& s, VoicingContext& c) { leaps(s, c); c.afterGap = 1; }, base, voicing(84, 64, 55, 48),
         (2 * 0.15f + 10 * 0.35f + 5 * 0.6f) * 0.4f},
        {"parallel fifth", [](ChoirStyle& s, VoicingContext&) { s.parallelCost = 2.0f; }, base, voicing(72, 64, 57, 50), 2.0f},
        {"parallel octave", [](ChoirStyle& s, VoicingContext&) { s.parallelCost = 2.0f; }, voicing(72, 64, 60, 48),
         voicing(74, 64, 60, 50), 2.0f},
        {"all four up", [](ChoirStyle& s, VoicingContext&) { s.sameDirectionCost = 0.8f; }, base, voicing(74, 65, 57, 49), 1.2f},
        {"outer voices contrary", [](ChoirStyle& s, VoicingContext&) { s.contraryBonus = 0.3f; }, base, voicing(74, 64, 55, 47), -0.3f},
        {"tenor passes the bass", [](ChoirStyle& s, VoicingContext&) { s.overlapCost = 0.8f; }, base, voicing(72, 64, 47, 43), 0.8f},
        {"held notes", [](ChoirStyle& s, VoicingContext& c) { s.holdBonus = 1.0f; s.heldChordHoldBonus = 1.0f; c.chordChanged = 0; },
         base, base, -8.0f},
        {"a section starts singing", [](ChoirStyle&, VoicingContext&) {}, voicing(-1, 64, 55, 48), base, 0.6f},
        {"melody follows the lead", [](ChoirStyle&, VoicingContext& c) { c.melody = 0; c.leadPitch = 74; c.previousLeadPitch = 72; },
         base, voicing(76, 64, 55, 48), 0.5f},
        {"leading tone resolves", dominantToTonic, voicing(71, 67, 62, 55), voicing(72, 67, 64, 48), 0.0f},
        {"leading tone falls away", dominantToTonic, voicing(71, 67, 62, 55), voicing(67, 67, 64, 48), 0.5f},
        {"inner leading tone falls away", dominantToTonic, voicing(74, 71, 67, 55), voicing(72, 67, 64, 48), 0.25f},
        {"seventh falls a step", dominantToTonic, voicing(74, 65, 59, 55), voicing(72, 64, 60, 48), 0.0f},
        {"seventh rises", dominantToTonic, voicing(74, 65, 62, 55), voicing(72, 67, 64, 48), 0.3f},
    };
    for (const MoveCase& c : cases)
    {
        ChoirStyle style = quietStyle();
        VoicingContext context = cMajorContext();
        c.setUp(style, context);
        EXPECT_NEAR(ChordVoicer::transitionCost(c.from, c.to, context, style), c.expected, 1e-4f) << c.name;
    }
}

TEST(ChordVoicer, TakeStyleAdjustsTakesOneToThree)
{
    const ChoirStyle& gospel = choirStyle(0);
    const ChoirStyle t0 = takeStyle(gospel, 0);
    const ChoirStyle t1 = takeStyle(gospel, 1);
    const ChoirStyle t2 = takeStyle(gospel, 2);
    const ChoirStyle t3 = takeStyle(gospel, 3);
    // Take 0 leaves the style's hold bonus as it is; the later takes are measured against the same
    // unadjusted style.
    EXPECT_EQ(t0.holdBonus, gospel.holdBonus);
    // Take 1 makes inversions cheaper and holding less rewarding, take 2 spreads the sections
    // further apart, and take 3 favours inner movement and extra chord tones.
    EXPECT_FLOAT_EQ(t1.bassInversionCost, gospel.bassInversionCost * 0.45f);
    EXPECT_FLOAT_EQ(t1.holdBonus, gospel.holdBonus * 0.8f);
    EXPECT_FLOAT_EQ(t2.targetSpan, gospel.targetSpan + 5.0f);
    EXPECT_FLOAT_EQ(t2.centreOffset[0], gospel.centreOffset[0] + 2.0f);
    EXPECT_FLOAT_EQ(t2.wideSpacingCost, gospel.wideSpacingCost * 0.6f);
    EXPECT_FLOAT_EQ(t2.closePositionBonus, gospel.closePositionBonus * 0.5f);
    EXPECT_FLOAT_EQ(t3.innerStepBonus, gospel.innerStepBonus + 0.4f);
    EXPECT_FLOAT_EQ(t3.passingChance, 0.75f);
    EXPECT_FLOAT_EQ(t3.seventhColourChance, 0.75f);
    EXPECT_FLOAT_EQ(t3.ninthColourChance, 0.4f);
    // Colour chances of zero stay zero; the index wraps modulo 4.
    EXPECT_EQ(takeStyle(choirStyle(4), 3).seventhColourChance, 0.0f);
    // 7 wraps to take 3.
    EXPECT_FLOAT_EQ(takeStyle(choirStyle(4), 7).passingChance, 0.4f);
    // A negative index must wrap upwards: -3 is take 1, with its factor of 0.8, whereas the plain
    // C++ remainder of -3 by 4 would still be -3.
    EXPECT_FLOAT_EQ(takeStyle(gospel, -3).holdBonus, gospel.holdBonus * 0.8f);
}

TEST(ChordVoicer, ChordTonesAndColours)
{
    VoicingContext context = cMajorContext();
    // Without colour chances only the chord's own tones, whatever the seed.
    for (std::uint64_t seed = 1; seed < 50; ++seed)
    {
        context.seed = seed;
        const ChordToneSet tones = ChordVoicer::chordTones(context, choirStyle(4));
        ASSERT_EQ(tones.count, 3);
        EXPECT_EQ(tones.colour[0] + tones.colour[1] + tones.colour[2], 0);
    }

    // Under high colour chances most chord changes gain a seventh; B (a semitone under the lead C)
    // is refused, so a C major chord takes Bb only in a key that has it.
    ChoirStyle colourful;
    // With both chances at 1 the outcome rests on the rules for refusing a colour and no longer on
    // the draw, so exact tones can be expected.
    colourful.seventhColourChance = 1.0f;
    colourful.ninthColourChance = 1.0f;
    ChordToneSet tones = ChordVoicer::chordTones(context, colourful);
    EXPECT_EQ(tones.count, 4); // the ninth D; the major seventh B is refused under the lead C
    // Colours follow the chord's own tones, so with C, E and G at 0 to 2 the first added tone
    // stands at index 3.
    EXPECT_EQ(tones.find(2), 3);
    EXPECT_EQ(tones.role[3], kRoleNinth);
    EXPECT_EQ(tones.colour[3], 1);

    // Under the lead G neither B nor D is refused. Both are added, the seventh before the ninth,
    // which makes five tones.
    context.leadPitch = 67;
    tones = ChordVoicer::chordTones(context, colourful);
    ASSERT_EQ(tones.count, 5);
    EXPECT_EQ(tones.pitchClass[3], 11);
    EXPECT_EQ(tones.role[3], kRoleSeventh);

    // Ruling out the major seventh does not bring in the minor one by itself: Bb is added only if
    // the key contains it, as the Mixolydian scale below does.
    colourful.noMajorSeventh = true;
    tones = ChordVoicer::chordTones(context, colourful);
    EXPECT_EQ(tones.find(11), -1);
    EXPECT_EQ(tones.find(10), -1); // Bb is not in C major either

    context.key.scale = 4; // C Mixolydian has Bb
    tones = ChordVoicer::chordTones(context, colourful);
    EXPECT_GE(tones.find(10), 0);

    // An uncertain chord takes no colours even at full chances, which leaves the plain triad.
    context.uncertainChord = 1;
    EXPECT_EQ(ChordVoicer::chordTones(context, colourful).count, 3);

    // A unison style ignores the chord and offers one tone, the pitch class of the lead; 67 is G,
    // class 7.
    const ChordToneSet gang = ChordVoicer::chordTones(context, choirStyle(9));
    ASSERT_EQ(gang.count, 1);
    EXPECT_EQ(gang.pitchClass[0], 7);
}

// True when no section sings above the one listed before it; equal notes pass. A resting section
// is skipped and the last sung note is kept, so 72, rest, 74, 48 fails because the tenor is above
// the soprano.
bool ordered(const Voicing& v)
{
    int upper = -1;
    for (int i = 0; i < 4; ++i)
    {
        const int n = v.note(i);
        if (n < 0)
            continue;
        if (upper >= 0 && n > upper)
            return false;
        upper = n;
    }
    return true;
}

TEST(ChordVoicer, EnumerationUnderALeadNote)
{
    ChordVoicer voicer;
    VoicingContext context;
    context.leadPitch = 67;
    context.chord = chord(0, 0);

    // CHURCH: the sopranos carry the tune, so they sing only G; the others sing C, E or G.
    const std::int32_t n = voicer.enumerateVoicings(context, choirStyle(4));
    // The lower bound keeps the loop below from passing on a nearly empty list, and the upper one
    // shows that the buffer did not cut the list short.
    ASSERT_GT(n, 10);
    ASSERT_LT(n, ChordVoicer::kCapacity);
    for (std::int32_t i = 0; i < n; ++i)
    {
        const Voicing& v = voicer.candidates()[i].voicing;
        EXPECT_EQ(pitchClass(v.soprano), 7);
        for (int s = 1; s < 4; ++s)
        {
            EXPECT_GE(v.note(s), sectionRanges[static_cast<std::size_t>(s)].absLow);
            EXPECT_NE(chordRoleOf(context.chord, v.note(s)), -1);
        }
        EXPECT_TRUE(ordered(v));
        // The gap limits hold for the listed candidates themselves: wider spacings are left out of
        // the list, not just priced higher. Here the alto may lie up to 21 semitones below the
        // soprano and the bass up to 28 below the tenor.
        EXPECT_LE(v.soprano - v.alto, 21);
        EXPECT_LE(v.tenor - v.bass, 28);
    }
    // First the highest soprano, alto, tenor and bass.
    EXPECT_EQ(voicer.candidates()[0].voicing, voicing(79, 79, 72, 64)); // bass: E is the highest chord tone in reach

    // With nobody on the tune the soprano may sing any chord tone.
    context.melody = -1;
    const std::int32_t free = voicer.enumerateVoicings(context, choirStyle(4));
    // The lead's class is still among the soprano's choices, so freeing her adds candidates to
    // those counted before.
    EXPECT_GT(free, n);
    bool sopranoOffTune = false;
    for (std::int32_t i = 0; i < free; ++i)
        sopranoOffTune |= pitchClass(voicer.candidates()[i].voicing.soprano) != 7;
    EXPECT_TRUE(sopranoOffTune);

    // A unison style sings the lead's class everywhere.
    const std::int32_t unison = voicer.enumerateVoicings(context, choirStyle(9));
    ASSERT_GT(unison, 0);
    for (std::int32_t i = 0; i < unison; ++i)
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(pitchClass(voicer.candidates()[i].voicing.note(s)), 7);

    // CHORD TRIO lets the bass rest (and prefers it).
    context.melody = -2;
    // A rest is stored as a negative note. The loop shows that such voicings are listed, and the
    // call after it shows that one of them also wins on cost, with no previous voicing to
    // influence the choice.
    const std::int32_t trio = voicer.enumerateVoicings(context, choirStyle(13));
    bool bassRests = false;
    for (std::int32_t i = 0; i < trio; ++i)
        bassRests |= voicer.candidates()[i].voicing.bass < 0;
    EXPECT_TRUE(bassRests);
    EXPECT_LT(voicer.chooseVoicing(context, 13, nullptr).bass, 0);
}

TEST(ChordVoicer, EnumerationStopsAtTheBufferSize)
{
    ChordVoicer voicer;
    VoicingContext context;
    context.melody = -1;
    context.chord = chord(0, 14); // Cmaj9: five tones in every section
    context.leadPitch = 64;
    // Rests that cost nothing in the four sections and no charge for wide gaps, together with five
    // chord tones, give more voicings than the buffer holds.
    ChoirStyle wide;
    wide.wideSpacingCost = 0.0f;
    wide.restCost = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::int32_t n = voicer.enumerateVoicings(context, wide);
    // Exactly the capacity is expected: enumeration has to stop at the last slot and report that
    // count, neither writing on nor giving up with nothing.
    ASSERT_EQ(n, ChordVoicer::kCapacity);
    // Enumeration order: the soprano (outer loop) only ever descends, rests last.
    int previous = 127;
    for (std::int32_t i = 0; i < n; ++i)
    {
        const int s = voicer.candidates()[i].voicing.soprano;
        // A rest is ranked below any pitch so that one comparison covers both. The order matters
        // because a full buffer loses the end of the list, which is where the low sopranos and the
        // rests are.
        const int key = s < 0 ? -1000 : s;
        ASSERT_LE(key, previous);
        previous = key;
    }
}

TEST(ChordVoicer, NoiseOnlyForLaterTakesAndReproducible)
{
    ChordVoicer voicer;
    VoicingContext context;
    context.leadPitch = 67;
    context.seed = 99;
    context.segmentIndex = 3;
    const ChoirStyle& style = choirStyle(4);
    const ChordToneSet tones = ChordVoicer::chordTones(context, style);

    const std::int32_t n = voicer.enumerateVoicings(context, style);
    for (std::int32_t i = 0; i < n; ++i)
    {
        const VoicingCandidate& c = voicer.candidates()[i];
        // Take 0 has no noise, so the listed cost must equal voicingCost exactly, without a
        // tolerance.
        EXPECT_EQ(c.cost, ChordVoicer::voicingCost(c.voicing, context, style, tones));
    }

    context.takeIndex = 2;
    const ChoirStyle adjusted = takeStyle(style, 2);
    const ChordToneSet adjustedTones = ChordVoicer::chordTones(context, adjusted);
    const std::int32_t m = voicer.enumerateVoicings(context, adjusted);
    // Copied because the next enumeration writes to the same buffer; comparing through the pointer
    // would compare the second list with itself.
    std::vector<VoicingCandidate> first(voicer.candidates(), voicer.candidates() + m);
    ASSERT_EQ(voicer.enumerateVoicings(context, adjusted), m);
    double sum = 0.0;
    double squares = 0.0;
    for (std::int32_t i = 0; i < m; ++i)
    {
        const VoicingCandidate& c = voicer.candidates()[i];
        EXPECT_EQ(c.cost, first[static_cast<std::size_t>(i)].cost);
        // Both costs use the style already adjusted for take 2, so the adjustment cancels out and
        // the difference is the added noise alone.
        const double noise = c.cost - ChordVoicer::voicingCost(c.voicing, context, adjusted, adjustedTones);
        sum += noise;
        squares += noise * noise;
    }
    const double mean = sum / m;
    EXPECT_NEAR(mean, 0.0, 0.1);
    // The spread is the root of the mean square less the squared mean. About 0.3 is expected,
    // enough to change the order of voicings with close costs but small beside a cost such as 1000
    // for a rest.
    EXPECT_NEAR(std::sqrt(squares / m - mean * mean), 0.3, 0.1);
}

TEST(ChordVoicer, ChooseVoicingPicksTheCheapestAndAllocatesNothing)
{
    ChordVoicer voicer;
    VoicingContext context;
    context.leadPitch = 69;
    context.chord = chord(5, 0); // F major under A
    context.takeIndex = 1;
    context.seed = 7;
    const Voicing previous = voicing(67, 64, 60, 48);

    Voicing alone;
    Voicing moved;
    {
        // The scope holds just the two calls, because the test's own code may allocate. The
        // results are declared outside it so they can be compared afterwards.
        test::AllocationScope scope;
        alone = voicer.chooseVoicing(context, 0, nullptr);
        moved = voicer.chooseVoicing(context, 0, &previous);
        EXPECT_EQ(scope.allocations(), 0u);
    }

    // chooseVoicing adjusts the style for the take itself, so the search by hand has to do the
    // same before it enumerates, or the costs would not match.
    const ChoirStyle style = takeStyle(choirStyle(0), 1);
    const std::int32_t n = voicer.enumerateVoicings(context, style);
    float bestAlone = 1e30f;
    float bestMoved = 1e30f;
    Voicing expectAlone;
    Voicing expectMoved;
    for (std::int32_t i = 0; i < n; ++i)
    {
        const VoicingCandidate& c = voicer.candidates()[i];
        // The strict comparison keeps the earliest of equal candidates, the same rule the voicer
        // follows.
        if (c.cost < bestAlone)
        {
            bestAlone = c.cost;
            expectAlone = c.voicing;
        }
        const float withMove = c.cost + ChordVoicer::transitionCost(previous, c.voicing, context, style);
        if (withMove < bestMoved)
        {
            bestMoved = withMove;
            expectMoved = c.voicing;
        }
    }
    EXPECT_EQ(alone, expectAlone);
    EXPECT_EQ(moved, expectMoved);
    // The sopranos carry the tune here, so whichever voicing is cheapest, they sing the lead's A,
    // class 9.
    EXPECT_EQ(pitchClass(alone.soprano), 9);
    EXPECT_EQ(voicer.chooseVoicing(context, 0, &previous), moved);
}

// A broad deterministic sweep of moments: every style, triads, sevenths, ninths, a slash chord,
// sus and power chords, several lead notes, every melody setting, with and without a previous
// voicing, and the flags and takes that change the costs.
template <typename Visit>
void forEachMoment(Visit&& visit)
{
    struct ChordSpec
    {
        int root, type, bass;
    };
    const ChordSpec chords[] = {{0, 0, -1}, {9, 1, -1}, {7, 8, -1}, {2, 7, -1},  {5, 6, -1}, {2, 15, -1},
                                {0, 16, -1}, {7, 5, -1}, {11, 2, -1}, {0, 0, 4}, {4, 17, -1}, {0, 11, -1}};
    const int leads[] = {60, 64, 67, 69, 72, 74, 76, 71, 62};
    const Voicing previous[] = {voicing(72, 67, 60, 48), voicing(76, 71, 62, 43), voicing(67, 64, 55, 48),
                                voicing(-1, 64, 55, 48), voicing(74, 65, 59, 55), voicing(79, 72, 60, -1)};
    // Counts moments across all loops and picks the remaining settings by remainders with
    // different periods. Flags, leads and takes then vary against each other without a loop for
    // each, and a run always gives the same sequence.
    std::uint32_t k = 0;
    for (int style = 0; style < 14; ++style)
        for (const ChordSpec& spec : chords)
            for (int melody = -2; melody <= 3; ++melody)
                for (int withPrevious = 0; withPrevious < 2; ++withPrevious, ++k)
                {
                    VoicingContext c;
                    c.key.root = (k % 11 == 3) ? 7 : 0;
                    c.key.scale = static_cast<std::uint8_t>(k % 7 == 2 ? 1 : 0);
                    c.chord = chord(spec.root, spec.type, spec.bass);
                    // Normally a major chord a fifth above the current root, which then resolves
                    // down to it; now and then G7, so that a seventh is also there to resolve.
                    c.previousChord = chords[(k + 2) % 12].type == 8 ? chord(7, 8) : chord((spec.root + 7) % 12, 0);
                    c.hasPrevious = static_cast<std::uint8_t>(withPrevious);
                    c.chordChanged = static_cast<std::uint8_t>(k % 6 != 1);
                    c.leadPitch = leads[k % 9];
                    // -1 stands for no earlier lead note, which also happens on some moments that
                    // do have a previous voicing.
                    c.previousLeadPitch = withPrevious && k % 4 != 0 ? leads[(k + 4) % 9] : -1;
                    c.phraseEnd = static_cast<std::uint8_t>(k % 5 == 2);
                    c.afterGap = static_cast<std::uint8_t>(k % 7 == 4);
                    c.uncertainChord = static_cast<std::uint8_t>(k % 13 == 6);
                    c.chordChangeCount = static_cast<std::int32_t>(k % 17);
                    c.takeIndex = static_cast<std::int32_t>(k % 4);
                    c.seed = 1 + k % 5;
                    c.segmentIndex = static_cast<std::int32_t>(k % 23);
                    c.melody = melody;
                    visit(static_cast<std::uint8_t>(style), c, withPrevious ? &previous[k % 6] : nullptr);
                }
}

// The plain search: every candidate's own cost plus its move, the earliest of the least; without
// candidates the fallback of chooseVoicing.
Voicing plainChoice(ChordVoicer& voicer, const VoicingContext& context, std::uint8_t style, const Voicing* previous)
{
    const ChoirStyle s = takeStyle(choirStyle(style), context.takeIndex);
    const std::int32_t n = voicer.enumerateVoicings(context, s);
    // With no candidates the previous voicing is held. Without one there is nothing to search, so
    // the answer comes from a new voicer, which cannot be influenced by earlier calls.
    if (n == 0)
        return previous != nullptr ? *previous : ChordVoicer().chooseVoicing(context, style, nullptr);
    Voicing best;
    float bestCost = 0.0f;
    for (std::int32_t i = 0; i < n; ++i)
    {
        const VoicingCandidate& c = voicer.candidates()[i];
        float cost = c.cost;
        if (previous != nullptr)
            cost += ChordVoicer::transitionCost(*previous, c.voicing, context, s);
        // The first candidate is taken whatever its cost, since costs can be negative or in the
        // thousands and no starting value would suit both. After that only a strictly lower cost
        // replaces it, so ties go to the earliest.
        if (i == 0 || cost < bestCost)
        {
            best = c.voicing;
            bestCost = cost;
        }
    }
    return best;
}

// The choices over the sweep, one hash per style, as this voicer has always made them: a faster
// search must choose the very same voicings, ties included.
TEST(ChordVoicer, ChooseVoicingKeepsItsChoicesOverABroadSweep)
{
    // Indexed by style number. A deliberate change to costs, styles, enumeration order or noise
    // alters these values, and the failure message prints the new hash in hex.
    const std::uint64_t expected[14] = {
        0x4f8d55d0d7f696b8ull, 0x0f23cfa61ceac4ddull, 0xf023cadaaefda458ull,
        0x34365d5ab812c78bull, 0xab46742790ec8d49ull, 0x0cfb9671c4942f4aull,
        0x63c49738acd8e69bull, 0x2b5b9099ea3abb97ull, 0xbec080950461dc82ull,
        0x71622dfec8b022adull, 0xc020ab75221c2884ull, 0x2917cda296255cdbull,
        0x3073617a5785d271ull, 0x7c6eab3bebba0ff7ull,
    };
    std::uint64_t hashes[14] = {};
    for (std::uint64_t& h : hashes)
        h = 1;
    ChordVoicer voicer;
    ChordVoicer reference;
    forEachMoment([&](std::uint8_t style, const VoicingContext& context, const Voicing* previous) {
        const Voicing chosen = voicer.chooseVoicing(context, style, previous);
        hashes[style] = hashCombine(hashes[style], chosen.packed());
        // The comparison finds a search that differs from the plain one, while the hashes find a
        // change that moves both alike. A failed ASSERT inside the lambda leaves just that call,
        // so the sweep goes on to the next moment.
        ASSERT_EQ(chosen.packed(), plainChoice(reference, context, style, previous).packed())
            << "style " << int(style) << " lead " << context.leadPitch << " melody " << context.melody;
    });
    for (int style = 0; style < 14; ++style)
        EXPECT_EQ(hashes[style], expected[style]) << "style " << style << ": 0x" << std::hex << hashes[style];
}

// DARK lets the sopranos rest, and its third take spaces wide enough that a ninth chord with
// nobody on the tune has more voicings than the buffer holds: only the first 8192 take part,
// even where a later one would be cheaper.
TEST(ChordVoicer, ChooseVoicingKeepsToTheFirstCandidatesOfAFullBuffer)
{
    ChordVoicer voicer;
    ChordVoicer reference;
    const Voicing previous = voicing(72, 67, 60, 48);
    std::int32_t full = 0;
    // Twelve leads and three chord types make 36 contexts, each chosen once alone and once after a
    // previous voicing.
    for (int lead = 60; lead < 72; ++lead)
        for (int type : {14, 15, 16})
        {
            VoicingContext context;
            context.chord = chord(2, type);
            context.leadPitch = lead;
            context.melody = -1;
            context.takeIndex = 2;
            context.hasPrevious = 1;
            context.chordChangeCount = 3; // the sopranos are not wanted: their rests, listed last, win
            Voicing alone;
            Voicing moved;
            {
                // A full buffer must not grow either: even when more voicings exist than fit, the
                // two choices allocate nothing.
                test::AllocationScope scope;
                alone = voicer.chooseVoicing(context, 6, nullptr);
                moved = voicer.chooseVoicing(context, 6, &previous);
                EXPECT_EQ(scope.allocations(), 0u);
            }
            EXPECT_EQ(alone, plainChoice(reference, context, 6, nullptr)) << lead << " " << type;
            // Has to follow a plainChoice call, because count() reports the reference voicer's
            // latest enumeration.
            full += reference.count() == ChordVoicer::kCapacity ? 1 : 0;
            EXPECT_EQ(moved, plainChoice(reference, context, 6, &previous)) << lead << " " << type;
        }
    // Shows that at least one context really filled the buffer; otherwise the comparisons above
    // would say nothing about the cut-off.
    EXPECT_GT(full, 0);
}

} // namespace
} // namespace torvalune
