#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvalune {

struct CapturedPerformance;
struct ChoirSettings;
struct SingerSourceBank;

// A hash of the performance itself: its timed phonemes, notes, arranged takes, host start and
// length. Pure. ChoirEngine::setPerformance stores it in the performance's `fingerprint` field.
std::uint64_t performanceFingerprint(const CapturedPerformance& performance) noexcept;

// The key of a pre-rendered choir: the performance's stored `fingerprint`, every setting that
// changes what the singers sing or how they sound, and the bank's name. Identical on every
// thread and in every run (no pointer, time or random value enters it). Settings of the stage,
// room, microphones and mix, the section levels, widths, positions, mute and solo, "source",
// "midifill" and "quality" do not enter it.
//
// Audio thread: allocates nothing and locks nothing.
std::uint64_t prerenderKey(const CapturedPerformance& performance, const ChoirSettings& settings,
                           const SingerSourceBank* bank) noexcept;

// The same with the bank given by its name; without a name the name is not part of the key.
std::uint64_t prerenderKey(const CapturedPerformance& performance, const ChoirSettings& settings,
                           std::optional<std::string_view> bankName) noexcept;

} // namespace torvalune
