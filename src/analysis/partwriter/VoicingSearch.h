#pragma once

// The candidate space of a moment, walked by the plain enumeration and the bounded search.

#include "analysis/partwriter/VoicingCost.h"

#include <array>
#include <cstdint>

namespace torvalune::voicing {

// Every section's admissible notes, from the highest down, then its rest when it may rest.
struct SectionLists
{
    std::array<std::array<NoteInfo, ChordVoicer::kPitchesPerSection + 1>, kSectionCount> entries{};
    std::array<std::int32_t, kSectionCount> sizes{};
};

void listSections(const VoicingContext& context, const ChoirStyle& style, const ChordToneSet& tones,
                  const RoleTable& roles, std::int32_t m, SectionLists& lists) noexcept;

// Largest gap between the soprano and the alto, or the alto and the tenor.
constexpr std::int32_t maxUpperGap(const ChoirStyle& style) noexcept
{
    return style.wideSpacingCost < 0.25f ? 26 : 21;
}

// Largest gap between the tenor and the bass.
constexpr std::int32_t kMaxBassGap = 28;

// Whether a lower note (or rest) may stand under an upper reference (or rest).
constexpr bool fitsUnder(std::int32_t upper, std::int32_t lower, std::int32_t maxGap) noexcept
{
    return upper < 0 || lower < 0 || (lower <= upper && upper - lower <= maxGap);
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
                             Voicing& best) noexcept;

} // namespace torvalune::voicing
