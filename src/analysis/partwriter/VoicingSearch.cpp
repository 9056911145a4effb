#include "analysis/partwriter/VoicingSearch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvalune::voicing {

void listSections(const VoicingContext& context, const ChoirStyle& style, const ChordToneSet& tones,
                  const RoleTable& roles, std::int32_t m, SectionLists& lists) noexcept
{
    const std::int32_t leadClass = pitchClass(context.leadPitch);
    for (std::int32_t j = 0; j < kSectionCount; ++j)
    {
        const auto sj = static_cast<std::size_t>(j);
        const SectionRange& r = sectionRanges[sj];
        std::int32_t& size = lists.sizes[sj];
        size = 0;
        for (std::int32_t p = r.absHigh; p >= r.absLow && size < ChordVoicer::kPitchesPerSection; --p)
        {
            const bool admissible = (j == m || style.unison) ? pitchClass(p) == leadClass
                                                             : isVoicingTone(p, context, style, tones);
            if (admissible)
                lists.entries[sj][static_cast<std::size_t>(size++)] = describeNote(j, p, context, style, tones, roles);
        }
        if (style.restCost[sj] < 100.0f && j != m)
            lists.entries[sj][static_cast<std::size_t>(size++)] = describeNote(j, -1, context, style, tones, roles);
    }
}

namespace {

// The bounded search leans on these signs and sizes: every cost term it bounds by zero is then
// never negative, and the negative terms of one candidate's cost add up to less than 300, which
// keeps the float rounding of that cost (under 3.1e-5 of the sum of its terms' magnitudes)
// inside the search's margin. Every built-in style, take-adjusted, satisfies them.
bool boundsHold(const ChoirStyle& s) noexcept
{
    const auto weight = [](float w) { return w >= 0.0f && w <= 10.0f; };
    const auto bonus = [](float w) { return w >= -10.0f && w <= 10.0f; };
    for (const float r : s.restCost)
    {
        if (!(r >= -10.0f && r <= 1.0e6f))
            return false;
    }
    for (const float c : s.centreOffset)
    {
        if (!(c >= -100.0f && c <= 100.0f))
            return false;
    }
    return s.targetSpan >= -100.0f && s.targetSpan <= 100.0f && weight(s.rangeWeight) && weight(s.centreWeight)
        && weight(s.missingRootCost) && bonus(s.missingThirdCost) && weight(s.seventhWeight)
        && weight(s.ninthBonus) && bonus(s.extraThirdCost) && bonus(s.doubledRootBonus)
        && bonus(s.doubledFifthBonus) && weight(s.bassInversionCost) && weight(s.wideSpacingCost)
        && weight(s.closePositionBonus) && weight(s.spanWeight) && weight(s.lowRegisterCost)
        && weight(s.leadClashCost) && weight(s.holdBonus) && weight(s.heldChordHoldBonus) && weight(s.stepCost)
        && weight(s.leapCost) && weight(s.bassLeapCost) && weight(s.wideLeapCost) && weight(s.parallelCost)
        && weight(s.sameDirectionCost) && weight(s.contraryBonus) && weight(s.overlapCost)
        && weight(s.leadingToneCost) && weight(s.seventhResolutionCost) && weight(s.innerStepBonus)
        && weight(s.cadenceBassCost);
}

// The spacing terms of one section's note x under its upper reference, summed in double.
double spacingTerms(std::int32_t section, std::int32_t x, std::int32_t upper, const ChoirStyle& style) noexcept
{
    double cost = 0.0;
    addSpacingTerms(cost, section, x, upper, style);
    return cost;
}

// The terms of a move's cost that depend on one section alone, from note p to note q, summed in
// double.
double motionTerms(std::int32_t section, std::int32_t p, std::int32_t q, std::int32_t m, const VoicingContext& context,
                   const ChoirStyle& style) noexcept
{
    double cost = 0.0;
    addMotionTerms(cost, section, p, q, m, context, style);
    return cost;
}

// A seventh or ninth tone's term when it is sung and when it is not, in double.
struct ExtensionTerms
{
    double ifSung = 0.0;
    double ifNot = 0.0;
};

// Per tone of the set, worked out once per moment (zero for the roles without such a term).
using ToneTerms = std::array<ExtensionTerms, ChordToneSet::kCapacity>;

ToneTerms toneTermsOf(const ChordToneSet& tones, const ChoirStyle& style) noexcept
{
    ToneTerms terms{};
    for (std::int32_t k = 0; k < tones.count; ++k)
    {
        const auto sk = static_cast<std::size_t>(k);
        addExtensionTerm(terms[sk].ifSung, tones.role[sk], tones.colour[sk] != 0, true, style);
        addExtensionTerm(terms[sk].ifNot, tones.role[sk], tones.colour[sk] != 0, false, style);
    }
    return terms;
}

// The terms of a voicing's cost that depend on which chord roles sound, on the lowest note and on
// the outer notes (the same float terms as in combinedCost, summed in double; the seventh and
// ninth ones from toneTerms), leaving out only the clashes around colour tones, which are never
// negative.
double roleTerms(const std::array<const NoteInfo*, kSectionCount>& v, const VoicingContext& context,
                 const ChoirStyle& style, const ChordToneSet& tones, const ToneTerms& toneTerms,
                 const CostSetup& setup) noexcept
{
    std::array<std::int32_t, 5> roleCount{};
    std::int32_t sounding = 0;
    std::int32_t leadingToneVoices = 0;
    const NoteInfo* lowest = nullptr;
    std::uint32_t sung = 0;
    for (const NoteInfo* n : v)
    {
        if (n->note < 0)
            continue;
        ++sounding;
        lowest = n;
        sung |= 1u << n->pc;
        leadingToneVoices += n->pc == setup.leadingTone ? 1 : 0;
        if (n->toneRole >= 0 && n->toneRole < 5)
            ++roleCount[static_cast<std::size_t>(n->toneRole)];
    }
    double cost = sounding < 2 ? 50.0 : 0.0;
    if (style.unison)
        return cost;
    addRoleCountTerms(cost, roleCount, sounding, context, style);
    for (std::int32_t k = 0; k < tones.count; ++k)
    {
        const auto sk = static_cast<std::size_t>(k);
        const ExtensionTerms& term = toneTerms[sk];
        cost += ((sung >> tones.pitchClass[sk]) & 1u) ? term.ifSung : term.ifNot;
    }
    addBassTerms(cost, leadingToneVoices, lowest, v, context, style, setup);
    return cost;
}

// A lower bound on roleTerms over every bass under the given soprano, alto and tenor: the bass
// adds at most one sounding note, so at most one role count rises by one and at most one more
// tone of the set is sung; the terms that are never negative are left out.
double upperRoleFloor(const std::array<const NoteInfo*, kSectionCount>& v, const VoicingContext& context,
                      const ChoirStyle& style, const ChordToneSet& tones, const ToneTerms& toneTerms) noexcept
{
    if (style.unison)
        return 0.0;
    std::array<std::int32_t, 5> roleCount{};
    std::uint32_t sung = 0;
    for (std::size_t i = 0; i < 3; ++i)
    {
        const NoteInfo* n = v[i];
        if (n->note < 0)
            continue;
        sung |= 1u << n->pc;
        if (n->toneRole >= 0 && n->toneRole < 5)
            ++roleCount[static_cast<std::size_t>(n->toneRole)];
    }
    const auto rootTerm = [&](std::int32_t roots) {
        double cost = roots == 0 ? static_cast<double>(style.missingRootCost) : 0.0;
        if (roots > 1)
            cost -= static_cast<float>(std::min(roots - 1, 2)) * style.doubledRootBonus;
        return cost;
    };
    const auto thirdTerm = [&](std::int32_t thirds) {
        if (thirds == 0 && context.chord.type != 17)
            return static_cast<double>(style.missingThirdCost);
        return thirds > 1 ? static_cast<double>(static_cast<float>(thirds - 1) * style.extraThirdCost) : 0.0;
    };
    const auto fifthTerm = [&](std::int32_t fifths) {
        return fifths > 1 ? -static_cast<double>(style.doubledFifthBonus) : 0.0;
    };
    const std::int32_t roots = roleCount[kRoleRoot];
    const std::int32_t thirds = roleCount[kRoleThird];
    const std::int32_t fifths = roleCount[kRoleFifth];
    double cost = std::min(rootTerm(roots), rootTerm(roots + 1)) + std::min(thirdTerm(thirds), thirdTerm(thirds + 1))
        + std::min(fifthTerm(fifths), fifthTerm(fifths + 1));
    double gain = 0.0; // the most the bass can take off by singing one tone not yet sung
    for (std::int32_t k = 0; k < tones.count; ++k)
    {
        const auto sk = static_cast<std::size_t>(k);
        const std::int32_t role = tones.role[sk];
        if (role != kRoleSeventh && role != kRoleNinth)
            continue;
        const ExtensionTerms& term = toneTerms[sk];
        if ((sung >> tones.pitchClass[sk]) & 1u)
        {
            cost += term.ifSung;
        }
        else
        {
            cost += term.ifNot;
            gain = std::min(gain, term.ifSung - term.ifNot);
        }
    }
    cost += gain;
    if (context.phraseEnd && v[0]->note >= 0 && (v[0]->chordRole == kRoleRoot || v[0]->chordRole == kRoleThird))
        cost -= 0.3f;
    return cost;
}

} // namespace

BoundedOutcome boundedChoice(const VoicingContext& context, const ChoirStyle& style, const Voicing* previous,
                             Voicing& best) noexcept
{
    if (!boundsHold(style))
        return BoundedOutcome::unbounded;
    const ChordToneSet tones = ChordVoicer::chordTones(context, style);
    const ToneTerms toneTerms = toneTermsOf(tones, style);
    const RoleTable roles = roleTable(context.chord);
    const CostSetup setup = costSetup(context, style);
    const std::int32_t m = setup.melody;
    SectionLists lists;
    listSections(context, style, tones, roles, m, lists);
    const auto& entries = lists.entries;
    const auto& sizes = lists.sizes;
    const std::int32_t maxGap = maxUpperGap(style);

    // The plain search keeps only the first kCapacity candidates in its order, so the search
    // counts them, skipped branches included. Basses under an upper reference u: the rests and the
    // sounding notes in [u - 28, u].
    std::array<std::int32_t, 130> bassBelow{}; // bassBelow[p]: sounding bass notes below p
    std::int32_t bassRests = 0;
    for (std::int32_t d = 0; d < sizes[3]; ++d)
    {
        const std::int32_t x = entries[3][static_cast<std::size_t>(d)].note;
        if (x < 0)
            ++bassRests;
        else
            ++bassBelow[static_cast<std::size_t>(x + 1)];
    }
    for (std::size_t p = 1; p < bassBelow.size(); ++p)
        bassBelow[p] += bassBelow[p - 1];
    const auto bassCount = [&](std::int32_t u3) {
        return u3 < 0 ? sizes[3]
                      : bassRests + bassBelow[static_cast<std::size_t>(u3 + 1)]
                          - bassBelow[static_cast<std::size_t>(std::max(0, u3 - kMaxBassGap))];
    };
    std::array<std::int32_t, 129> tenorCounts; // by upper reference + 1, -1 not yet counted
    tenorCounts.fill(-1);
    const auto tenorCount = [&](std::int32_t u2) {
        std::int32_t& n = tenorCounts[static_cast<std::size_t>(u2 + 1)];
        if (n < 0)
        {
            n = 0;
            for (std::int32_t c = 0; c < sizes[2]; ++c)
            {
                const std::int32_t t = entries[2][static_cast<std::size_t>(c)].note;
                if (fitsUnder(u2, t, maxGap))
                    n += bassCount(t >= 0 ? t : u2);
            }
        }
        return n;
    };
    const auto altoCount = [&](std::int32_t s) {
        std::int32_t n = 0;
        for (std::int32_t b = 0; b < sizes[1]; ++b)
        {
            const std::int32_t al = entries[1][static_cast<std::size_t>(b)].note;
            if (fitsUnder(s, al, maxGap))
                n += tenorCount(al >= 0 ? al : s);
        }
        return n;
    };

    // Per entry: own cost, lead clash, the soprano's presence and motion; per section the least.
    const double g = context.afterGap ? static_cast<double>(0.4f) : 1.0;
    std::array<std::array<double, ChordVoicer::kPitchesPerSection + 1>, kSectionCount> base{};
    std::array<double, kSectionCount> least{};
    for (std::int32_t j = 0; j < kSectionCount; ++j)
    {
        const auto sj = static_cast<std::size_t>(j);
        least[sj] = std::numeric_limits<double>::infinity();
        for (std::int32_t e = 0; e < sizes[sj]; ++e)
        {
            const NoteInfo& n = entries[sj][static_cast<std::size_t>(e)];
            double value = n.own;
            if (!style.unison && n.note >= 0 && j != m)
                addLeadClashTerm(value, j, n, m, style);
            if (j == 0 && setup.sopranoCheck && (n.note >= 0) != setup.sopranoWanted)
                value += 4.0f;
            if (previous != nullptr)
                value += g * motionTerms(j, previous->note(j), n.note, m, context, style);
            base[sj][static_cast<std::size_t>(e)] = value;
            least[sj] = std::min(least[sj], value);
        }
    }
    const double leastTenorBass = least[2] + least[3];
    const double leastAltoTenorBass = least[1] + leastTenorBass;

    // The most negative value of every remaining term (those the weights keep non-negative are 0):
    // first those of the roles, bass and outer notes (roleTerms), then of the move and the noise.
    double floor = 0.0;
    if (!style.unison)
    {
        const float third = context.chord.type != 17 ? style.missingThirdCost : 0.0f;
        const float extra = style.extraThirdCost;
        floor += std::min({0.0f, third, extra, 2.0f * extra, 3.0f * extra});
        floor += std::min({0.0f, -style.doubledRootBonus, -2.0f * style.doubledRootBonus});
        floor += std::min(0.0f, -style.doubledFifthBonus);
        for (std::int32_t k = 0; k < tones.count; ++k)
        {
            const auto sk = static_cast<std::size_t>(k);
            const std::int32_t role = tones.role[sk];
            if (role != kRoleSeventh && role != kRoleNinth)
                continue;
            const ExtensionTerms& term = toneTerms[sk];
            floor += std::min(term.ifSung, term.ifNot);
        }
        if (context.phraseEnd)
            floor -= 0.3f;
    }
    const double roleFloor = floor;
    // The terms of the move between sections: only the contrary-motion bonus is negative.
    const double moveFloor = previous != nullptr ? -g * static_cast<double>(style.contraryBonus) : 0.0;
    floor += moveFloor;
    const bool noisy = context.takeIndex > 0;
    const std::uint64_t noiseSeed = noisy ? noiseSeedOf(context) : 0;
    const double noiseFloor = noisy ? -2.0 * static_cast<double>(0.3f * kSqrt3) : 0.0;
    floor += noiseFloor;
    const double closeFloor = -static_cast<double>(style.closePositionBonus);

    // Soprano branches are visited from the least bound up, so that a good best is found early.
    // Every candidate keeps its index in the plain search's order, which decides ties and the
    // kCapacity limit.
    constexpr std::int32_t kCapacity = ChordVoicer::kCapacity;
    std::array<std::int32_t, ChordVoicer::kPitchesPerSection + 1> order{};
    std::array<std::int32_t, ChordVoicer::kPitchesPerSection + 1> firstIndex{};
    std::int32_t index = 0;
    for (std::int32_t a = 0; a < sizes[0]; ++a)
    {
        firstIndex[static_cast<std::size_t>(a)] = index;
        index += altoCount(entries[0][static_cast<std::size_t>(a)].note);
        std::int32_t k = a;
        for (; k > 0 && base[0][static_cast<std::size_t>(order[static_cast<std::size_t>(k - 1)])]
                             > base[0][static_cast<std::size_t>(a)];
             --k)
            order[static_cast<std::size_t>(k)] = order[static_cast<std::size_t>(k - 1)];
        order[static_cast<std::size_t>(k)] = a;
    }

    bool found = false;
    float bestCost = 0.0f;
    std::int32_t bestIndex = 0;
    // A candidate whose bound, less the margin, exceeds the best cost costs more than the best.
    const auto beaten = [&](double bound) {
        return found && bound - (1.0e-4 * std::fabs(bound) + 0.025) > static_cast<double>(bestCost);
    };
    const TransitionFrom from(previous != nullptr ? *previous : Voicing{}, context, style);
    std::array<const NoteInfo*, kSectionCount> chosen{};
    for (std::int32_t k = 0; k < sizes[0]; ++k)
    {
        const std::int32_t a = order[static_cast<std::size_t>(k)];
        index = firstIndex[static_cast<std::size_t>(a)];
        chosen[0] = &entries[0][static_cast<std::size_t>(a)];
        const std::int32_t s = chosen[0]->note;
        const double part0 = base[0][static_cast<std::size_t>(a)] + floor;
        if (index >= kCapacity || beaten(part0 + closeFloor + leastAltoTenorBass))
            continue;
        for (std::int32_t b = 0; b < sizes[1] && index < kCapacity; ++b)
        {
            chosen[1] = &entries[1][static_cast<std::size_t>(b)];
            const std::int32_t al = chosen[1]->note;
            if (!fitsUnder(s, al, maxGap))
                continue;
            const std::int32_t u2 = al >= 0 ? al : s;
            double part1 = part0 + base[1][static_cast<std::size_t>(b)];
            if (s >= 0 && al >= 0)
                part1 += spacingTerms(1, al, s, style);
            if (beaten(part1 + closeFloor + leastTenorBass))
            {
                index += tenorCount(u2);
                continue;
            }
            for (std::int32_t c = 0; c < sizes[2] && index < kCapacity; ++c)
            {
                chosen[2] = &entries[2][static_cast<std::size_t>(c)];
                const std::int32_t t = chosen[2]->note;
                if (!fitsUnder(u2, t, maxGap))
                    continue;
                const std::int32_t u3 = t >= 0 ? t : u2;
                double part2 = part1 + base[2][static_cast<std::size_t>(c)];
                if (u2 >= 0 && t >= 0)
                    part2 += spacingTerms(2, t, u2, style);
                if (s >= 0 && t >= 0 && s - t <= 12)
                    part2 -= style.closePositionBonus;
                const double roleRaise = upperRoleFloor(chosen, context, style, tones, toneTerms) - roleFloor;
                if (beaten(part2 + roleRaise + least[3]))
                {
                    index += bassCount(u3);
                    continue;
                }
                for (std::int32_t d = 0; d < sizes[3] && index < kCapacity; ++d)
                {
                    chosen[3] = &entries[3][static_cast<std::size_t>(d)];
                    const std::int32_t bs = chosen[3]->note;
                    if (!fitsUnder(u3, bs, kMaxBassGap))
                        continue;
                    const std::int32_t candidate = index++;
                    double bound = part2 + base[3][static_cast<std::size_t>(d)];
                    if (u3 >= 0 && bs >= 0)
                        bound += spacingTerms(3, bs, u3, style);
                    if (s >= 0 && bs >= 0)
                        addSpanTerm(bound, s, bs, style);
                    if (beaten(bound))
                        continue;
                    // The whole voicing is known: its role and bass terms, then its noise, replace
                    // their floors.
                    bound += roleTerms(chosen, context, style, tones, toneTerms, setup) + moveFloor - floor;
                    if (beaten(bound + noiseFloor))
                        continue;
                    Voicing v;
                    v.soprano = static_cast<std::int8_t>(s);
                    v.alto = static_cast<std::int8_t>(al);
                    v.tenor = static_cast<std::int8_t>(t);
                    v.bass = static_cast<std::int8_t>(bs);
                    const float noise = noisy ? candidateNoise(noiseSeed, v) : 0.0f;
                    if (beaten(bound + noise))
                        continue;

                    float cost = combinedCost(chosen, context, style, tones, setup);
                    if (noisy)
                        cost += noise;
                    if (previous != nullptr)
                        cost += from.to(v);
                    if (!found || cost < bestCost || (cost == bestCost && candidate < bestIndex))
                    {
                        found = true;
                        bestCost = cost;
                        bestIndex = candidate;
                        best = v;
                    }
                }
            }
        }
    }
    return found ? BoundedOutcome::chosen : BoundedOutcome::none;
}

} // namespace torvalune::voicing
