#pragma once

#include <cstdint>
#include <cstring>

namespace torvalune::test {

inline constexpr std::uint64_t kSampleHashStart = 0xcbf29ce484222325ull;

// FNV-1a over the bits of n samples, so that one changed rounding anywhere changes the hash.
inline std::uint64_t hashSamples(std::uint64_t h, const float* samples, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, samples + i, sizeof bits);
        for (int b = 0; b < 4; ++b)
        {
            h ^= (bits >> (8 * b)) & 0xffu;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

} // namespace torvalune::test
