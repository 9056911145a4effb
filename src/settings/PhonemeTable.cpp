/*
 * Looks up phoneme data in constant tables: names by a linear scan, ids and formant rows by an
 * index forced into range first, so an out-of-range number still yields a row.
 */
#include "settings/PhonemeTable.h"

#include <algorithm>

namespace torvalune {

std::uint8_t phonemeFromName(std::string_view name) noexcept
{
    for (int id = 0; id < kPhonemeCount; ++id)
        if (name == PhonemeTable[static_cast<std::size_t>(id)].name)
            return static_cast<std::uint8_t>(id);
    return 0;
}

const PhonemeInfo& phonemeInfo(std::uint8_t id) noexcept
{
    // The id is unsigned, so one upper test is enough: 40 stays 40, 41 becomes 0.
    return PhonemeTable[id < kPhonemeCount ? id : 0];
}

const VowelFormantRow& vowelFormants(std::int32_t row) noexcept
{
    return VowelFormantTable[static_cast<std::size_t>(std::clamp(row, 0, kVowelFormantRowCount - 1))];
}

std::uint8_t phonemeForFormantRow(std::int32_t row) noexcept
{
    return kFormantRowPhonemes[static_cast<std::size_t>(std::clamp(row, 0, kVowelFormantRowCount - 1))];
}

} // namespace torvalune
