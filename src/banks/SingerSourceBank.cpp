/*
 * Fills a singer bank and answers lookups on it. Singers and units sit in plain vectors, and index
 * lists beside them record positions, so entries must be added through addSinger and addUnit to be
 * found. singerFor reads those lists to map a voice slot to a singer, and copySingersFrom combines
 * it with addSinger to carry singers between banks. Pointers returned by singerFor point into the
 * vector and are invalidated when adding a singer makes it grow.
 */
#include "banks/SingerSourceBank.h"

#include <algorithm>

namespace torvalune {

std::shared_ptr<SampleData> makeSampleData()
{
    return std::make_shared<SampleData>();
}

void BankUnitSet::addUnit(const BankUnit& unit)
{
    const auto index = static_cast<std::int32_t>(units.size());
    units.push_back(unit);
    // Replaces whatever index the caller's unit carried.
    units.back().index = index;

    if (unit.unitClass == kUnitClassEnsemble)
    {
        ensembleUnits.push_back(index);
    }
    else if (unit.unitClass == 0 || unit.unitClass == kUnitClassVoiced)
    {
        // The row indexes a fixed array, so the range test must come before the access.
        if (unit.vowelRow >= 0 && unit.vowelRow < kFormantRecipeCount)
            byVowelRow[static_cast<std::size_t>(unit.vowelRow)].push_back(index);
    }
    else if (unit.noiseType >= 1 && unit.noiseType < kNoiseTypeCount)
    {
        byNoiseType[unit.noiseType].push_back(index);
    }
}

std::int32_t SingerSourceBank::addSinger(SingerSource singer)
{
    const auto index = static_cast<std::int32_t>(singers.size());
    const std::int32_t section = std::clamp(singer.section, 0, kSectionCount - 1);
    sectionSingers[static_cast<std::size_t>(section)].push_back(index);
    singers.push_back(std::move(singer));
    return index;
}

const SingerSource* SingerSourceBank::singerFor(std::int32_t section, std::int32_t index) const noexcept
{
    const std::int32_t s = std::clamp(section, 0, kSectionCount - 1);
    const auto i = static_cast<std::size_t>(std::max(0, index));
    const std::vector<std::int32_t>& list = sectionSingers[static_cast<std::size_t>(s)];
    if (!list.empty())
    {
        // Slots wrap around: with 12 singers, slot 14 gives entry 2.
        const std::int32_t singer = list[i % list.size()];
        if (singer >= 0 && static_cast<std::size_t>(singer) < singers.size())
            return &singers[static_cast<std::size_t>(singer)];
        return nullptr;
    }
    if (singers.empty())
        return nullptr;
    return &singers[i % singers.size()];
}

// A count above the section's size repeats singers: 5 singers and a count of 12 give entries 0 to
// 4 twice, then 0 and 1. When `from` has none in the section, singers of other sections are copied
// and filed under their own section, not the requested one.
void SingerSourceBank::copySingersFrom(const SingerSourceBank& from, std::int32_t section, std::int32_t count)
{
    for (std::int32_t i = 0; i < count; ++i)
        if (const SingerSource* singer = from.singerFor(section, i))
            addSinger(*singer);
}

std::string SingerSourceBank::describe() const
{
    static constexpr const char* kLetters[kSectionCount] = {"S", "A", "T", "B"};

    std::string line = name;
    if (development)
        line += " [DEVELOPMENT ONLY]";
    line += ": ";
    for (int s = 0; s < kSectionCount; ++s)
    {
        line += kLetters[s];
        line += "=";
        line += std::to_string(sectionSingers[static_cast<std::size_t>(s)].size());
        line += " ";
    }

    // Counts the singers' own units only; ensemble units are not in the total and show up as a
    // layer letter instead.
    std::size_t sampledSingers = 0;
    std::size_t recordedUnits = 0;
    for (const SingerSource& singer : singers)
    {
        sampledSingers += singer.sampled ? 1 : 0;
        recordedUnits += singer.units.units.size();
    }
    line += "| sampled singers " + std::to_string(sampledSingers) + ", recorded units "
            + std::to_string(recordedUnits);

    for (int s = 0; s < kSectionCount; ++s)
        if (!ensembles[static_cast<std::size_t>(s)].units.empty())
            line += std::string(" | ensemble layer ") + kLetters[s];
    return line;
}

std::unique_ptr<SingerSourceBank> makeEmptyBank()
{
    auto bank = std::make_unique<SingerSourceBank>();
    bank->name = "Development Bank";
    bank->development = true;
    return bank;
}

} // namespace torvalune
