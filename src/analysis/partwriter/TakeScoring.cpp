/*
 * Rates a finished take by counting first and judging later. Each segment passes through three
 * tallies, for sung notes, section order and doubling, and each pair of neighbours without a gap
 * through a transition tally. All of them add to one ScoreTally, which rateTerms and
 * styleCharacterOf then turn into shares and averages. The weighted total comes last because it
 * reads every one of those terms.
 */
#include "analysis/partwriter/TakeScoring.h"

#include "analysis/partwriter/ChordVoicer.h"
#include "settings/dsp/Numbers.h"
#include "settings/styles/ChoirStyle.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_set>

namespace torvalune {

namespace {

float ratio(float numerator, float denominator) noexcept
{
    // Zero when nothing was counted, so a take without any moves is not penalised for leaps or
    // parallels.
    return denominator > 0.0f ? numerator / denominator : 0.0f;
}

// What scoreTake counts over a take's segments and transitions before it rates them. The
// score's problem counters (out-of-range notes, crossings, leaps, parallels) count up in it too.
struct ScoreTally
{
    // Returned as the final result once the terms are filled in, so the counters in it are also
    // visible to the caller.
    TakeScore score;
    std::unordered_set<std::uint32_t> varietyKeys;
    // Six flags cover roles -1 to 4; a higher role would index past the end.
    std::array<bool, 6> bassRoles{}; // role + 1, so "no role" (-1) is a role of its own
    double fitSum = 0.0;
    double comfortSum = 0.0;
    // Counts out-of-range notes too, as it divides both the fit and the comfort sums.
    std::int32_t noteCount = 0;
    std::int32_t colouredSegments = 0;
    std::int32_t muddySegments = 0;
    std::int32_t clashingSegments = 0;
    std::int32_t wideGaps = 0;
    std::int32_t badlyDoubled = 0;
    std::int32_t unisonSegments = 0;
    std::int32_t closeSegments = 0;
    std::int32_t rootBassSegments = 0;
    double sopranoSum = 0.0;
    std::int32_t sopranoCount = 0;
    double tenorSum = 0.0;
    std::int32_t tenorCount = 0;
    double spanSum = 0.0;
    std::int32_t spanCount = 0;

    // Over the moves into segments that do not follow a gap.
    std::int32_t transitions = 0;
    // Counted per section, while transitions counts pairs of segments: one transition can add
    // several motions.
    std::int32_t motions = 0;
    double motionSum = 0.0;
    std::int32_t heldMotions = 0;
    std::int32_t commonTones = 0;
    std::int32_t movingTransitions = 0;
    std::int32_t blockTransitions = 0;
};

// Chord fit and range comfort of every sung note of the segment, divisi notes included.
void tallySungNotes(const ArrangedTake& take, const TakeSegment& seg, ScoreTally& tally) noexcept
{
    const Chord& chord = seg.chord;
    bool coloured = false;
    for (std::int32_t k = 0; k < kSectionCount; ++k)
    {
        const auto sk = static_cast<std::size_t>(k);
        const SectionRange& r = sectionRanges[sk];
        const std::int32_t used = std::min<std::int32_t>(seg.partNotes.count[sk], PartNotes::kMaxNotes);
        for (std::int32_t j = 0; j < used; ++j)
        {
            const std::int32_t note = seg.partNotes.notes[sk][static_cast<std::size_t>(j)];
            const std::int32_t role = chordRoleOf(chord, note);
            const bool inKey = isInScale(take.key, note);
            const std::int32_t aboveRoot = pitchClass(note - chord.root);
            double fit = 0.0;
            // The first matching case decides. A chord tone or the lead's pitch class in any
            // octave fits fully, an in-key seventh or ninth above the root gets 0.85, another
            // in-key note 0.9 in a passing segment, and the rest 0. A ninth in a passing segment
            // therefore still gets 0.85.
            if (role != -1 || pitchClass(note) == pitchClass(seg.leadPitch))
            {
                fit = 1.0;
            }
            else if (inKey && (aboveRoot == 10 || aboveRoot == 11 || aboveRoot == 2))
            {
                fit = 0.85;
                coloured = true;
            }
            else if (seg.passing && inKey)
            {
                fit = 0.9;
            }
            // A seventh belonging to the chord took the first case above, so its colour has to be
            // noted separately.
            if (role == kRoleSeventh)
                coloured = true;
            tally.fitSum += fit;
            ++tally.noteCount;

            // Adds no comfort but has already been counted, so it lowers the average. Its fit
            // still stands.
            if (note < r.absLow || note > r.absHigh)
            {
                ++tally.score.outOfRangeNotes;
                continue;
            }
            // p is 0 in the ideal band and 1 at the comfort limit. Comfort falls from 1 to 0.5
            // over that stretch and stays at 0.5 up to the absolute limit.
            double p = 0.0;
            if (note < r.idealLow)
                p = static_cast<double>(r.idealLow - note) / std::max(1, r.idealLow - r.comfortLow);
            else if (note > r.idealHigh)
                p = static_cast<double>(note - r.idealHigh) / std::max(1, r.comfortHigh - r.idealHigh);
            tally.comfortSum += 1.0 - 0.5 * std::min(p, 1.0);
        }
    }
    if (coloured)
        ++tally.colouredSegments;
}

// The voicing's sections from the top down: crossings, wide and muddy gaps, clashes between
// neighbours or with the lead (m carries the tune), and the soprano's and tenor's registers.
void tallySectionOrder(const TakeSegment& seg, const VoicingNotes& v, std::int32_t m, std::int32_t wideLimit,
                       ScoreTally& tally) noexcept
{
    // Muddiness and clashes count once per segment however many pairs show them, while crossings
    // and wide gaps count per pair.
    bool muddy = false;
    bool clash = false;
    std::int32_t upper = -1;
    for (std::int32_t k = 0; k < kSectionCount; ++k)
    {
        const std::int32_t note = v[static_cast<std::size_t>(k)];
        // upper keeps the last sounding note, so with a silent alto the tenor is compared with the
        // soprano.
        if (note < 0)
            continue;
        if (k == 0)
        {
            tally.sopranoSum += note;
            ++tally.sopranoCount;
        }
        else if (upper >= 0)
        {
            // Equal notes are no crossing. A crossing makes gap negative, which rules out the
            // wide, muddy and semitone tests for that pair.
            if (upper < note)
                ++tally.score.crossings;
            const std::int32_t gap = upper - note;
            // The gap above the bass is exempt, so a low bass may lie far below the tenor.
            if (k < 3 && gap > wideLimit)
                ++tally.wideGaps;
            // The lower the note, the wider the gap that still counts: 45 under 49 is muddy and 45
            // under 51 is not, but 40 under 46 is.
            if ((note < 48 && gap >= 1 && gap <= 4) || (note < 41 && gap >= 1 && gap <= 6))
                muddy = true;
            if (gap == 1)
                clash = true;
        }
        if (k == 2)
        {
            tally.tenorSum += note;
            ++tally.tenorCount;
        }
        if (k != m)
        {
            // Works across octaves: against a lead of 60, both 73 (class 1) and 59 (class 11) lie
            // a semitone away.
            const std::int32_t d = pitchClass(note - seg.leadPitch);
            if (d == 1 || d == 11)
                clash = true;
        }
        upper = note;
    }
    if (muddy)
        ++tally.muddySegments;
    if (clash)
        ++tally.clashingSegments;
}

// The voicing's pitch classes and outer notes: doubling, unison, close position, span and the
// bass's chord role.
void tallyDoubling(const TakeSegment& seg, const VoicingNotes& v, const ChoirStyle& style, ScoreTally& tally) noexcept
{
    const Chord& chord = seg.chord;
    std::array<std::int32_t, 12> perClass{};
    std::int32_t thirds = 0;
    std::int32_t sounding = 0;
    std::int32_t firstClass = -1;
    bool oneClass = true;
    std::int32_t lowest = -1;
    for (const std::int32_t note : v)
    {
        if (note < 0)
            continue;
        ++sounding;
        // Ends as the note of the last sounding section in voicing order, which is the bass when
        // it sings, whatever the pitches are.
        lowest = note;
        const std::int32_t pc = pitchClass(note);
        ++perClass[static_cast<std::size_t>(pc)];
        if (chordRoleOf(chord, note) == kRoleThird)
            ++thirds;
        if (firstClass < 0)
            firstClass = pc;
        else if (pc != firstClass)
            oneClass = false;
    }
    // Two thirds or three notes of one pitch class count as poor doubling, except in unison
    // styles, where doubling is the point. A segment with both faults counts once.
    const bool tripled = *std::max_element(perClass.begin(), perClass.end()) >= 3;
    if (!style.unison && (thirds >= 2 || tripled))
        ++tally.badlyDoubled;
    // Octaves count as unison here: 48, 60, 60 and 72 share one pitch class.
    if (oneClass)
        ++tally.unisonSegments;
    // Close position means soprano and tenor within an octave, with the bass left out.
    if (v[0] >= 0 && v[2] >= 0 && v[0] - v[2] <= 12)
        ++tally.closeSegments;
    if (v[0] >= 0 && v[3] >= 0)
    {
        tally.spanSum += v[0] - v[3];
        ++tally.spanCount;
    }
    if (sounding > 0)
    {
        const std::int32_t role = chordRoleOf(chord, lowest);
        // The shift by one turns role -1 into index 0.
        tally.bassRoles[static_cast<std::size_t>(role + 1)] = true;
        if (role == kRoleRoot)
            ++tally.rootBassSegments;
    }
}

// The move from one segment's voicing into the next one's (which does not follow a gap): motion,
// leaps and common tones of the sections other than m, block motion and parallel unisons,
// octaves and fifths.
void tallyTransition(const TakeSegment& seg, const TakeSegment& next, std::int32_t m, ScoreTally& tally) noexcept
{
    ++tally.transitions;
    const VoicingNotes a = notesOf(seg.voicing);
    const VoicingNotes b = notesOf(next.voicing);
    std::array<bool, kSectionCount> both{};
    std::array<std::int32_t, kSectionCount> motion{};
    std::int32_t moving = 0;
    std::int32_t firstMotion = 0;
    bool sameInterval = true;
    for (std::int32_t k = 0; k < kSectionCount; ++k)
    {
        const auto sk = static_cast<std::size_t>(k);
        // A section must sound in both segments; an entry or an exit is not a motion.
        if (a[sk] < 0 || b[sk] < 0)
            continue;
        both[sk] = true;
        motion[sk] = b[sk] - a[sk];
        // The melody section is left out of motion, leaps and common tones, but still takes part
        // in the block and parallel checks below.
        if (k != m)
        {
            ++tally.motions;
            tally.motionSum += std::abs(motion[sk]);
            // A bass octave is allowed, while the other sections leap beyond a fifth: a move of 8
            // semitones counts for the tenor but not for the bass.
            if (std::abs(motion[sk]) > (k == 3 ? 12 : 7))
                ++tally.score.leaps;
            // Staying on a note is expected only while the chord stays, so moves into a new chord
            // do not enter the share.
            if (!next.chordChanged)
            {
                ++tally.heldMotions;
                if (motion[sk] == 0)
                    ++tally.commonTones;
            }
        }
        if (motion[sk] != 0)
        {
            // The sign matters: moves of +2, +2, +2 are block motion, +2, +2, -2 are not.
            if (moving == 0)
                firstMotion = motion[sk];
            else if (motion[sk] != firstMotion)
                sameInterval = false;
            ++moving;
        }
    }
    if (moving >= 1)
        ++tally.movingTransitions;
    if (moving >= 3 && sameInterval)
        ++tally.blockTransitions;
    for (std::int32_t u = 0; u < kSectionCount; ++u)
    {
        const auto su = static_cast<std::size_t>(u);
        if (!both[su] || motion[su] == 0)
            continue;
        for (std::int32_t l = u + 1; l < kSectionCount; ++l)
        {
            const auto sl = static_cast<std::size_t>(l);
            // Held notes and contrary motion cannot form parallels, so both sections must move in
            // the same direction.
            if (!both[sl] || motion[sl] == 0 || (motion[su] > 0) != (motion[sl] > 0))
                continue;
            // Reducing to pitch classes catches compound intervals: 67 over 48 moving to 69 over
            // 50 is 19 semitones twice, class 7, a parallel fifth. Every pair of sections counts
            // separately.
            const std::int32_t before = pitchClass(a[su] - a[sl]);
            const std::int32_t after = pitchClass(b[su] - b[sl]);
            if (before == after && (before == 0 || before == 7))
                ++tally.score.parallels;
        }
    }
}

// The share of coloured segments, doubled and capped at 1; variety and the style character both
// rate it.
float colourOf(const ScoreTally& tally, float n) noexcept
{
    // Half the segments being coloured already gives 1. n is above zero because scoreTake returns
    // early for an empty take.
    return std::min(2.0f * static_cast<float>(tally.colouredSegments) / n, 1.0f);
}

// Every term but the style character and the total, over n segments.
void rateTerms(const ChoirStyle& style, float n, ScoreTally& tally) noexcept
{
    TakeScore& score = tally.score;
    const auto transitionsF = static_cast<float>(tally.transitions);
    score.chordFit = tally.noteCount > 0 ? static_cast<float>(tally.fitSum / tally.noteCount) : 0.0f;
    score.averageMotion = tally.motions > 0 ? static_cast<float>(tally.motionSum / tally.motions) : 0.0f;
    // An average motion up to 1 semitone is free and 6 gives zero; leaps in a quarter of the
    // motions give zero too. An average of 2 with 1 leap in 20 motions gives 0.8 x 0.8 = 0.64.
    score.smoothness = clamp01(1.0f - std::max(score.averageMotion - 1.0f, 0.0f) / 5.0f)
        * clamp01(1.0f - 4.0f * ratio(static_cast<float>(score.leaps), static_cast<float>(tally.motions)));
    // A single out-of-range note cuts the whole term to a quarter, on top of its effect on the
    // average.
    score.rangeComfort = (tally.noteCount > 0 ? static_cast<float>(tally.comfortSum / tally.noteCount) : 0.0f)
        * (score.outOfRangeNotes > 0 ? 0.25f : 1.0f);
    // Clamped because one segment can hold several crossings. Muddy segments count at most once
    // each, so clarity needs no clamp.
    score.noCrossing = clamp01(1.0f - static_cast<float>(score.crossings) / n);
    score.clarity = 1.0f - static_cast<float>(tally.muddySegments) / n;
    score.spacing = clamp01(1.0f - static_cast<float>(tally.wideGaps) / n);
    score.doubling = 1.0f - static_cast<float>(tally.badlyDoubled) / n;
    score.blockMotionRatio
        = ratio(static_cast<float>(tally.blockTransitions), static_cast<float>(tally.movingTransitions));
    // Unison styles move together by nature and get full marks. Elsewhere block motion weighs
    // fully and parallels per transition by half.
    score.independence = style.unison
        ? 1.0f
        : clamp01(1.0f - score.blockMotionRatio - 0.5f * ratio(static_cast<float>(score.parallels), transitionsF));

    std::int32_t distinctBassRoles = 0;
    for (const bool seen : tally.bassRoles)
        distinctBassRoles += seen ? 1 : 0;
    const float colour = colourOf(tally, n);
    // Distinct keys earn full marks at 60% of the segment count. Ten segments with 3 keys, colour
    // 0.5 and two bass roles give 0.2 + 0.4 + 0.1 + 0.05 = 0.75.
    score.variety = clamp01(0.4f * std::min(static_cast<float>(tally.varietyKeys.size()) / std::max(0.6f * n, 1.0f), 1.0f)
                            + 0.4f + 0.2f * colour
                            + 0.05f * static_cast<float>(std::max(distinctBassRoles - 1, 0)));

    // Without a move under a held chord there was nothing to keep, so the term is full rather than
    // zero.
    score.commonTones = tally.heldMotions > 0
        ? static_cast<float>(tally.commonTones) / static_cast<float>(tally.heldMotions)
        : 1.0f;
    score.leadClash = 1.0f - static_cast<float>(tally.clashingSegments) / n;
}

// How well the take shows what its style is known for (styles above 13 rate as 13).
float styleCharacterOf(std::uint8_t style, const ScoreTally& tally, float n) noexcept
{
    const float colour = colourOf(tally, n);
    const float close = static_cast<float>(tally.closeSegments) / n;
    const auto transitionsF = static_cast<float>(tally.transitions);
    switch (std::min<std::uint8_t>(style, 13))
    {
    case 0: return 0.5f * colour + 0.5f * close;
    case 1:
    case 7:
        // The average distance from bass to soprano scores 0 at 20 semitones and 1 at 34; 27 gives
        // 0.5.
        return tally.spanCount > 0 ? clamp01((static_cast<float>(tally.spanSum / tally.spanCount) - 20.0f) / 14.0f)
                                   : 0.0f;
    case 2: return 0.6f * close + 0.4f * colour;
    case 3: return close;
    case 4:
    case 8:
        // Root basses in every segment lift the first factor from 0.6 to 1, and one parallel per
        // five transitions brings the product to zero.
        return (0.6f + 0.4f * static_cast<float>(tally.rootBassSegments) / n)
            * clamp01(1.0f - 5.0f * ratio(static_cast<float>(tally.score.parallels), transitionsF));
    case 5:
    {
        // An average of 66 scores 0 and 74 scores 1; the fallback for a silent soprano scores 0.5.
        const float soprano = tally.sopranoCount > 0 ? static_cast<float>(tally.sopranoSum / tally.sopranoCount) : 70.0f;
        return clamp01((soprano - 66.0f) * 0.125f);
    }
    case 6:
    {
        // Lower is better here: 52 scores 1 and 60 scores 0, while the fallback of 57 scores
        // 0.375.
        const float tenor = tally.tenorCount > 0 ? static_cast<float>(tally.tenorSum / tally.tenorCount) : 57.0f;
        return clamp01((56.0f - tenor) * 0.125f + 0.5f);
    }
    case 9: return static_cast<float>(tally.unisonSegments) / n;
    // A middle value for the styles without a test of their own, 10 to 13 and those capped to 13.
    default: return 0.5f;
    }
}

// The fixed weights of the twelve terms, added in this order.
float weightedTotal(const TakeScore& score) noexcept
{
    // The weights add up to 1, so the total stays within 0 to 1 apart from rounding. A change to
    // one weight needs a matching change elsewhere to keep that scale.
    float total = 0.0f;
    total += 0.14f * score.chordFit;
    total += 0.12f * score.smoothness;
    total += 0.12f * score.rangeComfort;
    total += 0.08f * score.noCrossing;
    total += 0.07f * score.clarity;
    total += 0.07f * score.spacing;
    total += 0.05f * score.doubling;
    total += 0.10f * score.independence;
    total += 0.05f * score.variety;
    total += 0.08f * score.styleCharacter;
    total += 0.06f * score.commonTones;
    total += 0.06f * score.leadClash;
    return total;
}

} // namespace

// The set of variety keys may allocate memory, so unlike its helpers this function is not
// noexcept.
TakeScore scoreTake(const ArrangedTake& take)
{
    if (take.segments.empty())
        return TakeScore{};

    const ChoirStyle& style = choirStyle(take.style);
    const std::int32_t m = style.melodySection;
    // Styles that put little cost on wide spacing are allowed two octaves between neighbours
    // before a gap counts as wide.
    const std::int32_t wideLimit = style.wideSpacingCost < 0.25f ? 24 : 14;
    const auto n = static_cast<float>(take.segments.size());

    ScoreTally tally;
    for (const TakeSegment& seg : take.segments)
    {
        const VoicingNotes v = notesOf(seg.voicing);
        // The root goes into the top four bits, so the same voicing over another root counts as a
        // different key.
        tally.varietyKeys.insert(seg.voicing.packed() ^ (static_cast<std::uint32_t>(seg.chord.root) << 28));
        tallySungNotes(take, seg, tally);
        tallySectionOrder(seg, v, m, wideLimit, tally);
        tallyDoubling(seg, v, style, tally);
    }
    // Written as i + 1 < size so that the unsigned size is never reduced. A segment after a gap
    // starts afresh, and the jump across the silence is not judged.
    for (std::size_t i = 0; i + 1 < take.segments.size(); ++i)
    {
        if (!take.segments[i + 1].afterGap)
            tallyTransition(take.segments[i], take.segments[i + 1], m, tally);
    }

    rateTerms(style, n, tally);
    // Reads the parallels counted above, so it must come after the transition loop.
    tally.score.styleCharacter = styleCharacterOf(take.style, tally, n);
    tally.score.total = weightedTotal(tally.score);
    return tally.score;
}

} // namespace torvalune
