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

// The spacing terms of one section's note x under its upper reference, summed in double. Inlined
// into the walk's loops, where the section is known.
[[gnu::always_inline]] inline double spacingTerms(std::int32_t section, std::int32_t x, std::int32_t upper,
                                                  const ChoirStyle& style) noexcept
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

using EntryValues = std::array<std::array<double, ChordVoicer::kPitchesPerSection + 1>, kSectionCount>;
using SopranoEntries = std::array<std::int32_t, ChordVoicer::kPitchesPerSection + 1>;

// The state of one bounded search: the moment's tone set, cost setup and section lists; the
// candidate counts of the plain search's order; the parts of the lower bounds; the walk's chosen
// notes and candidate index; and the best candidate so far.
struct BoundedSearch
{
    BoundedSearch(const VoicingContext& c, const ChoirStyle& s, const Voicing* p) noexcept
        : context(c), style(s), previous(p), tones(ChordVoicer::chordTones(c, s)), toneTerms(toneTermsOf(tones, s)),
          setup(costSetup(c, s)), m(setup.melody), maxGap(maxUpperGap(s)), from(p != nullptr ? *p : Voicing{}, c, s)
    {
    }

    const VoicingContext& context;
    const ChoirStyle& style;
    const Voicing* previous;
    const ChordToneSet tones;
    const ToneTerms toneTerms;
    const CostSetup setup;
    const std::int32_t m;
    const std::int32_t maxGap;
    const TransitionFrom from;
    SectionLists lists;

    // Basses under an upper reference u: the rests and the sounding notes in [u - 28, u].
    std::array<std::int32_t, 130> bassBelow{}; // bassBelow[p]: sounding bass notes below p
    std::int32_t bassRests = 0;
    std::array<std::int32_t, 129> tenorCounts{}; // by upper reference + 1, -1 not yet counted

    // Per entry: own cost, lead clash, the soprano's presence and motion; per section the least.
    double g = 1.0; // weight of the motion terms, lower after a gap
    EntryValues base{};
    std::array<double, kSectionCount> least{};
    double leastTenorBass = 0.0;
    double leastAltoTenorBass = 0.0;

    // The most negative value of the terms the bounds do not fix yet; floor sums the role, move and
    // noise floors.
    double roleFloor = 0.0;
    double moveFloor = 0.0;
    double noiseFloor = 0.0;
    double closeFloor = 0.0;
    double floor = 0.0;
    bool noisy = false;
    std::uint64_t noiseSeed = 0;

    // Soprano entries from the least bound up; by entry, its first candidate index.
    SopranoEntries order{};
    SopranoEntries firstIndex{};

    std::array<const NoteInfo*, kSectionCount> chosen{};
    std::int32_t index = 0; // of the next candidate in the plain search's order
    bool found = false;
    float bestCost = 0.0f;
    std::int32_t bestIndex = 0;
    Voicing best;
};

// The plain search keeps only the first kCapacity candidates in its order, so the search counts
// them, skipped branches included.
void countBasses(BoundedSearch& search) noexcept
{
    const auto& entries = search.lists.entries;
    for (std::int32_t d = 0; d < search.lists.sizes[3]; ++d)
    {
        const std::int32_t x = entries[3][static_cast<std::size_t>(d)].note;
        if (x < 0)
            ++search.bassRests;
        else
            ++search.bassBelow[static_cast<std::size_t>(x + 1)];
    }
    for (std::size_t p = 1; p < search.bassBelow.size(); ++p)
        search.bassBelow[p] += search.bassBelow[p - 1];
    search.tenorCounts.fill(-1);
}

std::int32_t bassCount(const BoundedSearch& search, std::int32_t u3) noexcept
{
    return u3 < 0 ? search.lists.sizes[3]
                  : search.bassRests + search.bassBelow[static_cast<std::size_t>(u3 + 1)]
                      - search.bassBelow[static_cast<std::size_t>(std::max(0, u3 - kMaxBassGap))];
}

// The candidates under an upper reference u by section j's notes that fit under it, each with
// below(its lower reference) candidates under it.
template <typename Below>
std::int32_t countUnder(const BoundedSearch& search, std::int32_t j, std::int32_t u, const Below& below) noexcept
{
    const auto sj = static_cast<std::size_t>(j);
    std::int32_t n = 0;
    for (std::int32_t e = 0; e < search.lists.sizes[sj]; ++e)
    {
        const std::int32_t x = search.lists.entries[sj][static_cast<std::size_t>(e)].note;
        if (fitsUnder(u, x, search.maxGap))
            n += below(x >= 0 ? x : u);
    }
    return n;
}

// Counted once per upper reference.
std::int32_t tenorCount(BoundedSearch& search, std::int32_t u2) noexcept
{
    std::int32_t& n = search.tenorCounts[static_cast<std::size_t>(u2 + 1)];
    if (n < 0)
        n = countUnder(search, 2, u2, [&search](std::int32_t u3) { return bassCount(search, u3); });
    return n;
}

std::int32_t altoCount(BoundedSearch& search, std::int32_t s) noexcept
{
    return countUnder(search, 1, s, [&search](std::int32_t u2) { return tenorCount(search, u2); });
}

void rateEntries(BoundedSearch& search) noexcept
{
    const VoicingContext& context = search.context;
    const ChoirStyle& style = search.style;
    const std::int32_t m = search.m;
    search.g = context.afterGap ? static_cast<double>(0.4f) : 1.0;
    for (std::int32_t j = 0; j < kSectionCount; ++j)
    {
        const auto sj = static_cast<std::size_t>(j);
        search.least[sj] = std::numeric_limits<double>::infinity();
        for (std::int32_t e = 0; e < search.lists.sizes[sj]; ++e)
        {
            const NoteInfo& n = search.lists.entries[sj][static_cast<std::size_t>(e)];
            double value = n.own;
            if (!style.unison && n.note >= 0 && j != m)
                addLeadClashTerm(value, j, n, m, style);
            if (j == 0 && search.setup.sopranoCheck && (n.note >= 0) != search.setup.sopranoWanted)
                value += 4.0f;
            if (search.previous != nullptr)
                value += search.g * motionTerms(j, search.previous->note(j), n.note, m, context, style);
            search.base[sj][static_cast<std::size_t>(e)] = value;
            search.least[sj] = std::min(search.least[sj], value);
        }
    }
    search.leastTenorBass = search.least[2] + search.least[3];
    search.leastAltoTenorBass = search.least[1] + search.leastTenorBass;
}

// The most negative value of every remaining term (those the weights keep non-negative are 0):
// first those of the roles, bass and outer notes (roleTerms), then of the move and the noise.
void setFloors(BoundedSearch& search) noexcept
{
    const VoicingContext& context = search.context;
    const ChoirStyle& style = search.style;
    double floor = 0.0;
    if (!style.unison)
    {
        const float third = context.chord.type != 17 ? style.missingThirdCost : 0.0f;
        const float extra = style.extraThirdCost;
        floor += std::min({0.0f, third, extra, 2.0f * extra, 3.0f * extra});
        floor += std::min({0.0f, -style.doubledRootBonus, -2.0f * style.doubledRootBonus});
        floor += std::min(0.0f, -style.doubledFifthBonus);
        for (std::int32_t k = 0; k < search.tones.count; ++k)
        {
            const auto sk = static_cast<std::size_t>(k);
            const std::int32_t role = search.tones.role[sk];
            if (role != kRoleSeventh && role != kRoleNinth)
                continue;
            const ExtensionTerms& term = search.toneTerms[sk];
            floor += std::min(term.ifSung, term.ifNot);
        }
        if (context.phraseEnd)
            floor -= 0.3f;
    }
    search.roleFloor = floor;
    // The terms of the move between sections: only the contrary-motion bonus is negative.
    search.moveFloor = search.previous != nullptr ? -search.g * static_cast<double>(style.contraryBonus) : 0.0;
    floor += search.moveFloor;
    search.noisy = context.takeIndex > 0;
    search.noiseSeed = search.noisy ? noiseSeedOf(context) : 0;
    search.noiseFloor = search.noisy ? -2.0 * static_cast<double>(0.3f * kSqrt3) : 0.0;
    floor += search.noiseFloor;
    search.floor = floor;
    search.closeFloor = -static_cast<double>(style.closePositionBonus);
}

// Soprano branches are visited from the least bound up, so that a good best is found early (an
// insertion sort, stable among equal bounds). Every candidate keeps its index in the plain
// search's order, which decides ties and the kCapacity limit.
void orderSopranos(BoundedSearch& search) noexcept
{
    const auto& base0 = search.base[0];
    std::int32_t index = 0;
    for (std::int32_t a = 0; a < search.lists.sizes[0]; ++a)
    {
        search.firstIndex[static_cast<std::size_t>(a)] = index;
        index += altoCount(search, search.lists.entries[0][static_cast<std::size_t>(a)].note);
        std::int32_t k = a;
        for (; k > 0 && base0[static_cast<std::size_t>(search.order[static_cast<std::size_t>(k - 1)])]
                            > base0[static_cast<std::size_t>(a)];
             --k)
            search.order[static_cast<std::size_t>(k)] = search.order[static_cast<std::size_t>(k - 1)];
        search.order[static_cast<std::size_t>(k)] = a;
    }
}

// A candidate whose bound, less the margin, exceeds the best cost costs more than the best.
bool beaten(const BoundedSearch& search, double bound) noexcept
{
    return search.found && bound - (1.0e-4 * std::fabs(bound) + 0.025) > static_cast<double>(search.bestCost);
}

// The chosen voicing, candidate number candidate, whose bound fixes every term but its role,
// bass and noise terms: those replace their floors, then the exact float cost of the plain search
// decides, the earlier candidate among equals.
void rateCandidate(BoundedSearch& search, std::int32_t candidate, double bound) noexcept
{
    bound += roleTerms(search.chosen, search.context, search.style, search.tones, search.toneTerms, search.setup)
        + search.moveFloor - search.floor;
    if (beaten(search, bound + search.noiseFloor))
        return;
    Voicing v;
    v.soprano = static_cast<std::int8_t>(search.chosen[0]->note);
    v.alto = static_cast<std::int8_t>(search.chosen[1]->note);
    v.tenor = static_cast<std::int8_t>(search.chosen[2]->note);
    v.bass = static_cast<std::int8_t>(search.chosen[3]->note);
    const float noise = search.noisy ? candidateNoise(search.noiseSeed, v) : 0.0f;
    if (beaten(search, bound + noise))
        return;

    float cost = combinedCost(search.chosen, search.context, search.style, search.tones, search.setup);
    if (search.noisy)
        cost += noise;
    if (search.previous != nullptr)
        cost += search.from.to(v);
    if (!search.found || cost < search.bestCost || (cost == search.bestCost && candidate < search.bestIndex))
    {
        search.found = true;
        search.bestCost = cost;
        search.bestIndex = candidate;
        search.best = v;
    }
}

// Chooses entry e of section j under its upper reference u (-1 when every section above rests):
// false when the note does not fit within maxGap under it; else adds the entry's value and its
// spacing terms to part, the bound so far. Inlined: it runs in the walk's innermost loops.
[[gnu::always_inline]] inline bool chooseEntry(BoundedSearch& search, std::int32_t j, std::int32_t e, std::int32_t u,
                                               std::int32_t maxGap, double& part) noexcept
{
    const auto sj = static_cast<std::size_t>(j);
    const auto se = static_cast<std::size_t>(e);
    search.chosen[sj] = &search.lists.entries[sj][se];
    const std::int32_t x = search.chosen[sj]->note;
    if (!fitsUnder(u, x, maxGap))
        return false;
    part += search.base[sj][se];
    if (u >= 0 && x >= 0)
        part += spacingTerms(j, x, u, search.style);
    return true;
}

// The basses under the chosen soprano s, alto and tenor (u3 the lowest sounding of them, -1 when
// all rest); part2 is the bound so far.
void searchBasses(BoundedSearch& search, std::int32_t s, std::int32_t u3, double part2) noexcept
{
    for (std::int32_t d = 0; d < search.lists.sizes[3] && search.index < ChordVoicer::kCapacity; ++d)
    {
        double bound = part2;
        if (!chooseEntry(search, 3, d, u3, kMaxBassGap, bound))
            continue;
        const std::int32_t candidate = search.index++;
        const std::int32_t bs = search.chosen[3]->note;
        if (s >= 0 && bs >= 0)
            addSpanTerm(bound, s, bs, search.style);
        if (!beaten(search, bound))
            rateCandidate(search, candidate, bound);
    }
}

// The tenors under the chosen soprano s and alto (u2 the lower sounding of them, -1 when both
// rest); part1 is the bound so far. A skipped tenor branch still counts its candidates.
void searchTenors(BoundedSearch& search, std::int32_t s, std::int32_t u2, double part1) noexcept
{
    for (std::int32_t c = 0; c < search.lists.sizes[2] && search.index < ChordVoicer::kCapacity; ++c)
    {
        double part2 = part1;
        if (!chooseEntry(search, 2, c, u2, search.maxGap, part2))
            continue;
        const std::int32_t t = search.chosen[2]->note;
        const std::int32_t u3 = t >= 0 ? t : u2;
        if (s >= 0 && t >= 0 && s - t <= 12)
            part2 -= search.style.closePositionBonus;
        const double roleRaise = upperRoleFloor(search.chosen, search.context, search.style, search.tones,
                                                search.toneTerms)
            - search.roleFloor;
        if (beaten(search, part2 + roleRaise + search.least[3]))
            search.index += bassCount(search, u3);
        else
            searchBasses(search, s, u3, part2);
    }
}

// The branch of soprano entry a, from its first candidate index on.
void searchSoprano(BoundedSearch& search, std::int32_t a) noexcept
{
    const auto sa = static_cast<std::size_t>(a);
    search.index = search.firstIndex[sa];
    search.chosen[0] = &search.lists.entries[0][sa];
    const std::int32_t s = search.chosen[0]->note;
    const double part0 = search.base[0][sa] + search.floor;
    if (search.index >= ChordVoicer::kCapacity
        || beaten(search, part0 + search.closeFloor + search.leastAltoTenorBass))
        return;
    for (std::int32_t b = 0; b < search.lists.sizes[1] && search.index < ChordVoicer::kCapacity; ++b)
    {
        double part1 = part0;
        if (!chooseEntry(search, 1, b, s, search.maxGap, part1))
            continue;
        const std::int32_t al = search.chosen[1]->note;
        const std::int32_t u2 = al >= 0 ? al : s;
        if (beaten(search, part1 + search.closeFloor + search.leastTenorBass))
            search.index += tenorCount(search, u2);
        else
            searchTenors(search, s, u2, part1);
    }
}

} // namespace

BoundedOutcome boundedChoice(const VoicingContext& context, const ChoirStyle& style, const Voicing* previous,
                             Voicing& best) noexcept
{
    if (!boundsHold(style))
        return BoundedOutcome::unbounded;
    BoundedSearch search(context, style, previous);
    listSections(context, style, search.tones, roleTable(context.chord), search.m, search.lists);
    countBasses(search);
    rateEntries(search);
    setFloors(search);
    orderSopranos(search);
    for (std::int32_t k = 0; k < search.lists.sizes[0]; ++k)
        searchSoprano(search, search.order[static_cast<std::size_t>(k)]);
    if (!search.found)
        return BoundedOutcome::none;
    best = search.best;
    return BoundedOutcome::chosen;
}

} // namespace torvalune::voicing
