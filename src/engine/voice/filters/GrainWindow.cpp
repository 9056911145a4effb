/*
 * Computes the cosine table on the first call and returns that same constant array afterwards, so
 * reading a grain's window needs no trigonometry.
 */
#include "engine/voice/filters/GrainWindow.h"

#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

std::array<float, 1026> makeHannTable() noexcept
{
    std::array<float, 1026> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        // The last entry repeats the one before, closing at 0.
        const double x = static_cast<double>(i < 1024 ? i : 1024) / 1024.0;
        table[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * x));
    }
    return table;
}

} // namespace

const std::array<float, 1026>& hannTable() noexcept
{
    static const std::array<float, 1026> table = makeHannTable();
    return table;
}

} // namespace torvalune
