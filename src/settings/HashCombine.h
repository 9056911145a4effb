#pragma once

#include <cstdint>

namespace torvalune {

// Seed and key mixing used wherever a result must be reproducible from its inputs (generator
// seeds, fingerprints, cache keys). Keys computed here are compared with keys computed on other
// threads and at other times, so these must stay bit-exact. Pure; safe on the audio thread.

inline constexpr std::uint64_t kHashGolden = 0x9e3779b97f4a7c15ull;

// SplitMix64's output step applied to x + golden ratio.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept
{
    std::uint64_t z = x + kHashGolden;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

constexpr std::uint64_t hashCombine(std::uint64_t seed, std::uint64_t value) noexcept
{
    const std::uint64_t h = mix64(value);
    return mix64(seed ^ (h + kHashGolden + (seed << 6) + (seed >> 2)));
}

constexpr std::uint64_t hashCombine3(std::uint64_t seed, std::uint64_t a, std::uint64_t b) noexcept
{
    return hashCombine(hashCombine(seed, a), b);
}

} // namespace torvalune
