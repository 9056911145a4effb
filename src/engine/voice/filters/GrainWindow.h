#pragma once

#include <array>

namespace torvalune {

// The re-voicing grains' Hann window: entry i = 0.5 - 0.5 cos(2 pi min(i, 1024) / 1024), 1026
// entries so that a read at 1024 has a right neighbour. Built on first use under the language's
// thread-safe one-time initialisation, read-only afterwards; the first use is in prepare.
const std::array<float, 1026>& hannTable() noexcept;

// The window at x in [0, 1], read at x x 1024 with linear interpolation. Audio thread.
inline float grainWindow(const std::array<float, 1026>& table, float x) noexcept
{
    float at = x * 1024.0f;
    at = at > 0.0f ? (at < 1024.0f ? at : 1024.0f) : 0.0f;
    const auto i = static_cast<int>(at);
    const float f = at - static_cast<float>(i);
    return table[static_cast<std::size_t>(i)] + (table[static_cast<std::size_t>(i) + 1] - table[static_cast<std::size_t>(i)]) * f;
}

} // namespace torvalune
