/*
 * Finds the recorded unit a renderer should play by pricing candidates and preferring the lowest
 * cost. The two SingerSource methods narrow the bank to one list of unit indices, by vowel row or
 * noise type; pickUnit prices that list with matchCost and lets the request's variant choose among
 * the near-best. nearestEnsembleUnit stands apart, with its own distance and a single winner.
 * Results point into the bank's unit vector, so they hold only while that vector lives unchanged.
 */
#include "banks/UnitSelection.h"

#include "settings/PhonemeTable.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace torvalune {

namespace {

constexpr int kMaxCandidates = 16;
constexpr float kCandidateMargin = 0.45f;

bool validIndex(const std::vector<BankUnit>& units, std::int32_t index) noexcept
{
    return index >= 0 && static_cast<std::size_t>(index) < units.size();
}

float pitchCost(float semitones) noexcept
{
    if (semitones <= 3.0f)
        return 0.35f * semitones;
    if (semitones <= 5.0f)
        return 1.05f + 1.5f * (semitones - 3.0f);
    if (semitones <= 8.0f)
        return 4.05f + 3.0f * (semitones - 5.0f);
    return 13.05f + 6.0f * (semitones - 8.0f);
}

} // namespace

float BankUnit::matchCost(const UnitRequest& request) const noexcept
{
    float cost = 0.0f;
    // A pitch of 0 on either side drops the pitch term, which also keeps zero out of the division
    // and the logarithm.
    if (request.pitchHz > 0.0f && pitchHz > 0.0f)
        cost = pitchCost(std::fabs(12.0f * std::log2(request.pitchHz / pitchHz)));
    cost += 1.5f * std::fabs(static_cast<float>(dynamic) - 2.0f * request.level);
    if (articulation != request.articulation)
        cost += 6.0f;
    if (unitClass == kUnitClassVoiced && sample != nullptr)
    {
        const float seconds = static_cast<float>(static_cast<double>(sample->samples.size())
                                                 / std::max(sample->sampleRate, 1.0));
        // Longer recordings earn a discount that stops growing at 1.5 seconds, where it is worth
        // 2.4, so a total cost can be negative.
        cost -= 1.6f * std::min(1.5f, seconds);
    }
    return cost;
}

const BankUnit* pickUnit(const std::vector<BankUnit>& units, const std::vector<std::int32_t>& list,
                         const UnitRequest& request) noexcept
{
    if (list.empty())
        return nullptr;

    float best = 1e9f;
    for (const std::int32_t index : list)
        if (validIndex(units, index))
            best = std::min(best, units[static_cast<std::size_t>(index)].matchCost(request));

    // Costs are recomputed rather than stored so that nothing is allocated. NaN and infinite
    // costs never qualify, so the count can be 0.
    std::array<std::int32_t, kMaxCandidates> candidates{};
    std::uint32_t count = 0;
    for (const std::int32_t index : list)
    {
        // The first 16 near-best units in list order are kept, not the 16 cheapest.
        if (count == kMaxCandidates)
            break;
        if (validIndex(units, index)
            && units[static_cast<std::size_t>(index)].matchCost(request) <= best + kCandidateMargin)
            candidates[count++] = index;
    }
    if (count == 0)
        return nullptr;
    // The unsigned cast keeps a negative variant in range: -1 with 4 candidates gives 4294967295 %
    // 4 = 3. The return above keeps the divisor from being 0.
    const std::uint32_t chosen = static_cast<std::uint32_t>(request.variant) % count;
    return &units[static_cast<std::size_t>(candidates[chosen])];
}

const BankUnit* SingerSource::voicedUnitFor(const UnitRequest& request) const noexcept
{
    if (!sampled || request.vowelRow < 0)
        return nullptr;
    const std::int32_t row = std::min(request.vowelRow, kFormantRecipeCount - 1);
    // A row with units of its own is used however badly they fit the pitch; the search below runs
    // only for an empty list.
    if (!units.byVowelRow[static_cast<std::size_t>(row)].empty())
        return pickUnit(units.units, units.byVowelRow[static_cast<std::size_t>(row)], request);

    // Stand in the nearest recorded vowel by F1 and F2; approximants and nasals never stand in.
    const VowelFormantRow& wanted = vowelFormants(row);
    std::int32_t bestRow = -1;
    float bestDistance = 0.0f;
    for (std::int32_t candidate = 0; candidate < kVowelRowCount; ++candidate)
    {
        if (units.byVowelRow[static_cast<std::size_t>(candidate)].empty())
            continue;
        const VowelFormantRow& other = vowelFormants(candidate);
        // Logarithms make the distance depend on frequency ratios, so 300 against 600 Hz counts as
        // much as 600 against 1200 Hz.
        const float d1 = std::log(wanted.F1 / other.F1);
        const float d2 = std::log(wanted.F2 / other.F2);
        const float distance = d1 * d1 + d2 * d2;
        if (bestRow < 0 || distance < bestDistance)
        {
            bestRow = candidate;
            bestDistance = distance;
        }
    }
    if (bestRow < 0)
        return nullptr;
    return pickUnit(units.units, units.byVowelRow[static_cast<std::size_t>(bestRow)], request);
}

const BankUnit* SingerSource::noiseUnitFor(const UnitRequest& request) const noexcept
{
    if (!sampled)
        return nullptr;
    const auto type = std::min<std::size_t>(request.noiseType, kNoiseTypeCount - 1);
    return pickUnit(units.units, units.byNoiseType[type], request);
}

const BankUnit* BankUnitSet::nearestEnsembleUnit(std::int32_t vowelRow, float pitchHz, float level) const noexcept
{
    const VowelFormantRow& wanted = vowelFormants(std::max(vowelRow, 0));
    const BankUnit* best = nullptr;
    float bestDistance = 0.0f;
    for (const std::int32_t index : ensembleUnits)
    {
        if (!validIndex(units, index))
            continue;
        const BankUnit& unit = units[static_cast<std::size_t>(index)];
        float distance = 0.0f;
        if (pitchHz > 0.0f && unit.pitchHz > 0.0f)
            distance += std::fabs(12.0f * std::log2(pitchHz / unit.pitchHz));
        // Only a different vowel adds a formant term, and a negative row is read as row 0 for its
        // formants.
        if (unit.vowelRow != vowelRow)
        {
            const VowelFormantRow& other = vowelFormants(std::max(unit.vowelRow, 0));
            distance += 6.0f * (std::fabs(std::log(wanted.F2 / other.F2)) + std::fabs(std::log(wanted.F1 / other.F1)));
        }
        distance += 2.0f * std::fabs(static_cast<float>(unit.dynamic) - 2.0f * level);
        if (best == nullptr || distance < bestDistance)
        {
            best = &unit;
            bestDistance = distance;
        }
    }
    return best;
}

std::uint8_t pitchDistanceClass(float semitones) noexcept
{
    const float d = std::fabs(semitones);
    if (d <= 3.0f)
        return 0;
    if (d <= 5.0f)
        return 1;
    if (d <= 8.0f)
        return 2;
    return 3;
}

const char* articulationName(std::uint8_t index) noexcept
{
    // The order is the meaning of the stored numbers: the VSBK loader writes 4 for a breath.
    static constexpr const char* kNames[kArticulationCount] = {
        "sustain", "attack", "release", "transition", "breath", "whisper", "shout"};
    return kNames[std::min<std::size_t>(index, kArticulationCount - 1)];
}

} // namespace torvalune
