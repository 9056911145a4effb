#pragma once

#include <bit>
#include <cstdint>

namespace torvalune {

// The binary32 value exactly equal to an IEEE 754 binary16 value: subnormals are normalised,
// signed zeros and infinities kept, and a NaN keeps its 10 payload bits (shifted to the top of
// the binary32 mantissa).
inline float widenHalf(std::uint16_t half) noexcept
{
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    const std::uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0)
    {
        // mantissa x 2^-24, exact in binary32 (at most 10 significant bits, a power-of-two scale).
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
    }
    if (exponent == 31)
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

} // namespace torvalune
