/*
 * Builds the ordered list of devices a model may try from the platform's adapter enumeration, with
 * names cut to a byte limit without splitting a character.
 */
#include "ai/onnx/AiDevices.h"

#include "platform/Environment.h"
#include "platform/GraphicsAdapters.h"

#include <algorithm>

namespace torvalune::studio {
namespace {

// A UTF-8 continuation byte has the bits 10xxxxxx.
bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

struct KeptAdapter
{
    AiDevice device;
    std::uint64_t memory;
};

} // namespace

std::string cutUtf8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    // text[end] is the first byte cut off; while it continues a character, end steps back towards
    // that character's lead byte. "aé" (61 C3 A9) cut to 2 bytes ends at 1 and gives "a".
    std::size_t end = maxBytes;
    while (end > 0 && isContinuationByte(text[end]))
        --end;
    return std::string(text.substr(0, end));
}

std::vector<AiDevice> listAiDevices()
{
    std::vector<AiDevice> devices;
    if (!platform::environmentVariable("TORVALUNE_AI_CPU"))
    {
        const std::vector<platform::GraphicsAdapter> adapters = platform::enumerateGraphicsAdapters();
        std::vector<KeptAdapter> kept;
        for (std::size_t index = 0; index < adapters.size(); ++index)
        {
            const platform::GraphicsAdapter& adapter = adapters[index];
            if (!adapter.readable || adapter.software)
                continue;
            // index counts skipped adapters too, so it is still the enumeration index after
            // sorting.
            kept.push_back({{cutUtf8(adapter.description, maxAiDeviceNameBytes), static_cast<std::int32_t>(index)},
                            adapter.dedicatedMemory});
        }
        std::stable_sort(kept.begin(), kept.end(),
                         [](const KeptAdapter& a, const KeptAdapter& b) { return a.memory > b.memory; });
        for (KeptAdapter& adapter : kept)
            devices.push_back(std::move(adapter.device));
    }
    devices.push_back({"CPU", -1});
    return devices;
}

} // namespace torvalune::studio
