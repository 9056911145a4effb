// The saved-choir reader over any text: never an exception or a deep recursion, and what it
// returns holds only finite values and slots 0..95 within 100 m.

#include "support/FuzzSupport.h"

#include "plugin/state/ChoirFile.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const auto choir = readChoirFile(reinterpret_cast<const char*>(data), size);
    if (!choir.has_value())
        return 0;
    for (const auto& [id, value] : choir->parameters)
        FUZZ_CHECK(std::isfinite(value));
    for (const auto& offset : choir->offsets)
    {
        FUZZ_CHECK(offset.slot >= 0 && offset.slot < kSlotCount);
        FUZZ_CHECK(std::abs(offset.x) <= kMaxOffsetMetres && std::abs(offset.y) <= kMaxOffsetMetres);
    }
    return 0;
}
