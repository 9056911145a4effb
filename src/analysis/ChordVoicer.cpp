/*
 * Picks the pitches that four choir sections sing on a chord by listing the possible voicings and
 * taking the cheapest. chooseVoicing adapts the style to the take, enumerateVoicings fills the
 * candidate buffer with combinations scored by voicingCost, and transitionCost adds the price of
 * moving there from the previous voicing. Costs are relative: bonuses subtract, so a total may be
 * negative. Sections are indexed from the top, soprano 0 to bass 3, and a pitch of -1 is a rest.
 * The buffer and its count belong to the voicer, and each enumeration overwrites them.
 */
#include "analysis/ChordVoicer.h"

#include "settings/HashCombine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace torvalune {

namespace {

constexpr float kSqrt3 = 1.7320508f;

using Notes = std::array<std::int32_t, kSectionCount>;

Notes notesOf(const Voicing& v) noexcept
{
    return {v.soprano, v.alto, v.tenor, v.bass};
}

constexpr std::int32_t sign(std::int32_t x) noexcept
{
    return (x > 0) - (x < 0);
}

// How far a pitch lies outside the section's ideal range, in units of the comfort margin.
float rangeExcess(const SectionRange& r, std::int32_t x) noexcept
{
    // With an ideal low of 60 and a comfort low of 57, pitch 54 gives 6 / 3 = 2, and a value above
    // 1 lies beyond the comfort limit. The lower bound of 1 on the divisor covers a margin of
    // zero.
    if (x < r.idealLow)
        return static_cast<float>(r.idealLow - x) / static_cast<float>(std::max(1, r.idealLow - r.comfortLow));
    if (x > r.idealHigh)
        return static_cast<float>(x - r.idealHigh) / static_cast<float>(std::max(1, r.comfortHigh - r.idealHigh));
    return 0.0f;
}

// The nearest sounding section above section i, -1 when none.
std::int32_t upperSounding(const Notes& v, std::int32_t i) noexcept
{
    // Resting sections are skipped, so a tenor under a resting alto is measured against the
    // soprano.
    for (std::int32_t j = i - 1; j >= 0; --j)
    {
        if (v[static_cast<std::size_t>(j)] >= 0)
            return j;
    }
    return -1;
}

// The highest pitch of class pitchClass at or below limit.
constexpr std::int32_t highestAtOrBelow(std::int32_t pc, std::int32_t limit) noexcept
{
    // Subtracts the distance down to the class: for class 0 and limit 70 the remainder is 10,
    // which gives 60.
    return limit - pitchClass(limit - pc);
}

} // namespace

// The first entry for a pitch class wins, and a full set ignores further tones. Chord tones
// therefore have to be added before colour tones.
void ChordToneSet::add(std::int32_t pc, std::int32_t toneRole, std::uint8_t isColour) noexcept
{
    // The full qualification is needed because the member array pitchClass hides the function of
    // that name here.
    pc = ::torvalune::pitchClass(pc);
    if (count >= kCapacity || find(pc) >= 0)
        return;
    const auto i = static_cast<std::size_t>(count);
    pitchClass[i] = pc;
    role[i] = toneRole;
    colour[i] = isColour;
    ++count;
}

std::int32_t ChordToneSet::find(std::int32_t pitch) const noexcept
{
    const std::int32_t pc = ::torvalune::pitchClass(pitch);
    for (std::int32_t i = 0; i < count; ++i)
    {
        if (pitchClass[static_cast<std::size_t>(i)] == pc)
            return i;
    }
    return -1;
}

ChoirStyle takeStyle(const ChoirStyle& style, std::int32_t takeIndex) noexcept
{
    ChoirStyle s = style;
    // The double remainder also maps negative indexes into 0..3: -1 becomes 3. Take 0 and its
    // multiples of four use the style unchanged.
    switch (((takeIndex % 4) + 4) % 4)
    {
    case 1:
        // Inversions become cheaper and held notes less attractive, which gives the bass more
        // freedom.
        s.bassInversionCost *= 0.45f;
        s.holdBonus *= 0.8f;
        break;
    case 2:
        // Favours a wider, higher layout: the target span grows by 5 semitones and the soprano's
        // centre rises by 2.
        s.targetSpan += 5.0f;
        s.centreOffset[0] += 2.0f;
        s.wideSpacingCost *= 0.6f;
        s.closePositionBonus *= 0.5f;
        break;
    case 3:
        // Favours movement in the inner sections and more colour tones.
        s.holdBonus *= 0.5f;
        s.innerStepBonus += 0.4f;
        s.passingChance = std::min(s.passingChance + 0.25f, 0.8f);
        // A chance of zero stays zero, so a style that excludes sevenths or ninths keeps excluding
        // them in this take.
        if (s.seventhColourChance > 0.0f)
            s.seventhColourChance = std::min(s.seventhColourChance + 0.2f, 1.0f);
        if (s.ninthColourChance > 0.0f)
            s.ninthColourChance = std::min(s.ninthColourChance + 0.15f, 1.0f);
        break;
    default:
        break;
    }
    return s;
}

// A tone with role -1 is in the set but is not offered to the sections. In unison the chord does
// not matter and only the lead's pitch class counts.
bool isVoicingTone(std::int32_t pitch, const VoicingContext& context, const ChoirStyle& style,
                   const ChordToneSet& tones) noexcept
{
    if (style.unison)
        return pitchClass(pitch) == pitchClass(context.leadPitch);
    const std::int32_t i = tones.find(pitch);
    return i >= 0 && tones.role[static_cast<std::size_t>(i)] != -1;
}

// The buffer gets its full size here, since enumerateVoicings writes to it by index and does not
// grow it.
ChordVoicer::ChordVoicer() : candidates_(static_cast<std::size_t>(kCapacity)) {}

ChordToneSet ChordVoicer::chordTones(const VoicingContext& context, const ChoirStyle& style) noexcept
{
    ChordToneSet set;
    const std::int32_t leadClass = pitchClass(context.leadPitch);
    if (style.unison)
    {
        set.add(leadClass, kRoleRoot, 0);
        return set;
    }
    const Chord& chord = context.chord;
    const std::int32_t toneCount = chordToneCount(chord);
    // The chord's own tones go in first, so a colour tone of the same class is dropped by add and
    // does not replace them.
    for (std::int32_t n = 0; n < toneCount; ++n)
        set.add(chordTone(chord, n), chordToneRole(chord, n), 0);
    // Colours are not put on a chord that is itself in doubt.
    if (context.uncertainChord)
        return set;

    // The hash depends on the seed and the chord count but not on the take or segment, so a colour
    // stays put while the same chord lasts. The two masks below give sevenths and ninths separate
    // draws.
    const std::uint64_t h = hashCombine(context.seed, hashInput(context.chordChangeCount));
    const auto refused = [leadClass](std::int32_t pc) {
        // Refuses a colour one semitone from the lead in either direction, in any octave: with
        // lead class 0 these are classes 1 and 11.
        const std::int32_t above = pitchClass(pc - leadClass);
        return above == 1 || above == 11;
    };
    const std::int32_t root = chord.root;

    if ((chord.type == 0 || chord.type == 1 || chord.type == 2)
        && style.seventhColourChance > hashUnit(h ^ 0x7777u))
    {
        // An interval of 0 means no seventh fits. On root 7 in C major, root + 11 is class 6 and
        // outside the scale, so the test moves on to root + 10, class 5, which is inside.
        std::int32_t interval = 0;
        if (chord.type == 0 && isInScale(context.key, root + 11) && !style.noMajorSeventh)
            interval = 11;
        else if (isInScale(context.key, root + 10))
            interval = 10;
        if (interval != 0 && !refused(root + interval))
            set.add(root + interval, kRoleSeventh, 1);
    }
    if (chord.type != 4 && chord.type != 5 && chord.type != 17
        && style.ninthColourChance > hashUnit(h ^ 0x9999u))
    {
        if (isInScale(context.key, root + 2) && !refused(root + 2))
            set.add(root + 2, kRoleNinth, 1);
    }
    return set;
}

// Builds a list of admissible pitches per section, then combines the lists from soprano down and
// drops crossed or too widely spaced voicings early. Returns how many candidates are valid;
// entries beyond that count are left from earlier calls.
std::int32_t ChordVoicer::enumerateVoicings(const VoicingContext& context, const ChoirStyle& style) noexcept
{
    count_ = 0;
    const ChordToneSet tones = chordTones(context, style);
    const std::int32_t m = melodySectionOf(context, style);
    const std::int32_t leadClass = pitchClass(context.leadPitch);

    // The extra slot holds the rest that may follow a full list of pitches.
    std::array<std::array<std::int32_t, kPitchesPerSection + 1>, kSectionCount> lists{};
    std::array<std::int32_t, kSectionCount> sizes{};
    for (std::int32_t j = 0; j < kSectionCount; ++j)
    {
        const auto sj = static_cast<std::size_t>(j);
        const SectionRange& r = sectionRanges[sj];
        // Runs from high to low, so when a section has more admissible pitches than fit, the
        // lowest are left out.
        for (std::int32_t p = r.absHigh; p >= r.absLow && sizes[sj] < kPitchesPerSection; --p)
        {
            // The melody section gets the lead's pitch class in any octave, even when that class
            // is not a tone of the chord.
            const bool admissible = (j == m || style.unison) ? pitchClass(p) == leadClass
                                                             : isVoicingTone(p, context, style, tones);
            if (admissible)
                lists[sj][static_cast<std::size_t>(sizes[sj]++)] = p;
        }
        // A rest cost of 100 or more forbids the rest altogether, and the melody section may not
        // rest at any cost.
        if (style.restCost[sj] < 100.0f && j != m)
            lists[sj][static_cast<std::size_t>(sizes[sj]++)] = -1;
    }

    // Styles that barely charge for wide spacing also get a larger hard limit between neighbouring
    // upper sections.
    const std::int32_t maxGap = style.wideSpacingCost < 0.25f ? 26 : 21;
    const bool noisy = context.takeIndex > 0;
    // Later takes get noise seeded by take and segment, so they differ from take 0 and still come
    // out the same for equal input.
    const std::uint64_t noiseSeed = noisy ? hashCombine3(context.seed, hashInput(context.takeIndex),
                                                         hashInput(context.segmentIndex))
                                          : 0;

    for (std::int32_t a = 0; a < sizes[0]; ++a)
    {
        const std::int32_t s = lists[0][static_cast<std::size_t>(a)];
        for (std::int32_t b = 0; b < sizes[1]; ++b)
        {
            const std::int32_t al = lists[1][static_cast<std::size_t>(b)];
            // Equal pitches are allowed, crossing is not.
            if (s >= 0 && al >= 0 && (al > s || s - al > maxGap))
                continue;
            // Carries the nearest sounding pitch down past a rest. With the soprano on 72 and the
            // alto resting, a tenor on 50 is 22 below and fails a limit of 21.
            const std::int32_t u2 = al >= 0 ? al : s;
            for (std::int32_t c = 0; c < sizes[2]; ++c)
            {
                const std::int32_t t = lists[2][static_cast<std::size_t>(c)];
                if (u2 >= 0 && t >= 0 && (t > u2 || u2 - t > maxGap))
                    continue;
                const std::int32_t u3 = t >= 0 ? t : u2;
                for (std::int32_t d = 0; d < sizes[3]; ++d)
                {
                    const std::int32_t bs = lists[3][static_cast<std::size_t>(d)];
                    // The bass may lie up to 28 semitones below its neighbour, whatever the style.
                    if (u3 >= 0 && bs >= 0 && (bs > u3 || u3 - bs > 28))
                        continue;
                    // A full buffer ends the search with what has been found. The soprano is the
                    // outermost loop, so the combinations lost are those that come last in its
                    // list.
                    if (count_ >= kCapacity)
                        return count_;
                    VoicingCandidate& cand = candidates_[static_cast<std::size_t>(count_)];
                    cand.voicing.soprano = static_cast<std::int8_t>(s);
                    cand.voicing.alto = static_cast<std::int8_t>(al);
                    cand.voicing.tenor = static_cast<std::int8_t>(t);
                    cand.voicing.bass = static_cast<std::int8_t>(bs);
                    float cost = voicingCost(cand.voicing, context, style, tones);
                    if (noisy)
                    {
                        const std::uint64_t h = hashCombine(noiseSeed, cand.voicing.packed());
                        // The sum of four independent uniform values in 0..1 has mean 2 and
                        // deviation 1 / sqrt(3). Subtracting 2 and multiplying by sqrt(3) centres
                        // and normalises it, and 0.3 then sets the spread of the noise.
                        cost += 0.3f * kSqrt3
                            * (hashUnit(h + 0x1234567u) + hashUnit(h) + hashUnit(h + 0xABCDEF01u)
                               + hashUnit(h + 0x777777777ull) - 2.0f);
                    }
                    cand.cost = cost;
                    ++count_;
                }
            }
        }
    }
    return count_;
}

// Scores one voicing on its own, without regard to what came before, so the result can be stored
// with the candidate. It adds range and rest costs, then chord content, bass, spacing and clashes
// with the lead. In unison the chord content and lead clash parts are skipped.
float ChordVoicer::voicingCost(const Voicing& voicing, const VoicingContext& context,
                               const ChoirStyle& style, const ChordToneSet& tones) noexcept
{
    const Notes v = notesOf(voicing);
    const std::int32_t m = melodySectionOf(context, style);
    const Chord& chord = context.chord;
    float cost = 0.0f;
    std::array<std::int32_t, 5> roleCount{};
    std::int32_t sounding = 0;
    std::int32_t lowest = -1;

    for (std::int32_t i = 0; i < kSectionCount; ++i)
    {
        const auto si = static_cast<std::size_t>(i);
        const std::int32_t x = v[si];
        if (x < 0)
        {
            cost += style.restCost[si];
            continue;
        }
        ++sounding;
        // Sections run downwards and enumerated voicings do not cross, so the last sounding pitch
        // is the lowest.
        lowest = x;
        const SectionRange& r = sectionRanges[si];
        const float centre = static_cast<float>(r.centre()) + style.centreOffset[si];
        const float e = rangeExcess(r, x);
        // A pitch 6 semitones off centre costs half of centreWeight. Beyond the comfort limit,
        // where e exceeds 1, the range part is multiplied by 2.5.
        cost += std::fabs(static_cast<float>(x) - centre) * style.centreWeight / 12.0f
            + e * style.rangeWeight * (e > 1.0f ? 2.5f : 1.0f);
        const std::int32_t t = tones.find(x);
        if (t >= 0)
        {
            const std::int32_t role = tones.role[static_cast<std::size_t>(t)];
            // Keeps role -1 and roles outside the five counters from indexing past the array.
            if (role >= 0 && role < 5)
                ++roleCount[static_cast<std::size_t>(role)];
        }
    }

    // Almost rules out a single voice or silence, but leaves it available when nothing else can be
    // found.
    if (sounding < 2)
        cost += 50.0f;

    if (style.sopranoPresence < 1.0f && m != 0)
    {
        // The draw depends only on seed and chord count, so all candidates for one chord are
        // judged by the same wish for or against a soprano.
        const bool wanted = style.sopranoPresence
            > hashUnit(hashCombine3(context.seed, hashInput(context.chordChangeCount), 1807u));
        if ((v[0] >= 0) != wanted)
            cost += 4.0f;
    }

    const auto sings = [&v](std::int32_t pc) {
        for (const std::int32_t x : v)
        {
            if (x >= 0 && pitchClass(x) == pc)
                return true;
        }
        return false;
    };

    if (!style.unison)
    {
        const std::int32_t roots = roleCount[kRoleRoot];
        const std::int32_t thirds = roleCount[kRoleThird];
        const std::int32_t fifths = roleCount[kRoleFifth];
        if (roots == 0)
            cost += style.missingRootCost;
        // Chord type 17 is exempt from the charges for a missing third and a missing fifth.
        if (thirds == 0 && chord.type != 17)
            cost += style.missingThirdCost;
        else if (thirds > 1)
            cost += static_cast<float>(thirds - 1) * style.extraThirdCost;
        // At most two extra roots are rewarded, so four roots earn no more than three.
        if (roots > 1)
            cost -= static_cast<float>(std::min(roots - 1, 2)) * style.doubledRootBonus;
        // A missing fifth is charged only when all four sections sing; with fewer voices it may be
        // left out freely.
        if (fifths > 1)
            cost -= style.doubledFifthBonus;
        else if (fifths == 0 && sounding == 4 && chord.type != 17)
            cost += 0.4f;

        for (std::int32_t k = 0; k < tones.count; ++k)
        {
            const auto sk = static_cast<std::size_t>(k);
            const std::int32_t role = tones.role[sk];
            if (role != kRoleSeventh && role != kRoleNinth)
                continue;
            const std::int32_t pc = tones.pitchClass[sk];
            const bool sung = sings(pc);
            // The chord's own seventh is expected: singing it earns seventhWeight and omitting it
            // costs 0.3 of that. A colour seventh or a ninth is optional, so leaving it out is
            // free.
            if (role == kRoleSeventh && !tones.colour[sk])
                cost += sung ? -style.seventhWeight : 0.3f * style.seventhWeight;
            else if (role == kRoleSeventh && sung)
                cost -= 0.8f * style.seventhWeight;
            else if (role == kRoleNinth && sung)
                cost -= style.ninthBonus;

            // A colour tone may rub against another section. Only true seconds count, a semitone
            // at 1.5 and a whole tone at 0.3; the same classes an octave apart have a larger d and
            // cost nothing.
            if (tones.colour[sk] && sung && style.lowRegisterCost >= 1.0f)
            {
                for (std::int32_t i = 0; i < kSectionCount; ++i)
                {
                    const std::int32_t x = v[static_cast<std::size_t>(i)];
                    if (x < 0 || pitchClass(x) != pc)
                        continue;
                    for (std::int32_t j = 0; j < kSectionCount; ++j)
                    {
                        const std::int32_t y = v[static_cast<std::size_t>(j)];
                        if (j == i || y < 0)
                            continue;
                        const std::int32_t d = std::abs(y - x);
                        if (d == 1)
                            cost += 1.5f;
                        else if (d == 2)
                            cost += 0.3f;
                    }
                }
            }
        }

        const std::int32_t leadingTone = pitchClass(context.key.root + 11);
        std::int32_t leadingToneVoices = 0;
        for (const std::int32_t x : v)
        {
            if (x >= 0 && pitchClass(x) == leadingTone)
                ++leadingToneVoices;
        }
        // Doubling the key's leading tone is charged once, however many sections share it.
        if (leadingToneVoices > 1)
            cost += 1.5f;

        if (lowest >= 0)
        {
            const std::int32_t low = pitchClass(lowest);
            const std::int32_t root = pitchClass(chord.root);
            // A negative chord.bass means no bass was prescribed, so the root is expected and
            // inversions are graded: third 0.6, fifth 1.0, other tones 1.3 times the style's cost.
            if (chord.bass < 0)
            {
                if (low != root)
                {
                    const std::int32_t role = chordRoleOf(chord, low);
                    const float factor = role == kRoleThird ? 0.6f : role == kRoleFifth ? 1.0f : 1.3f;
                    cost += style.bassInversionCost * factor;
                }
            }
            else if (low != pitchClass(chord.bass))
            {
                // A prescribed bass note is nearly binding; this charge outweighs the small fixed
                // costs around it.
                cost += 15.0f;
            }
            if (context.phraseEnd)
            {
                // At a phrase end a wrong bass pays the cadence cost on top of the charge above. A
                // bass above 50 also pays 0.08 per semitone, for example 0.48 on 56.
                const std::int32_t wanted = chord.bass >= 0 ? pitchClass(chord.bass) : root;
                if (low != wanted)
                    cost += style.cadenceBassCost;
                if (v[3] > 50)
                    cost += static_cast<float>(v[3] - 50) * 0.08f;
            }
        }
        if (context.phraseEnd && v[0] >= 0)
        {
            const std::int32_t role = chordRoleOf(chord, v[0]);
            if (role == kRoleRoot || role == kRoleThird)
                cost -= 0.3f;
        }
    }

    for (std::int32_t i = 1; i < kSectionCount; ++i)
    {
        const std::int32_t x = v[static_cast<std::size_t>(i)];
        if (x < 0)
            continue;
        // Spacing is measured to the nearest sounding section above, so a rest does not hide a
        // wide gap.
        const std::int32_t upper = upperSounding(v, i);
        if (upper < 0)
            continue;
        const std::int32_t gap = v[static_cast<std::size_t>(upper)] - x;
        // Upper sections may be an octave apart for free; the bass gets 19 semitones before its
        // gap costs anything.
        if (i < 3)
        {
            if (gap > 12)
                cost += static_cast<float>(gap - 12) * style.wideSpacingCost;
        }
        else if (gap > 19)
        {
            cost += static_cast<float>(gap - 19) * 0.2f;
        }
        if (gap == 0 && !style.unison)
            cost += 1.2f;
        // Close intervals low down are charged more the deeper they lie: pitch 36 with gap 3 costs
        // (12 / 12 + 1) = 2 times lowRegisterCost, and gaps of 5 or 6 cost 0.4 of that. A gap of 0
        // is excluded because a doubled pitch forms no close interval.
        if (x < 48 && gap >= 1 && gap <= 6)
            cost += (static_cast<float>(48 - x) / 12.0f + 1.0f) * style.lowRegisterCost * (gap > 4 ? 0.4f : 1.0f);
        if (x < 41 && gap >= 1 && gap <= 11)
            cost += 0.5f * style.lowRegisterCost;
    }
    if (v[0] >= 0 && v[2] >= 0 && v[0] - v[2] <= 12)
        cost -= style.closePositionBonus;
    if (v[0] >= 0 && v[3] >= 0)
        cost += std::fabs(static_cast<float>(v[0] - v[3]) - style.targetSpan) * style.spanWeight;

    if (!style.unison)
    {
        for (std::int32_t i = 0; i < kSectionCount; ++i)
        {
            const std::int32_t x = v[static_cast<std::size_t>(i)];
            if (x < 0 || i == m)
                continue;
            const std::int32_t d = pitchClass(x - context.leadPitch);
            // A semitone against the lead's class costs the same in any octave. Doubling the lead
            // is charged only for sections above the melody section, which have the smaller index.
            if (d == 1 || d == 11)
                cost += style.leadClashCost;
            else if (d == 0 && m > i)
                cost += 2.5f;
        }
    }
    return cost;
}

// Prices the step from one voicing to the next: motion per section first, then pairs of sections,
// then how the leading tone and the seventh resolve. The rules on direction and pairs consider
// only sections that sound in both voicings.
float ChordVoicer::transitionCost(const Voicing& previous, const Voicing& next,
                                  const VoicingContext& context, const ChoirStyle& style) noexcept
{
    const Notes p = notesOf(previous);
    const Notes q = notesOf(next);
    const std::int32_t m = melodySectionOf(context, style);
    float cost = 0.0f;
    std::array<bool, kSectionCount> both{};
    std::array<std::int32_t, kSectionCount> direction{};

    for (std::int32_t i = 0; i < kSectionCount; ++i)
    {
        const auto si = static_cast<std::size_t>(i);
        const bool ps = p[si] >= 0;
        const bool qs = q[si] >= 0;
        // Entering or falling silent has a flat price, and such a section has no motion to judge.
        if (ps != qs)
        {
            cost += 0.6f;
            continue;
        }
        if (!ps)
            continue;
        both[si] = true;
        const std::int32_t motion = q[si] - p[si];
        // Set before the melody branch leaves the loop, so the melody section also takes part in
        // the parallel and direction checks below.
        direction[si] = sign(motion);
        if (i == m || style.unison)
        {
            // The melody section should move exactly as the lead does. If the lead rises 2 and the
            // section falls 10, the difference of 12 costs 3.0.
            if (context.previousLeadPitch >= 0)
                cost += 0.25f * static_cast<float>(std::abs(motion - (context.leadPitch - context.previousLeadPitch)));
            continue;
        }
        const std::int32_t d = std::abs(motion);
        // Holding a pitch is rewarded, and more so while the chord stays the same.
        if (d == 0)
        {
            cost -= style.holdBonus;
            if (!context.chordChanged)
                cost -= style.heldChordHoldBonus;
        }
        else if (d <= 2)
        {
            cost += static_cast<float>(d) * style.stepCost;
            if ((i == 1 || i == 2) && context.chordChanged)
                cost -= style.innerStepBonus;
        }
        else
        {
            // The first two semitones are paid as steps and the rest as a leap. A bass leap of 5
            // or 7 pays half: 7 costs 2 stepCost plus 2.5 bassLeapCost.
            float leap = static_cast<float>(d - 2) * (i == 3 ? style.bassLeapCost : style.leapCost);
            if (i == 3 && (d == 5 || d == 7))
                leap *= 0.5f;
            cost += 2.0f * style.stepCost + leap;
            // Leaps beyond 7 semitones pay extra; the bass octave pays only 0.3 of that surcharge.
            if (d > 7)
                cost += static_cast<float>(d - 7) * style.wideLeapCost * (i == 3 && d == 12 ? 0.3f : 1.0f);
        }
    }

    for (std::int32_t a = 0; a < kSectionCount; ++a)
    {
        const auto sa = static_cast<std::size_t>(a);
        if (!both[sa] || direction[sa] == 0)
            continue;
        for (std::int32_t b = a + 1; b < kSectionCount; ++b)
        {
            const auto sb = static_cast<std::size_t>(b);
            if (!both[sb] || direction[sb] != direction[sa])
                continue;
            // Reducing to pitch classes also catches compound intervals: 19 semitones counts as 7.
            // Only pairs moving the same way get here, so repeated fifths or octaves that stay in
            // place are not charged.
            const std::int32_t before = pitchClass(p[sa] - p[sb]);
            const std::int32_t after = pitchClass(q[sa] - q[sb]);
            if (before == after && (before == 0 || before == 7))
                cost += style.parallelCost;
        }
    }

    std::int32_t moving = 0;
    std::int32_t up = 0;
    std::int32_t down = 0;
    for (std::size_t i = 0; i < direction.size(); ++i)
    {
        if (!both[i] || direction[i] == 0)
            continue;
        ++moving;
        (direction[i] > 0 ? up : down) += 1;
    }
    // Applies when three or four sections move and all go the same way; four moving together cost
    // half as much again.
    if (moving > 2 && (up == moving || down == moving))
        cost += style.sameDirectionCost * (moving == 4 ? 1.5f : 1.0f);

    if (both[0] && both[3] && direction[0] * direction[3] < 0)
        cost -= style.contraryBonus;

    for (std::int32_t i = 0; i < 3; ++i)
    {
        const auto si = static_cast<std::size_t>(i);
        if (!both[si])
            continue;
        for (std::int32_t j = i + 1; j < kSectionCount; ++j)
        {
            const auto sj = static_cast<std::size_t>(j);
            if (!both[sj])
                continue;
            // Catches a section that moves past the place its neighbour has just left. For soprano
            // 67 to 72 and alto 64 to 69, the new alto 69 lies above the old soprano 67 and is
            // charged.
            if (p[si] < q[sj])
                cost += style.overlapCost;
            if (q[si] < p[sj])
                cost += style.overlapCost;
            // Only the nearest lower section that sounds in both voicings is compared.
            break;
        }
    }

    if (context.hasPrevious && context.chordChanged && !style.unison)
    {
        const std::int32_t leadingTone = pitchClass(context.key.root + 11);
        // The resolution is expected only when the old chord contains the leading tone and the new
        // one contains the key's root.
        if (chordRoleOf(context.previousChord, leadingTone) >= 0 && chordRoleOf(context.chord, context.key.root) >= 0)
        {
            for (std::int32_t i = 0; i < kSectionCount; ++i)
            {
                const auto si = static_cast<std::size_t>(i);
                if (i == m || p[si] < 0 || q[si] < 0 || pitchClass(p[si]) != leadingTone)
                    continue;
                // Anything but a rise of one semitone is charged, holding the note included; alto
                // and tenor pay half.
                if (q[si] != p[si] + 1)
                    cost += style.leadingToneCost * (i == 1 || i == 2 ? 0.5f : 1.0f);
            }
        }
        for (std::int32_t i = 0; i < kSectionCount; ++i)
        {
            const auto si = static_cast<std::size_t>(i);
            // A seventh that is held is not charged; it counts only once it moves.
            if (i == m || p[si] < 0 || q[si] < 0 || q[si] == p[si])
                continue;
            if (chordRoleOf(context.previousChord, p[si]) != kRoleSeventh)
                continue;
            // Falling by one or two semitones resolves the seventh: 65 to 64 is free, while 65 to
            // 67 gives -2 and is charged.
            const std::int32_t fall = p[si] - q[si];
            if (fall != 1 && fall != 2)
                cost += style.seventhResolutionCost;
        }
    }

    // After a gap the link to the previous voicing matters less. The factor shrinks bonuses as
    // well as costs.
    if (context.afterGap)
        cost *= 0.4f;
    return cost;
}

// Decides one segment at a time and looks only at the previous voicing, not ahead. A null previous
// means there is no transition to price.
Voicing ChordVoicer::chooseVoicing(const VoicingContext& context, std::uint8_t styleIndex,
                                   const Voicing* previous) noexcept
{
    const ChoirStyle style = takeStyle(choirStyle(styleIndex), context.takeIndex);
    const std::int32_t n = enumerateVoicings(context, style);
    if (n > 0)
    {
        std::int32_t best = 0;
        float bestCost = 0.0f;
        for (std::int32_t i = 0; i < n; ++i)
        {
            const VoicingCandidate& c = candidates_[static_cast<std::size_t>(i)];
            float cost = c.cost;
            if (previous != nullptr)
                cost += transitionCost(*previous, c.voicing, context, style);
            // The first candidate sets the starting cost. The strict comparison keeps the earlier
            // candidate on a tie, so equal input gives equal output.
            if (i == 0 || cost < bestCost)
            {
                best = i;
                bestCost = cost;
            }
        }
        return candidates_[static_cast<std::size_t>(best)].voicing;
    }
    // With no admissible voicing the previous one is repeated.
    if (previous != nullptr)
        return *previous;
    // Without a previous voicing all four sections take the chord's root. The limits fall from
    // soprano to bass, so the sections cannot cross: root class 0 gives 60, 60, 48 and 48.
    const std::int32_t root = pitchClass(context.chord.root);
    Voicing v;
    v.soprano = static_cast<std::int8_t>(highestAtOrBelow(root, 70));
    v.alto = static_cast<std::int8_t>(highestAtOrBelow(root, 63));
    v.tenor = static_cast<std::int8_t>(highestAtOrBelow(root, 57));
    v.bass = static_cast<std::int8_t>(highestAtOrBelow(root, 50));
    return v;
}

} // namespace torvalune
