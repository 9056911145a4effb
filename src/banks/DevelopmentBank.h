#pragma once

#include "banks/SingerSourceBank.h"

#include <cstdint>
#include <memory>

namespace torvalune {

// The seed and size of the development bank that the engine installs when it is prepared without
// a bank and that the loaders take their template singers from.
inline constexpr std::uint64_t kDevelopmentBankSeed = 0x6b2f94d3ull;
inline constexpr std::int32_t kDevelopmentSingersPerSection = 12;

// A complete bank of synthetic singers made without audio: `count` singers per section, each with
// glottal-source settings, 18 formant recipes and 10 consonant recipes drawn from its own
// deterministic stream. Equal arguments give bit-identical banks on every machine. A count of 0
// or less gives the named bank without singers.
std::unique_ptr<SingerSourceBank> makeDevelopmentBank(std::int32_t count, std::uint64_t seed);

// The consonant recipe table row of a noise type (1..10); any other type gives the silent row.
ConsonantRecipe defaultConsonantRecipe(std::uint8_t noiseType) noexcept;

// One approximately normal draw (mean 0, variance 1, within +-3.4641) from four xorshift64*
// steps of `state`. Pure arithmetic; safe on the audio thread.
float approxGaussian(std::uint64_t& state) noexcept;

} // namespace torvalune
