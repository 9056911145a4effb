/*
 * Prices a voicing on its own and the move from one voicing to the next; a lower cost is better
 * and bonuses are subtracted. For a single voicing, describeNote turns each section's pitch into a
 * NoteInfo, costSetup works out what depends only on the segment, and combinedCost adds the terms
 * that need several notes at once. For a move, the TransitionFrom constructor stores what follows
 * from the previous voicing and to() prices one next voicing against it. Random-looking choices
 * come from hashes of the context, so equal inputs give equal costs.
 */
#include "analysis/partwriter/VoicingCost.h"

#include "settings/HashCombine.h"

namespace torvalune {

namespace voicing {

namespace {

// Gives -1, 0 or 1, so two sections move the same way when their values match and opposite ways
// when the product is negative.
constexpr std::int32_t sign(std::int32_t x) noexcept
{
    return (x > 0) - (x < 0);
}

// How far a pitch lies outside the section's ideal range, in units of the comfort margin.
float rangeExcess(const SectionRange& r, std::int32_t x) noexcept
{
    // The result is 1.0 exactly at the comfort limit: with idealLow 60 and comfortLow 55, pitch 55
    // gives 1.0 and pitch 50 gives 2.0. The max with 1 avoids a division by zero where both limits
    // coincide.
    if (x < r.idealLow)
        return static_cast<float>(r.idealLow - x) / static_cast<float>(std::max(1, r.idealLow - r.comfortLow));
    if (x > r.idealHigh)
        return static_cast<float>(x - r.idealHigh) / static_cast<float>(std::max(1, r.comfortHigh - r.idealHigh));
    return 0.0f;
}

} // namespace

RoleTable roleTable(const Chord& chord) noexcept
{
    RoleTable table;
    // -1 marks a pitch class outside the chord.
    table.fill(-1);
    // Runs from the last tone to the first, so that if two tones share a pitch class the earlier
    // tone is written last and its role stands.
    for (std::int32_t n = chordToneCount(chord) - 1; n >= 0; --n)
        table[static_cast<std::size_t>(chordTone(chord, n))] = static_cast<std::int8_t>(chordToneRole(chord, n));
    return table;
}

NoteInfo describeNote(std::int32_t section, std::int32_t x, const VoicingContext& context, const ChoirStyle& style,
                      const ChordToneSet& tones, const RoleTable& roles) noexcept
{
    NoteInfo info;
    const auto si = static_cast<std::size_t>(section);
    // A negative pitch is a rest: only its cost is set and the other fields keep their defaults.
    // combinedCost tests the note's sign before it reads them, so the default note must stay
    // negative.
    if (x < 0)
    {
        info.own = style.restCost[si];
        return info;
    }
    info.note = x;
    info.pc = pitchClass(x);
    const SectionRange& r = sectionRanges[si];
    const float centre = static_cast<float>(r.centre()) + style.centreOffset[si];
    const float e = rangeExcess(r, x);
    // Distance from the centre counts in octaves, so 6 semitones cost half of centreWeight. The
    // 2.5 applies to the whole excess, not just the part above 1, so the cost jumps at the comfort
    // limit: e = 1.0 costs 1.0 times rangeWeight, e = 1.2 costs 3.0 times.
    info.own = std::fabs(static_cast<float>(x) - centre) * style.centreWeight / 12.0f
        + e * style.rangeWeight * (e > 1.0f ? 2.5f : 1.0f);
    const std::int32_t t = tones.find(x);
    info.toneRole = t >= 0 ? tones.role[static_cast<std::size_t>(t)] : -1;
    info.chordRole = roles[static_cast<std::size_t>(info.pc)];
    // The octave is dropped and the direction kept: a note one semitone above the lead gives 1,
    // one semitone below gives 11.
    info.fromLead = pitchClass(x - context.leadPitch);
    return info;
}

CostSetup costSetup(const VoicingContext& context, const ChoirStyle& style) noexcept
{
    CostSetup setup;
    setup.melody = melodySectionOf(context, style);
    setup.leadPitch = context.leadPitch;
    setup.leadingTone = pitchClass(context.key.root + 11);
    setup.root = pitchClass(context.chord.root);
    setup.bass = context.chord.bass >= 0 ? pitchClass(context.chord.bass) : -1;
    // A soprano that carries the melody is exempt, and a presence of 1 or more switches the check
    // off.
    setup.sopranoCheck = style.sopranoPresence < 1.0f && setup.melody != 0;
    // The draw uses the chord change count rather than the segment index, so segments under one
    // unchanged chord share the answer and the soprano is not asked to come and go within it.
    if (setup.sopranoCheck)
        setup.sopranoWanted = style.sopranoPresence
            > hashUnit(hashCombine3(context.seed, hashInput(context.chordChangeCount), 1807u));
    return setup;
}

// The cost functions below are kept out of line so that every caller gets the very same float
// result, whatever the compiler would contract into multiply-adds after inlining: the live choice
// must equal the plain search's, ties included.
[[gnu::noinline]] float combinedCost(const std::array<const NoteInfo*, kSectionCount>& v, const VoicingContext& context,
                   const ChoirStyle& style, const ChordToneSet& tones, const CostSetup& setup) noexcept
{
    const std::int32_t m = setup.melody;
    float cost = 0.0f;
    std::array<std::int32_t, 5> roleCount{};
    std::int32_t sounding = 0;
    const NoteInfo* lowest = nullptr;
    std::uint32_t sung = 0; // pitch classes sung
    for (const NoteInfo* n : v)
    {
        // Added before the rest test because a resting section has a cost too.
        cost += n->own;
        if (n->note < 0)
            continue;
        ++sounding;
        // Ends as the last sounding section in section order, which need not hold the lowest pitch
        // if voices cross. When the bass rests, the tenor takes this place.
        lowest = n;
        sung |= 1u << n->pc;
        if (n->toneRole >= 0 && n->toneRole < 5)
            ++roleCount[static_cast<std::size_t>(n->toneRole)];
    }

    if (sounding < 2)
        cost += 50.0f;
    // Charged both ways: for singing when the draw says rest, and for resting when it says sing.
    if (setup.sopranoCheck && (v[0]->note >= 0) != setup.sopranoWanted)
        cost += 4.0f;

    if (!style.unison)
    {
        addRoleCountTerms(cost, roleCount, sounding, context, style);

        for (std::int32_t k = 0; k < tones.count; ++k)
        {
            const auto sk = static_cast<std::size_t>(k);
            const std::int32_t role = tones.role[sk];
            if (role != kRoleSeventh && role != kRoleNinth)
                continue;
            const std::int32_t pc = tones.pitchClass[sk];
            const bool isSung = (sung >> pc) & 1u;
            addExtensionTerm(cost, role, tones.colour[sk] != 0, isSung, style);

            // Sounding pitches are compared, not pitch classes: a colour tone at 59 costs 1.5
            // against 60 but nothing against 72. If a seventh and a ninth are both colour tones
            // and lie side by side, the pair is charged once for each.
            if (tones.colour[sk] && isSung && style.lowRegisterCost >= 1.0f)
            {
                for (std::size_t i = 0; i < v.size(); ++i)
                {
                    if (v[i]->note < 0 || v[i]->pc != pc)
                        continue;
                    for (std::size_t j = 0; j < v.size(); ++j)
                    {
                        if (j == i || v[j]->note < 0)
                            continue;
                        const std::int32_t d = std::abs(v[j]->note - v[i]->note);
                        if (d == 1)
                            cost += 1.5f;
                        else if (d == 2)
                            cost += 0.3f;
                    }
                }
            }
        }

        // Counts sections, because the sung bits cannot tell one leading tone from two in
        // different octaves.
        std::int32_t leadingToneVoices = 0;
        for (const NoteInfo* n : v)
            leadingToneVoices += (n->note >= 0 && n->pc == setup.leadingTone) ? 1 : 0;
        addBassTerms(cost, leadingToneVoices, lowest, v, context, style, setup);
    }

    // Holds the nearest sounding section above, so with a resting alto the tenor is spaced against
    // the soprano. It stays negative until some section sounds.
    std::int32_t upper = v[0]->note;
    for (std::int32_t i = 1; i < kSectionCount; ++i)
    {
        const std::int32_t x = v[static_cast<std::size_t>(i)]->note;
        if (x < 0)
            continue;
        if (upper >= 0)
            addSpacingTerms(cost, i, x, upper, style);
        upper = x;
    }
    const std::int32_t s = v[0]->note;
    const std::int32_t t = v[2]->note;
    const std::int32_t b = v[3]->note;
    if (s >= 0 && t >= 0 && s - t <= 12)
        cost -= style.closePositionBonus;
    if (s >= 0 && b >= 0)
        addSpanTerm(cost, s, b, style);

    if (!style.unison)
    {
        for (std::int32_t i = 0; i < kSectionCount; ++i)
        {
            const NoteInfo& n = *v[static_cast<std::size_t>(i)];
            // The section with the lead's tune is meant to coincide with the lead, so only the
            // others are tested for clashes.
            if (n.note >= 0 && i != m)
                addLeadClashTerm(cost, i, n, m, style);
        }
    }
    return cost;
}

std::uint64_t noiseSeedOf(const VoicingContext& context) noexcept
{
    return hashCombine3(context.seed, hashInput(context.takeIndex), hashInput(context.segmentIndex));
}

[[gnu::noinline]] float candidateNoise(std::uint64_t noiseSeed, const Voicing& v) noexcept
{
    const std::uint64_t h = hashCombine(noiseSeed, v.packed());
    // Four draws, taken as even over 0..1, sum to 2 on average, so subtracting 2 centres the noise
    // on zero. Their sum has a variance of 4/12; the factor of root 3 brings the standard
    // deviation to 1 and 0.3 sets the final spread. The result stays within about 1.04 either way.
    return 0.3f * kSqrt3
        * (hashUnit(h + 0x1234567u) + hashUnit(h) + hashUnit(h + 0xABCDEF01u) + hashUnit(h + 0x777777777ull) - 2.0f);
}

} // namespace voicing

using namespace voicing;

TransitionFrom::TransitionFrom(const Voicing& previous, const VoicingContext& context, const ChoirStyle& style) noexcept
    : context_(context), style_(style)
{
    melody_ = melodySectionOf(context, style);
    // Both context flags are needed: the first segment of a take is marked as a chord change but
    // has no previous chord to resolve from.
    resolutionRules_ = context.hasPrevious && context.chordChanged && !style.unison;
    // Applies only if the old chord holds the leading tone and the new one holds the tonic it
    // would rise to, as in G to C in the key of C.
    if (resolutionRules_)
        leadingToneRule_ = chordRoleOf(context.previousChord, context.key.root + 11) >= 0
            && chordRoleOf(context.chord, context.key.root) >= 0;
    const std::int32_t leadingTone = pitchClass(context.key.root + 11);
    for (std::int32_t i = 0; i < kSectionCount; ++i)
    {
        const auto si = static_cast<std::size_t>(i);
        notes_[si] = previous.note(i);
        if (notes_[si] < 0)
            continue;
        leadingTone_[si] = pitchClass(notes_[si]) == leadingTone;
        previousSeventh_[si] = resolutionRules_ && chordRoleOf(context.previousChord, notes_[si]) == kRoleSeventh;
        // Only pairs with the smaller section index first are filled, which works because
        // notes_[j] is already set; to() reads them in the same order. Interval 0 covers unisons
        // and octaves, 7 covers fifths.
        for (std::int32_t j = 0; j < i; ++j)
        {
            const auto sj = static_cast<std::size_t>(j);
            const std::int32_t interval = pitchClass(notes_[sj] - notes_[si]);
            parallelPair_[sj][si] = notes_[sj] >= 0 && (interval == 0 || interval == 7);
            pairInterval_[sj][si] = interval;
        }
    }
}

// Changes nothing in the object, so one instance can price many next voicings; the beam search
// builds one per previous state and reuses it for each kept candidate.
[[gnu::noinline]] float TransitionFrom::to(const Voicing& next) const noexcept
{
    const VoicingContext& context = context_;
    const ChoirStyle& style = style_;
    const std::array<std::int32_t, kSectionCount>& p = notes_;
    const VoicingNotes q = notesOf(next);
    const std::int32_t m = melody_;
    float cost = 0.0f;
    std::array<bool, kSectionCount> both{};
    std::array<std::int32_t, kSectionCount> direction{};

    for (std::int32_t i = 0; i < kSectionCount; ++i)
    {
        const auto si = static_cast<std::size_t>(i);
        if (p[si] >= 0 && q[si] >= 0)
        {
            both[si] = true;
            direction[si] = sign(q[si] - p[si]);
        }
        // Called for rests as well, with negative pitches, unlike the rules further down, which
        // need a section to sound on both sides.
        addMotionTerms(cost, i, p[si], q[si], m, context, style);
    }

    std::int32_t moving = 0;
    std::int32_t up = 0;
    for (std::int32_t a = 0; a < kSectionCount; ++a)
    {
        const auto sa = static_cast<std::size_t>(a);
        if (!both[sa] || direction[sa] == 0)
            continue;
        ++moving;
        up += direction[sa] > 0 ? 1 : 0;
        for (std::int32_t b = a + 1; b < kSectionCount; ++b)
        {
            const auto sb = static_cast<std::size_t>(b);
            if (!both[sb] || direction[sb] != direction[sa] || !parallelPair_[sa][sb])
                continue;
            // Both sections already move the same way from a unison, octave or fifth. 67 over 60
            // going to 69 over 62 keeps interval 7 and is charged; so is a fifth that widens to a
            // twelfth, since octaves are dropped.
            if (pairInterval_[sa][sb] == pitchClass(q[sa] - q[sb]))
                cost += style.parallelCost;
        }
    }
    // Needs at least three moving sections, all up or all down; held notes do not count.
    if (moving > 2 && (up == moving || up == 0))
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
            // Compares old with new pitches, so it catches overlaps that are not crossings: an
            // upper voice going 64 to 69 while the lower goes to 65 is charged, as 65 lies above
            // the old 64.
            if (p[si] < q[sj])
                cost += style.overlapCost;
            if (q[si] < p[sj])
                cost += style.overlapCost;
            // Stops at the nearest section below that sounds on both sides, so each section is
            // compared with one neighbour only.
            break;
        }
    }

    if (resolutionRules_)
    {
        if (leadingToneRule_)
        {
            for (std::int32_t i = 0; i < kSectionCount; ++i)
            {
                const auto si = static_cast<std::size_t>(i);
                if (i == m || p[si] < 0 || q[si] < 0 || !leadingTone_[si])
                    continue;
                // Only a rise of exactly one semitone is free: 71 to 72 passes, while holding 71
                // or leaping to 60 is charged, at half price in the alto and tenor.
                if (q[si] != p[si] + 1)
                    cost += style.leadingToneCost * (i == 1 || i == 2 ? 0.5f : 1.0f);
            }
        }
        for (std::int32_t i = 0; i < kSectionCount; ++i)
        {
            const auto si = static_cast<std::size_t>(i);
            // A held seventh is let through, unlike a held leading tone. From 65, moves to 64 or
            // 63 are free and a move to 67 is charged.
            if (i == m || p[si] < 0 || q[si] < 0 || q[si] == p[si] || !previousSeventh_[si])
                continue;
            const std::int32_t fall = p[si] - q[si];
            if (fall != 1 && fall != 2)
                cost += style.seventhResolutionCost;
        }
    }

    // Must come last, as it scales the whole sum, bonuses included, so that voice leading counts
    // less across a silence.
    if (context.afterGap)
        cost *= 0.4f;
    return cost;
}

float ChordVoicer::voicingCost(const Voicing& voicing, const VoicingContext& context,
                               const ChoirStyle& style, const ChordToneSet& tones) noexcept
{
    const RoleTable roles = roleTable(context.chord);
    std::array<NoteInfo, kSectionCount> info;
    std::array<const NoteInfo*, kSectionCount> v{};
    for (std::int32_t i = 0; i < kSectionCount; ++i)
    {
        info[static_cast<std::size_t>(i)] = describeNote(i, voicing.note(i), context, style, tones, roles);
        v[static_cast<std::size_t>(i)] = &info[static_cast<std::size_t>(i)];
    }
    // The pointers must be in section order, since combinedCost treats index 0 as the soprano and
    // 3 as the bass. The noise of candidateNoise is not included.
    return combinedCost(v, context, style, tones, costSetup(context, style));
}

float ChordVoicer::transitionCost(const Voicing& previous, const Voicing& next,
                                  const VoicingContext& context, const ChoirStyle& style) noexcept
{
    // Repeats the constructor's work on each call; to price many next voicings from one previous
    // voicing, keep a TransitionFrom instead.
    return TransitionFrom(previous, context, style).to(next);
}

} // namespace torvalune
