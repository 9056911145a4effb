#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace torvalune::platform {

// Bytes the system can hand to new allocations without swapping: the "MemAvailable" line of
// /proc/meminfo. nullopt when the figure cannot be read. Any thread except the audio thread (it
// reads a small file).
std::optional<std::uint64_t> availableMemoryBytes();

// The "MemAvailable:" figure of a meminfo text, converted from its kB to bytes; nullopt when
// the text has no such line or its figure is not a number.
std::optional<std::uint64_t> parseMemAvailable(std::string_view meminfo);

// Replaces the source of availableMemoryBytes (tests); an empty function restores the system's.
using AvailableMemorySource = std::function<std::optional<std::uint64_t>()>;
void setAvailableMemorySource(AvailableMemorySource source);

} // namespace torvalune::platform
