/*
 * Chooses which note each of four sections sings under a lead note by finding the cheapest
 * combination. The chord and style give a set of allowed pitch classes, from which per-section
 * note lists are drawn and combined from soprano down to bass. chooseVoicing adjusts the style for
 * the take and tries a bounded search first; the full enumeration runs only if that search leaves
 * the matter open. Each enumeration overwrites the shared candidate buffer and count, so results
 * must be read before the next one.
 */
#include "analysis/partwriter/ChordVoicer.h"

#include "analysis/partwriter/VoicingSearch.h"
#include "settings/HashCombine.h"

#include <algorithm>

namespace torvalune {

using namespace voicing;

namespace {

// The highest pitch of class pitchClass at or below limit.
constexpr std::int32_t highestAtOrBelow(std::int32_t pc, std::int32_t limit) noexcept
{
    // For class 0 and limit 70, 70 - 0 has class 10, giving 60.
    return limit - pitchClass(limit - pc);
}

} // namespace

void ChordToneSet::add(std::int32_t pc, std::int32_t toneRole, std::uint8_t isColour) noexcept
{
    // Wrapping here lets callers pass sums such as root + 11. The qualified name is needed because
    // the member array hides the function. A class already present keeps its first role and colour
    // flag.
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
    // The second modulo handles negative indices: -1 gives -1, then 3.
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
        // A chance of 0 stays 0, so this take adds no colour to a style without any. A chance
        // capped at 1 always succeeds, since hashUnit stays below 1.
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
    // A tone with role -1 is in the set but does not count as singable.
    return i >= 0 && tones.role[static_cast<std::size_t>(i)] != -1;
}

ChordVoicer::ChordVoicer() : candidates_(static_cast<std::size_t>(kCapacity)) {}

ChordToneSet ChordVoicer::chordTones(const VoicingContext& context, const ChoirStyle& style) noexcept
{
    ChordToneSet set;
    const std::int32_t leadClass = pitchClass(context.leadPitch);
    if (style.unison)
    {
        // The lead's class acts as the root here, whatever the chord is.
        set.add(leadClass, kRoleRoot, 0);
        return set;
    }
    const Chord& chord = context.chord;
    const std::int32_t toneCount = chordToneCount(chord);
    for (std::int32_t n = 0; n < toneCount; ++n)
        set.add(chordTone(chord, n), chordToneRole(chord, n), 0);
    if (context.uncertainChord)
        return set;

    // Segments sharing a seed and chord change count get the same draws, so the colour does not
    // flicker while a chord lasts. The two XOR constants keep the seventh and ninth draws apart.
    const std::uint64_t h = hashCombine(context.seed, hashInput(context.chordChangeCount));
    const auto refused = [leadClass](std::int32_t pc) {
        const std::int32_t above = pitchClass(pc - leadClass);
        // Refuses tones a semitone above or below the lead's class: with lead class 0, those are
        // classes 1 and 11.
        return above == 1 || above == 11;
    };
    const std::int32_t root = chord.root;

    if ((chord.type == 0 || chord.type == 1 || chord.type == 2)
        && style.seventhColourChance > hashUnit(h ^ 0x7777u))
    {
        std::int32_t interval = 0;
        // Type 0 tries 11 first and falls back to 10 if that is out of scale or barred by the
        // style; types 1 and 2 try only 10. A choice later refused for clashing with the lead is
        // not replaced by the other.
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
    // Take 0 gets no noise, so its costs are the plain ones.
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
            // A resting section passes on the voice above it, so gaps are measured between
            // sounding neighbours: with soprano 72 and alto resting, the tenor is checked against
            // 72.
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
                    // A full buffer ends the whole enumeration; combinations later in the order
                    // are never rated.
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

Voicing ChordVoicer::chooseVoicing(const VoicingContext& context, std::uint8_t styleIndex,
                                   const Voicing* previous) noexcept
{
    const ChoirStyle style = takeStyle(choirStyle(styleIndex), context.takeIndex);
    Voicing chosen;
    const BoundedOutcome outcome = boundedChoice(context, style, previous, chosen);
    if (outcome == BoundedOutcome::chosen)
        return chosen;
    // The outcome none skips enumeration and goes straight to the fallbacks.
    const std::int32_t n = outcome == BoundedOutcome::none ? 0 : enumerateVoicings(context, style);
    if (n > 0)
    {
        std::int32_t best = 0;
        float bestCost = 0.0f;
        // Built once for the loop; with no previous voicing it holds rests and is never consulted.
        const TransitionFrom from(previous != nullptr ? *previous : Voicing{}, context, style);
        for (std::int32_t i = 0; i < n; ++i)
        {
            const VoicingCandidate& c = candidates_[static_cast<std::size_t>(i)];
            float cost = c.cost;
            if (previous != nullptr)
                cost += from.to(c.voicing);
            // The first candidate always sets the starting cost, and the strict comparison lets
            // the earliest one win a tie.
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
    // Root class 0 gives 60, 60, 48 and 48. Each limit minus 11 is still no lower than its
    // section's absLow, so every root lands in range.
    const std::int32_t root = pitchClass(context.chord.root);
    Voicing v;
    v.soprano = static_cast<std::int8_t>(highestAtOrBelow(root, 70));
    v.alto = static_cast<std::int8_t>(highestAtOrBelow(root, 63));
    v.tenor = static_cast<std::int8_t>(highestAtOrBelow(root, 57));
    v.bass = static_cast<std::int8_t>(highestAtOrBelow(root, 50));
    return v;
}

} // namespace torvalune
