#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace torvalune {

// lo for NaN and for values below lo, hi above hi: a clamp that keeps bad control values out of
// filter states.
inline float clampFinite(float x, float lo, float hi) noexcept
{
    return x > lo ? (x < hi ? x : hi) : lo;
}

// Truncation toward zero to int32, saturating (and 0 for NaN), for sample counts made from
// caller-given durations.
inline std::int32_t toSampleCount(double x) noexcept
{
    if (!(x > -2147483648.0))
        return std::isnan(x) ? 0 : std::numeric_limits<std::int32_t>::min();
    if (x >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(x);
}

inline void flushTiny(float& v) noexcept
{
    if (v < 1e-20f && v > -1e-20f)
        v = 0.0f;
}

} // namespace torvalune
