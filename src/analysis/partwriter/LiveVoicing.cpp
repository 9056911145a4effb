/*
 * Distributes live held notes over the four sections and singers over divisi groups. Held notes
 * are folded, sorted and run through a table that finds the cheapest assignment, with
 * sectionNoteCost as the price of each placement; a walk back through the table then recovers the
 * sections. If the notes don't fit the allowed places, an even split replaces the table's answer,
 * and empty sections can be filled afterwards from their neighbours. splitDivisi and
 * initVoiceSlots work on their own. The caller owns all state, including the previous assignment
 * that steadies the next one.
 */
#include "analysis/partwriter/LiveVoicing.h"

#include "analysis/partwriter/ChordVoicer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace torvalune {

namespace {

// Marks a table cell that no assignment reaches. Such cells are skipped as predecessors, and an
// end cost still at this value selects the even split.
constexpr float kUnreached = 1e9f;

// Folds a note into 36..86 by whole octaves.
std::int32_t foldIntoCompass(std::int32_t note) noexcept
{
    // The wider type keeps the subtraction from overflowing for extreme input. The division rounds
    // up: 20 is 16 too low, (16 + 11) / 12 gives 2 octaves, so it becomes 44.
    const std::int64_t n = note;
    if (n < 36)
        return static_cast<std::int32_t>(n + 12 * ((36 - n + 11) / 12));
    if (n > 86)
        return static_cast<std::int32_t>(n - 12 * ((n - 86 + 11) / 12));
    return note;
}

} // namespace

float sectionNoteCost(std::int32_t note, std::int32_t section, const PartNotes* previous) noexcept
{
    const std::int32_t s = std::clamp(section, 0, 3);
    const SectionRange& r = sectionRanges[static_cast<std::size_t>(s)];
    // The base of 100 outweighs ordinary range costs, so such a section is taken only when the
    // alternatives are as bad. Closeness to previous notes earns nothing here.
    if (note < r.absLow || note > r.absHigh)
        return 100.0f + static_cast<float>(std::min(std::abs(note - r.absHigh), std::abs(note - r.absLow)));
    // d is 0 inside the ideal band, reaches 1 at the comfort limit and keeps growing beyond it.
    // The max guards against a zero width where both limits coincide.
    float d = 0.0f;
    if (note < r.idealLow)
        d = static_cast<float>(r.idealLow - note) / static_cast<float>(std::max(1, r.idealLow - r.comfortLow));
    else if (note > r.idealHigh)
        d = static_cast<float>(note - r.idealHigh) / static_cast<float>(std::max(1, r.comfortHigh - r.idealHigh));
    // Distance from the centre is a mild preference, 0.15 per octave, while reaching the comfort
    // limit costs 3.
    const float cost = static_cast<float>(std::abs(note - r.centre())) * 0.15f / 12.0f + 3.0f * d;
    if (previous != nullptr)
    {
        const auto ss = static_cast<std::size_t>(s);
        const std::int32_t used = std::min<std::int32_t>(previous->count[ss], PartNotes::kMaxNotes);
        for (std::int32_t k = 0; k < used; ++k)
        {
            // A match within 7 semitones earns the discount once, however many previous notes are
            // near. The result may be negative: a note at the centre costs -2.5.
            if (std::abs(previous->notes[ss][static_cast<std::size_t>(k)] - note) < 8)
                return cost - 2.5f;
        }
    }
    return cost;
}

// previous must not be the same object as out, because out is cleared before previous is read.
void assignHeldNotesToSections(const std::int32_t* notes, std::int32_t count, const HeldNoteOptions& options,
                               PartNotes& out, const PartNotes* previous) noexcept
{
    out = PartNotes{};
    if (notes == nullptr || count < 1)
        return;

    std::array<std::int32_t, kMaxHeldNotes> kept{};
    std::int32_t m = 0;
    for (std::int32_t i = 0; i < count; ++i)
    {
        // With 14 notes, indices 6 and 7 are dropped. This keeps the outer notes only if the input
        // is ascending, and it limits m to the 12 places in kept.
        if (count > kMaxHeldNotes && i >= 6 && i < count - 6)
            continue;
        kept[static_cast<std::size_t>(m++)] = foldIntoCompass(notes[i]);
    }
    // Folding can break the order: 35 becomes 47 and lands above 40. The table relies on ascending
    // notes to keep the sections from crossing.
    std::sort(kept.begin(), kept.begin() + m);
    const std::int32_t perSection = std::clamp(options.notesPerSection, 1, 3);

    // cost[i][k][c]: notes 0..i assigned, note i the c-th note of step k's section (step k is
    // section 3 - k, visited from the bass up).
    struct Cell
    {
        // The back fields name the cell of the note before this one; they stay -1 for the first
        // note and for unreached cells.
        float cost = kUnreached;
        std::int8_t backStep = -1;
        std::int8_t backPlace = -1;
    };
    std::array<std::array<std::array<Cell, 4>, 4>, kMaxHeldNotes> table{};

    // The lowest note may start in any section, so sections below it can stay empty at no cost.
    for (std::int32_t k = 0; k < 4; ++k)
        table[0][static_cast<std::size_t>(k)][1].cost = sectionNoteCost(kept[0], 3 - k, previous);
    for (std::int32_t i = 1; i < m; ++i)
    {
        const auto& before = table[static_cast<std::size_t>(i - 1)];
        auto& here = table[static_cast<std::size_t>(i)];
        for (std::int32_t k = 0; k < 4; ++k)
        {
            const auto sk = static_cast<std::size_t>(k);
            const float own = sectionNoteCost(kept[static_cast<std::size_t>(i)], 3 - k, previous);
            // Staying in the section moves on one place and costs 1.2 extra, which favours
            // spreading notes unless the ranges or the previous assignment outweigh it.
            for (std::int32_t c = 2; c <= perSection; ++c)
            {
                const float prior = before[sk][static_cast<std::size_t>(c - 1)].cost;
                if (prior >= kUnreached)
                    continue;
                const float value = own + prior + 1.2f;
                Cell& cell = here[sk][static_cast<std::size_t>(c)];
                if (value < cell.cost)
                    cell = {value, static_cast<std::int8_t>(k), static_cast<std::int8_t>(c - 1)};
            }
            // A section is entered only from a lower one, possibly skipping some between, so a
            // higher note never goes to a lower section. On equal cost the first candidate found
            // stays.
            for (std::int32_t kb = 0; kb < k; ++kb)
            {
                for (std::int32_t cb = 1; cb <= perSection; ++cb)
                {
                    const float prior = before[static_cast<std::size_t>(kb)][static_cast<std::size_t>(cb)].cost;
                    if (prior >= kUnreached)
                        continue;
                    const float value = own + prior;
                    Cell& cell = here[sk][1];
                    if (value < cell.cost)
                        cell = {value, static_cast<std::int8_t>(kb), static_cast<std::int8_t>(cb)};
                }
            }
        }
    }

    std::int32_t endStep = -1;
    std::int32_t endPlace = -1;
    float endCost = kUnreached;
    const auto& last = table[static_cast<std::size_t>(m - 1)];
    for (std::int32_t k = 0; k < 4; ++k)
    {
        // A complete path exists when m is at most 4 times perSection; five notes at one per
        // section reach no cell.
        for (std::int32_t c = 1; c <= perSection; ++c)
        {
            const float cost = last[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)].cost;
            if (cost < endCost)
            {
                endCost = cost;
                endStep = k;
                endPlace = c;
            }
        }
    }

    if (endCost < kUnreached)
    {
        std::array<std::int32_t, kMaxHeldNotes> sectionOf{};
        std::int32_t k = endStep;
        std::int32_t c = endPlace;
        // Each cell gives the section of note i and points to the cell of note i - 1, so the
        // sections come out from the last note to the first.
        for (std::int32_t i = m - 1; i >= 0; --i)
        {
            sectionOf[static_cast<std::size_t>(i)] = 3 - k;
            const Cell& cell = table[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
            k = cell.backStep;
            c = cell.backPlace;
            if (i > 0 && (k < 0 || c < 1))
                break; // cannot happen for a reached cell; guards the table walk
        }
        // Soprano, alto and tenor receive their notes from the top down, the bass from the bottom
        // up, so the outermost note of each section comes first.
        for (std::int32_t s = 0; s < 3; ++s)
        {
            for (std::int32_t i = m - 1; i >= 0; --i)
            {
                if (sectionOf[static_cast<std::size_t>(i)] == s)
                    out.add(s, kept[static_cast<std::size_t>(i)]);
            }
        }
        for (std::int32_t i = 0; i < m; ++i)
        {
            if (sectionOf[static_cast<std::size_t>(i)] == 3)
                out.add(3, kept[static_cast<std::size_t>(i)]);
        }
    }
    else
    {
        // Ignores cost and notesPerSection. Five notes give steps 0, 0, 1, 2, 3: two for the bass
        // and one for each other section.
        for (std::int32_t j = 0; j < m; ++j)
            out.add(3 - std::min(4 * j / m, 3), kept[static_cast<std::size_t>(j)]);
    }

    if (!options.fillEmptySections)
        return;
    // The copy keeps a section filled in this loop from serving as the source for another.
    const PartNotes before = out;
    for (std::int32_t s = 0; s < kSectionCount; ++s)
    {
        if (before.count[static_cast<std::size_t>(s)] != 0)
            continue;
        std::int32_t source = -1;
        for (std::int32_t d = 1; d <= 3 && source < 0; ++d)
        {
            // The nearest section with notes wins, and at equal distance the lower voice: an empty
            // alto copies from the tenor before the soprano.
            if (s + d < kSectionCount && before.count[static_cast<std::size_t>(s + d)] > 0)
                source = s + d;
            else if (s - d >= 0 && before.count[static_cast<std::size_t>(s - d)] > 0)
                source = s - d;
        }
        if (source < 0)
            continue;
        const auto& sourceNotes = before.notes[static_cast<std::size_t>(source)];
        const std::int32_t used = std::min<std::int32_t>(before.count[static_cast<std::size_t>(source)], PartNotes::kMaxNotes);
        std::int32_t ref = sourceNotes[0];
        // Picks the source note facing the empty section: the highest of a lower voice or the
        // lowest of a higher one.
        for (std::int32_t k = 1; k < used; ++k)
        {
            const std::int32_t note = sourceNotes[static_cast<std::size_t>(k)];
            ref = source > s ? std::max(ref, note) : std::min(ref, note);
        }
        const SectionRange& r = sectionRanges[static_cast<std::size_t>(s)];
        std::int32_t best = -1;
        std::int32_t bestCost = 0;
        for (std::int32_t octave = -3; octave <= 3; ++octave)
        {
            const std::int32_t pitch = ref + 12 * octave;
            if (pitch < r.absLow || pitch > r.absHigh)
                continue;
            // Leaving the ideal band counts like another octave of distance from the centre. On a
            // tie the lower pitch stays, and a section with no octave in range remains empty.
            const std::int32_t cost = std::abs(pitch - r.centre()) + ((pitch < r.idealLow || pitch > r.idealHigh) ? 12 : 0);
            if (best < 0 || cost < bestCost)
            {
                best = pitch;
                bestCost = cost;
            }
        }
        if (best >= 0)
            out.add(s, best);
    }
}

void splitDivisi(std::int32_t singers, std::int32_t parts, bool divisiOn, float firstShare,
                 std::span<std::uint8_t> groupOfSinger, std::array<std::int32_t, 3>& groupSizes) noexcept
{
    groupSizes = {0, 0, 0};
    // With no singers or an empty span, the sizes stay zero and no group is written.
    const std::int32_t n = std::min<std::int32_t>(singers, static_cast<std::int32_t>(groupOfSinger.size()));
    if (n <= 0)
        return;
    const auto fill = [&](std::uint8_t group) {
        for (std::int32_t i = 0; i < n; ++i)
            groupOfSinger[static_cast<std::size_t>(i)] = group;
    };
    if (parts <= 0)
    {
        fill(kNoDivisiGroup);
        return;
    }
    if (!divisiOn || parts == 1)
    {
        fill(0);
        groupSizes[0] = n;
        return;
    }
    // Never more groups than singers, so each group can have at least one.
    const std::int32_t g = std::min({parts, n, 3});
    // A share that is not a number counts as 0 (groups as equal as possible).
    const double share = firstShare >= 0.0f ? std::min(static_cast<double>(firstShare), 1.0) : 0.0;
    // n x (1/g + (1 - 1/g) x share), written as n x (1 + (g - 1) x share) / g so that only the
    // last step rounds and a share that gives an exact half rounds away from zero.
    const auto first = static_cast<std::int32_t>(std::lround(
        static_cast<double>(n) * (1.0 + static_cast<double>(g - 1) * share) / static_cast<double>(g)));
    // Leaves at least one singer per other group. With 24 singers, 3 parts and share 0.5, the
    // first group gets 24 x 2 / 3 = 16; share 1 gives 24, cut to 22.
    groupSizes[0] = std::clamp(first, 1, n - g + 1);
    std::int32_t rest = n - groupSizes[0];
    for (std::int32_t k = 1; k < g; ++k)
    {
        const std::int32_t left = g - k;
        // Rounds up, so earlier groups take the surplus: 10 singers in three equal parts become 3,
        // then 4 of the remaining 7, then 3.
        const std::int32_t take = (rest + left - 1) / left;
        groupSizes[static_cast<std::size_t>(k)] = take;
        rest -= take;
    }
    std::int32_t i = 0;
    for (std::int32_t k = 0; k < 3; ++k)
    {
        for (std::int32_t j = 0; j < groupSizes[static_cast<std::size_t>(k)] && i < n; ++j)
            groupOfSinger[static_cast<std::size_t>(i++)] = static_cast<std::uint8_t>(k);
    }
    for (; i < n; ++i)
        groupOfSinger[static_cast<std::size_t>(i)] = 0;
}

// Sets positions and facings explicitly because the struct's own initialisers zero them, and a
// zero facing is no unit vector. Returns the same object, not a copy.
StageLayout& initVoiceSlots(StageLayout& layout) noexcept
{
    for (auto& p : layout.position)
        p = {0.0f, 3.0f, 1.6f};
    for (auto& f : layout.facing)
        f = {0.0f, -1.0f, 0.0f};
    for (auto& c : layout.sectionCentre)
        c = {0.0f, 0.0f, 0.0f};
    layout.sectionCount.fill(0);
    for (auto& o : layout.offset)
        o = {0.0f, 0.0f};
    return layout;
}

} // namespace torvalune
