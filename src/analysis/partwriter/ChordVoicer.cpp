#include "analysis/partwriter/ChordVoicer.h"

#include "settings/HashCombine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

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
    if (x < r.idealLow)
        return static_cast<float>(r.idealLow - x) / static_cast<float>(std::max(1, r.idealLow - r.comfortLow));
    if (x > r.idealHigh)
        return static_cast<float>(x - r.idealHigh) / static_cast<float>(std::max(1, r.comfortHigh - r.idealHigh));
    return 0.0f;
}

// The highest pitch of class pitchClass at or below limit.
constexpr std::int32_t highestAtOrBelow(std::int32_t pc, std::int32_t limit) noexcept
{
    return limit - pitchClass(limit - pc);
}

} // namespace

void ChordToneSet::add(std::int32_t pc, std::int32_t toneRole, std::uint8_t isColour) noexcept
{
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
    switch (((takeIndex % 4) + 4) % 4)
    {
    case 1:
        s.bassInversionCost *= 0.45f;
        s.holdBonus *= 0.8f;
        break;
    case 2:
        s.targetSpan += 5.0f;
        s.centreOffset[0] += 2.0f;
        s.wideSpacingCost *= 0.6f;
        s.closePositionBonus *= 0.5f;
        break;
    case 3:
        s.holdBonus *= 0.5f;
        s.innerStepBonus += 0.4f;
        s.passingChance = std::min(s.passingChance + 0.25f, 0.8f);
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

bool isVoicingTone(std::int32_t pitch, const VoicingContext& context, const ChoirStyle& style,
                   const ChordToneSet& tones) noexcept
{
    if (style.unison)
        return pitchClass(pitch) == pitchClass(context.leadPitch);
    const std::int32_t i = tones.find(pitch);
    return i >= 0 && tones.role[static_cast<std::size_t>(i)] != -1;
}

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
    for (std::int32_t n = 0; n < toneCount; ++n)
        set.add(chordTone(chord, n), chordToneRole(chord, n), 0);
    if (context.uncertainChord)
        return set;

    const std::uint64_t h = hashCombine(context.seed, hashInput(context.chordChangeCount));
    const auto refused = [leadClass](std::int32_t pc) {
        const std::int32_t above = pitchClass(pc - leadClass);
        return above == 1 || above == 11;
    };
    const std::int32_t root = chord.root;

    if ((chord.type == 0 || chord.type == 1 || chord.type == 2)
        && style.seventhColourChance > hashUnit(h ^ 0x7777u))
    {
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

namespace {

// Chord role (ChordRole, -1 none) per pitch class.
using RoleTable = std::array<std::int8_t, 12>;

RoleTable roleTable(const Chord& chord) noexcept
{
    RoleTable table;
    table.fill(-1);
    for (std::int32_t n = chordToneCount(chord) - 1; n >= 0; --n)
        table[static_cast<std::size_t>(chordTone(chord, n))] = static_cast<std::int8_t>(chordToneRole(chord, n));
    return table;
}

// What the cost of a voicing needs to know about one section's note; the part that depends on
// nothing but the section and the note is computed once per note.
struct NoteInfo
{
    std::int32_t note = -1;    // -1 = rest
    std::int32_t pc = -1;
    std::int32_t toneRole = -1; // role in the tone set, -1 when absent
    std::int32_t chordRole = -1; // role in the chord itself
    std::int32_t fromLead = 0;  // pitch class of the interval above the lead
    float own = 0.0f;           // rest cost, or centre and range cost
};

NoteInfo describeNote(std::int32_t section, std::int32_t x, const VoicingContext& context, const ChoirStyle& style,
                      const ChordToneSet& tones, const RoleTable& roles) noexcept
{
    NoteInfo info;
    const auto si = static_cast<std::size_t>(section);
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
    info.own = std::fabs(static_cast<float>(x) - centre) * style.centreWeight / 12.0f
        + e * style.rangeWeight * (e > 1.0f ? 2.5f : 1.0f);
    const std::int32_t t = tones.find(x);
    info.toneRole = t >= 0 ? tones.role[static_cast<std::size_t>(t)] : -1;
    info.chordRole = roles[static_cast<std::size_t>(info.pc)];
    info.fromLead = pitchClass(x - context.leadPitch);
    return info;
}

// The parts of a voicing's cost that depend only on the moment, not on the voicing.
struct CostSetup
{
    std::int32_t melody = -2;
    std::int32_t leadPitch = 60;
    std::int32_t leadingTone = 11;
    std::int32_t root = 0;
    std::int32_t bass = -1;
    bool sopranoCheck = false;
    bool sopranoWanted = true;
};

CostSetup costSetup(const VoicingContext& context, const ChoirStyle& style) noexcept
{
    CostSetup setup;
    setup.melody = melodySectionOf(context, style);
    setup.leadPitch = context.leadPitch;
    setup.leadingTone = pitchClass(context.key.root + 11);
    setup.root = pitchClass(context.chord.root);
    setup.bass = context.chord.bass >= 0 ? pitchClass(context.chord.bass) : -1;
    setup.sopranoCheck = style.sopranoPresence < 1.0f && setup.melody != 0;
    if (setup.sopranoCheck)
        setup.sopranoWanted = style.sopranoPresence
            > hashUnit(hashCombine3(context.seed, hashInput(context.chordChangeCount), 1807u));
    return setup;
}

// The root, third and fifth doubling terms of a voicing's cost from the count of each role sung,
// shared by the cost itself (float) and its lower bound (double); each term is added on its own.
template <typename Cost>
void addRoleCountTerms(Cost& cost, const std::array<std::int32_t, 5>& roleCount, std::int32_t sounding,
                       const VoicingContext& context, const ChoirStyle& style) noexcept
{
    const std::int32_t roots = roleCount[kRoleRoot];
    const std::int32_t thirds = roleCount[kRoleThird];
    const std::int32_t fifths = roleCount[kRoleFifth];
    if (roots == 0)
        cost += style.missingRootCost;
    if (thirds == 0 && context.chord.type != 17)
        cost += style.missingThirdCost;
    else if (thirds > 1)
        cost += static_cast<float>(thirds - 1) * style.extraThirdCost;
    if (roots > 1)
        cost -= static_cast<float>(std::min(roots - 1, 2)) * style.doubledRootBonus;
    if (fifths > 1)
        cost -= style.doubledFifthBonus;
    else if (fifths == 0 && sounding == 4 && context.chord.type != 17)
        cost += 0.4f;
}

// The doubled-leading-tone, bass and cadence terms of a voicing's cost, shared by the cost itself
// (float) and its lower bound (double); each term is added on its own, in this order.
template <typename Cost>
void addBassTerms(Cost& cost, std::int32_t leadingToneVoices, const NoteInfo* lowest,
                  const std::array<const NoteInfo*, kSectionCount>& v, const VoicingContext& context,
                  const ChoirStyle& style, const CostSetup& setup) noexcept
{
    if (leadingToneVoices > 1)
        cost += 1.5f;
    if (lowest != nullptr)
    {
        const std::int32_t low = lowest->pc;
        if (setup.bass < 0)
        {
            if (low != setup.root)
            {
                const std::int32_t role = lowest->chordRole;
                const float factor = role == kRoleThird ? 0.6f : role == kRoleFifth ? 1.0f : 1.3f;
                cost += style.bassInversionCost * factor;
            }
        }
        else if (low != setup.bass)
        {
            cost += 15.0f;
        }
        if (context.phraseEnd)
        {
            const std::int32_t wanted = setup.bass >= 0 ? setup.bass : setup.root;
            if (low != wanted)
                cost += style.cadenceBassCost;
            if (v[3]->note > 50)
                cost += static_cast<float>(v[3]->note - 50) * 0.08f;
        }
    }
    if (context.phraseEnd && v[0]->note >= 0 && (v[0]->chordRole == kRoleRoot || v[0]->chordRole == kRoleThird))
        cost -= 0.3f;
}

// The seventh or ninth term of one tone of the set, sung or not (nothing for the other roles),
// shared by the cost itself (float) and its lower bounds (double).
template <typename Cost>
void addExtensionTerm(Cost& cost, std::int32_t role, bool colour, bool isSung, const ChoirStyle& style) noexcept
{
    if (role == kRoleSeventh && !colour)
        cost += isSung ? -style.seventhWeight : 0.3f * style.seventhWeight;
    else if (role == kRoleSeventh && isSung)
        cost -= 0.8f * style.seventhWeight;
    else if (role == kRoleNinth && isSung)
        cost -= style.ninthBonus;
}

// The spacing terms of a voicing's cost for one section's note x under its upper reference, the
// nearest sounding section above, shared by the cost itself (float) and its lower bound (double);
// each term is added on its own, in this order.
template <typename Cost>
void addSpacingTerms(Cost& cost, std::int32_t section, std::int32_t x, std::int32_t upper,
                     const ChoirStyle& style) noexcept
{
    const std::int32_t gap = upper - x;
    if (section < 3)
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
    if (x < 48 && gap >= 1 && gap <= 6)
        cost += (static_cast<float>(48 - x) / 12.0f + 1.0f) * style.lowRegisterCost * (gap > 4 ? 0.4f : 1.0f);
    if (x < 41 && gap >= 1 && gap <= 11)
        cost += 0.5f * style.lowRegisterCost;
}

// The span term between the soprano s and the bass b, both sounding.
template <typename Cost>
void addSpanTerm(Cost& cost, std::int32_t s, std::int32_t b, const ChoirStyle& style) noexcept
{
    cost += std::fabs(static_cast<float>(s - b) - style.targetSpan) * style.spanWeight;
}

// The clash of a sounding note n of a section other than the melody's m with the lead, outside
// unison.
template <typename Cost>
void addLeadClashTerm(Cost& cost, std::int32_t section, const NoteInfo& n, std::int32_t m,
                      const ChoirStyle& style) noexcept
{
    if (n.fromLead == 1 || n.fromLead == 11)
        cost += style.leadClashCost;
    else if (n.fromLead == 0 && m > section)
        cost += 2.5f;
}

// The terms of a move's cost that depend on one section alone, from note p to note q (-1 rest),
// shared by the move's cost itself (float) and the lower bound (double); each term is added on
// its own, in this order.
template <typename Cost>
void addMotionTerms(Cost& cost, std::int32_t section, std::int32_t p, std::int32_t q, std::int32_t m,
                    const VoicingContext& context, const ChoirStyle& style) noexcept
{
    if ((p >= 0) != (q >= 0))
    {
        cost += 0.6f;
        return;
    }
    if (p < 0)
        return;
    const std::int32_t motion = q - p;
    if (section == m || style.unison)
    {
        if (context.previousLeadPitch >= 0)
            cost += 0.25f * static_cast<float>(std::abs(motion - (context.leadPitch - context.previousLeadPitch)));
        return;
    }
    const std::int32_t d = std::abs(motion);
    if (d == 0)
    {
        cost -= style.holdBonus;
        if (!context.chordChanged)
            cost -= style.heldChordHoldBonus;
    }
    else if (d <= 2)
    {
        cost += static_cast<float>(d) * style.stepCost;
        if ((section == 1 || section == 2) && context.chordChanged)
            cost -= style.innerStepBonus;
    }
    else
    {
        float leap = static_cast<float>(d - 2) * (section == 3 ? style.bassLeapCost : style.leapCost);
        if (section == 3 && (d == 5 || d == 7))
            leap *= 0.5f;
        cost += 2.0f * style.stepCost + leap;
        if (d > 7)
            cost += static_cast<float>(d - 7) * style.wideLeapCost * (section == 3 && d == 12 ? 0.3f : 1.0f);
    }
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
        cost += n->own;
        if (n->note < 0)
            continue;
        ++sounding;
        lowest = n;
        sung |= 1u << n->pc;
        if (n->toneRole >= 0 && n->toneRole < 5)
            ++roleCount[static_cast<std::size_t>(n->toneRole)];
    }

    if (sounding < 2)
        cost += 50.0f;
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

        std::int32_t leadingToneVoices = 0;
        for (const NoteInfo* n : v)
            leadingToneVoices += (n->note >= 0 && n->pc == setup.leadingTone) ? 1 : 0;
        addBassTerms(cost, leadingToneVoices, lowest, v, context, style, setup);
    }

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
            if (n.note >= 0 && i != m)
                addLeadClashTerm(cost, i, n, m, style);
        }
    }
    return cost;
}

} // namespace

TransitionFrom::TransitionFrom(const Voicing& previous, const VoicingContext& context, const ChoirStyle& style) noexcept
    : context_(context), style_(style)
{
    melody_ = melodySectionOf(context, style);
    resolutionRules_ = context.hasPrevious && context.chordChanged && !style.unison;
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
        for (std::int32_t j = 0; j < i; ++j)
        {
            const auto sj = static_cast<std::size_t>(j);
            const std::int32_t interval = pitchClass(notes_[sj] - notes_[si]);
            parallelPair_[sj][si] = notes_[sj] >= 0 && (interval == 0 || interval == 7);
            pairInterval_[sj][si] = interval;
        }
    }
}

[[gnu::noinline]] float TransitionFrom::to(const Voicing& next) const noexcept
{
    const VoicingContext& context = context_;
    const ChoirStyle& style = style_;
    const std::array<std::int32_t, kSectionCount>& p = notes_;
    const Notes q = notesOf(next);
    const std::int32_t m = melody_;
    float cost = 0.0f;
    std::array<bool, kSectionCount> both{};
    std::array<std::int32_t, kSectionCount> direction{};

    for (std::int32_t i = 0; i < kSectionCount; ++i)
    {
        const auto si = static_cast<std::size_t>(i);
        addMotionTerms(cost, i, p[si], q[si], m, context, style);
        if (p[si] >= 0 && q[si] >= 0)
        {
            both[si] = true;
            direction[si] = sign(q[si] - p[si]);
        }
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
            if (pairInterval_[sa][sb] == pitchClass(q[sa] - q[sb]))
                cost += style.parallelCost;
        }
    }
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
            if (p[si] < q[sj])
                cost += style.overlapCost;
            if (q[si] < p[sj])
                cost += style.overlapCost;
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
                if (q[si] != p[si] + 1)
                    cost += style.leadingToneCost * (i == 1 || i == 2 ? 0.5f : 1.0f);
            }
        }
        for (std::int32_t i = 0; i < kSectionCount; ++i)
        {
            const auto si = static_cast<std::size_t>(i);
            if (i == m || p[si] < 0 || q[si] < 0 || q[si] == p[si] || !previousSeventh_[si])
                continue;
            const std::int32_t fall = p[si] - q[si];
            if (fall != 1 && fall != 2)
                cost += style.seventhResolutionCost;
        }
    }

    if (context.afterGap)
        cost *= 0.4f;
    return cost;
}

namespace {

// Every section's admissible notes, from the highest down, then its rest when it may rest.
struct SectionLists
{
    std::array<std::array<NoteInfo, ChordVoicer::kPitchesPerSection + 1>, kSectionCount> entries{};
    std::array<std::int32_t, kSectionCount> sizes{};
};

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

// Largest gap between the soprano and the alto, or the alto and the tenor.
std::int32_t maxUpperGap(const ChoirStyle& style) noexcept
{
    return style.wideSpacingCost < 0.25f ? 26 : 21;
}

constexpr std::int32_t kMaxBassGap = 28;

// Whether a lower note (or rest) may stand under an upper reference (or rest).
constexpr bool fitsUnder(std::int32_t upper, std::int32_t lower, std::int32_t maxGap) noexcept
{
    return upper < 0 || lower < 0 || (lower <= upper && upper - lower <= maxGap);
}

std::uint64_t noiseSeedOf(const VoicingContext& context) noexcept
{
    return hashCombine3(context.seed, hashInput(context.takeIndex), hashInput(context.segmentIndex));
}

// Bell-shaped deviation of standard deviation 0.3 that later takes add to a candidate's cost.
[[gnu::noinline]] float candidateNoise(std::uint64_t noiseSeed, const Voicing& v) noexcept
{
    const std::uint64_t h = hashCombine(noiseSeed, v.packed());
    return 0.3f * kSqrt3
        * (hashUnit(h + 0x1234567u) + hashUnit(h) + hashUnit(h + 0xABCDEF01u) + hashUnit(h + 0x777777777ull) - 2.0f);
}

} // namespace

std::int32_t ChordVoicer::enumerateVoicings(const VoicingContext& context, const ChoirStyle& style) noexcept
{
    count_ = 0;
    const ChordToneSet tones = chordTones(context, style);
    const RoleTable roles = roleTable(context.chord);
    const CostSetup setup = costSetup(context, style);
    SectionLists lists;
    listSections(context, style, tones, roles, setup.melody, lists);
    const auto& entries = lists.entries;
    const auto& sizes = lists.sizes;

    const std::int32_t maxGap = maxUpperGap(style);
    const bool noisy = context.takeIndex > 0;
    const std::uint64_t noiseSeed = noisy ? noiseSeedOf(context) : 0;

    std::array<const NoteInfo*, kSectionCount> chosen{};
    for (std::int32_t a = 0; a < sizes[0]; ++a)
    {
        chosen[0] = &entries[0][static_cast<std::size_t>(a)];
        const std::int32_t s = chosen[0]->note;
        for (std::int32_t b = 0; b < sizes[1]; ++b)
        {
            chosen[1] = &entries[1][static_cast<std::size_t>(b)];
            const std::int32_t al = chosen[1]->note;
            if (!fitsUnder(s, al, maxGap))
                continue;
            const std::int32_t u2 = al >= 0 ? al : s;
            for (std::int32_t c = 0; c < sizes[2]; ++c)
            {
                chosen[2] = &entries[2][static_cast<std::size_t>(c)];
                const std::int32_t t = chosen[2]->note;
                if (!fitsUnder(u2, t, maxGap))
                    continue;
                const std::int32_t u3 = t >= 0 ? t : u2;
                for (std::int32_t d = 0; d < sizes[3]; ++d)
                {
                    chosen[3] = &entries[3][static_cast<std::size_t>(d)];
                    const std::int32_t bs = chosen[3]->note;
                    if (!fitsUnder(u3, bs, kMaxBassGap))
                        continue;
                    if (count_ >= kCapacity)
                        return count_;
                    VoicingCandidate& cand = candidates_[static_cast<std::size_t>(count_)];
                    cand.voicing.soprano = static_cast<std::int8_t>(s);
                    cand.voicing.alto = static_cast<std::int8_t>(al);
                    cand.voicing.tenor = static_cast<std::int8_t>(t);
                    cand.voicing.bass = static_cast<std::int8_t>(bs);
                    float cost = combinedCost(chosen, context, style, tones, setup);
                    if (noisy)
                        cost += candidateNoise(noiseSeed, cand.voicing);
                    cand.cost = cost;
                    ++count_;
                }
            }
        }
    }
    return count_;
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

ExtensionTerms extensionTerms(std::int32_t role, bool colour, const ChoirStyle& style) noexcept
{
    ExtensionTerms terms;
    addExtensionTerm(terms.ifSung, role, colour, true, style);
    addExtensionTerm(terms.ifNot, role, colour, false, style);
    return terms;
}

// The terms of a voicing's cost that depend on which chord roles sound, on the lowest note and on
// the outer notes (the same float terms as in combinedCost, summed in double), leaving out only
// the clashes around colour tones, which are never negative.
double roleTerms(const std::array<const NoteInfo*, kSectionCount>& v, const VoicingContext& context,
                 const ChoirStyle& style, const ChordToneSet& tones, const CostSetup& setup) noexcept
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
        const bool isSung = (sung >> tones.pitchClass[sk]) & 1u;
        addExtensionTerm(cost, tones.role[sk], tones.colour[sk] != 0, isSung, style);
    }
    addBassTerms(cost, leadingToneVoices, lowest, v, context, style, setup);
    return cost;
}

// A lower bound on roleTerms over every bass under the given soprano, alto and tenor: the bass
// adds at most one sounding note, so at most one role count rises by one and at most one more
// tone of the set is sung; the terms that are never negative are left out.
double upperRoleFloor(const std::array<const NoteInfo*, kSectionCount>& v, const VoicingContext& context,
                      const ChoirStyle& style, const ChordToneSet& tones) noexcept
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
        const ExtensionTerms term = extensionTerms(role, tones.colour[sk] != 0, style);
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

enum class BoundedOutcome
{
    chosen,    // the cheapest candidate was found
    none,      // there is no candidate
    unbounded, // the bounds do not apply
};

// The cheapest candidate (own cost plus the move from previous, when given), the earliest among
// equals, found without rating every candidate in full: a candidate or a whole branch is skipped
// only when a lower bound on its cost, less a margin wider than the float rounding of that cost,
// is above the best cost found so far. Candidates that are rated get exactly the float cost
// of the plain search, so the choice is the same. The lower bound of a branch is the sum of the
// terms its chosen notes fix (own, lead-clash, soprano-presence, motion, spacing and span terms;
// for a whole voicing also its role, bass and noise terms), the least such terms of the sections
// still open, and the most negative value every other term can take. As in the plain search,
// only the first kCapacity candidates count. Allocates nothing.
BoundedOutcome boundedChoice(const VoicingContext& context, const ChoirStyle& style, const Voicing* previous,
                             Voicing& best) noexcept
{
    if (!boundsHold(style))
        return BoundedOutcome::unbounded;
    const ChordToneSet tones = ChordVoicer::chordTones(context, style);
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
            const ExtensionTerms term = extensionTerms(role, tones.colour[sk] != 0, style);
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
                const double roleRaise = upperRoleFloor(chosen, context, style, tones) - roleFloor;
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
                    bound += roleTerms(chosen, context, style, tones, setup) + moveFloor - floor;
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

} // namespace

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
    return combinedCost(v, context, style, tones, costSetup(context, style));
}

float ChordVoicer::transitionCost(const Voicing& previous, const Voicing& next,
                                  const VoicingContext& context, const ChoirStyle& style) noexcept
{
    return TransitionFrom(previous, context, style).to(next);
}

Voicing ChordVoicer::chooseVoicing(const VoicingContext& context, std::uint8_t styleIndex,
                                   const Voicing* previous) noexcept
{
    const ChoirStyle style = takeStyle(choirStyle(styleIndex), context.takeIndex);
    Voicing chosen;
    const BoundedOutcome outcome = boundedChoice(context, style, previous, chosen);
    if (outcome == BoundedOutcome::chosen)
        return chosen;
    const std::int32_t n = outcome == BoundedOutcome::none ? 0 : enumerateVoicings(context, style);
    if (n > 0)
    {
        std::int32_t best = 0;
        float bestCost = 0.0f;
        const TransitionFrom from(previous != nullptr ? *previous : Voicing{}, context, style);
        for (std::int32_t i = 0; i < n; ++i)
        {
            const VoicingCandidate& c = candidates_[static_cast<std::size_t>(i)];
            float cost = c.cost;
            if (previous != nullptr)
                cost += from.to(c.voicing);
            if (i == 0 || cost < bestCost)
            {
                best = i;
                bestCost = cost;
            }
        }
        return candidates_[static_cast<std::size_t>(best)].voicing;
    }
    if (previous != nullptr)
        return *previous;
    const std::int32_t root = pitchClass(context.chord.root);
    Voicing v;
    v.soprano = static_cast<std::int8_t>(highestAtOrBelow(root, 70));
    v.alto = static_cast<std::int8_t>(highestAtOrBelow(root, 63));
    v.tenor = static_cast<std::int8_t>(highestAtOrBelow(root, 57));
    v.bass = static_cast<std::int8_t>(highestAtOrBelow(root, 50));
    return v;
}

} // namespace torvalune
