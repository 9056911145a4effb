/*
 * Collects the distinct notes each section sings and turns hashes into fractions for chance
 * decisions.
 */
#include "analysis/partwriter/ArrangedTake.h"

#include "settings/HashCombine.h"

namespace torvalune {

void PartNotes::add(std::int32_t section, std::int32_t note) noexcept
{
    // The upper limit of 127 is also the largest value an int8_t slot holds.
    if (section < 0 || section >= kSectionCount || note < 0 || note > 127)
        return;
    auto& used = count[static_cast<std::size_t>(section)];
    auto& list = notes[static_cast<std::size_t>(section)];
    if (used >= kMaxNotes)
        return;
    for (std::uint8_t i = 0; i < used; ++i)
    {
        if (list[i] == note)
            return;
    }
    list[used] = static_cast<std::int8_t>(note);
    ++used;
}

float hashUnit(std::uint64_t h) noexcept
{
    // A float holds 24 bits exactly, so the largest result is 16777215/16777216, never rounded up
    // to 1.
    return static_cast<float>(mix64(h) >> 40) * (1.0f / 16777216.0f);
}

} // namespace torvalune
