#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvalune::studio {

// A device an AI model may run on: a hardware graphics adapter or the CPU.
struct AiDevice
{
    std::string name;          // UTF-8, at most 255 bytes; "CPU" for the CPU
    std::int32_t adapterIndex; // the adapter's enumeration index; -1 for the CPU

    bool isCpu() const noexcept { return adapterIndex < 0; }
    bool operator==(const AiDevice&) const = default;
};

inline constexpr std::size_t maxAiDeviceNameBytes = 255;

// The hardware adapters, the most dedicated memory first (equal memory keeps enumeration
// order), then {"CPU", -1}. Software adapters and adapters whose description cannot be read are
// left out but keep their index from being reused. TORVALUNE_AI_CPU set to any value, "" included,
// gives the CPU alone. Made anew on every call; safe from any thread.
std::vector<AiDevice> listAiDevices();

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a UTF-8 character
// boundary.
std::string cutUtf8(std::string_view text, std::size_t maxBytes);

} // namespace torvalune::studio
