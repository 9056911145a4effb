#pragma once

#include <cstdint>
#include <string>

namespace torvalune::test {

// Kernel lengths of the synthetic content encoder: the seven feature-extractor convolutions and
// the positional convolution. With them the network has about 94 M parameters (189 MB in f16).
inline constexpr std::int32_t kSyntheticExtractorTaps[7] = {10, 3, 3, 3, 3, 2, 2};
inline constexpr std::int32_t kSyntheticPositionalTaps = 128;
inline constexpr std::uint64_t kSyntheticContentSeed = 20251226;

// Writes a full-size content.cvw of seeded random f16 weights: every tensor the content encoder
// reads, weights uniform within +-1/sqrt(fan-in) so activations stay finite, normalisation gains
// near 1. Written to a temporary name and renamed, so a reader never sees half a file.
bool writeSyntheticContentFile(const std::string& path, std::uint64_t seed, std::string& error);

// The build tree's synthetic file, written by the CTest set-up fixture; made here when absent
// (a test program run by hand).
const std::string& syntheticContentPath();

} // namespace torvalune::test
