#pragma once

// The cost of a voicing and its terms, shared by the plain enumeration and the bounded search.
// The term helpers are templates over the accumulator: the cost itself sums them in float, the
// search's lower bounds in double, and both add every term on its own in the same order. They
// are forced inline: the search calls them in its innermost loops.

#include "analysis/partwriter/ChordVoicer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace torvalune::voicing {

constexpr float kSqrt3 = 1.7320508f;

// Chord role (ChordRole, -1 none) per pitch class.
using RoleTable = std::array<std::int8_t, 12>;

RoleTable roleTable(const Chord& chord) noexcept;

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
                      const ChordToneSet& tones, const RoleTable& roles) noexcept;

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

CostSetup costSetup(const VoicingContext& context, const ChoirStyle& style) noexcept;

// The root, third and fifth doubling terms of a voicing's cost from the count of each role sung,
// shared by the cost itself (float) and its lower bound (double); each term is added on its own.
template <typename Cost>
[[gnu::always_inline]] inline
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
[[gnu::always_inline]] inline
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
[[gnu::always_inline]] inline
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
[[gnu::always_inline]] inline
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
[[gnu::always_inline]] inline
void addSpanTerm(Cost& cost, std::int32_t s, std::int32_t b, const ChoirStyle& style) noexcept
{
    cost += std::fabs(static_cast<float>(s - b) - style.targetSpan) * style.spanWeight;
}

// The clash of a sounding note n of a section other than the melody's m with the lead, outside
// unison.
template <typename Cost>
[[gnu::always_inline]] inline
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
[[gnu::always_inline]] inline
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

// A voicing's own cost from its sections' notes, soprano first.
float combinedCost(const std::array<const NoteInfo*, kSectionCount>& v, const VoicingContext& context,
                   const ChoirStyle& style, const ChordToneSet& tones, const CostSetup& setup) noexcept;

// The seed of the candidate noise of later takes.
std::uint64_t noiseSeedOf(const VoicingContext& context) noexcept;

// Bell-shaped deviation of standard deviation 0.3 that later takes add to a candidate's cost.
float candidateNoise(std::uint64_t noiseSeed, const Voicing& v) noexcept;

} // namespace torvalune::voicing
