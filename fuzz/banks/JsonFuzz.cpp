// parseJson over any text: a value or an error sentence, never a crash or a deep recursion.

#include "banks/JsonValue.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace {

// Counts levels with the value itself as one: a scalar or an empty container gives 1, and [[1]]
// gives 3. It recurses as deep as the value is nested.
int depthOf(const torvalune::JsonValue& value)
{
    int deepest = 0;
    for (const torvalune::JsonValue& item : value.items)
        deepest = std::max(deepest, depthOf(item));
    for (const torvalune::JsonMember& member : value.members)
        deepest = std::max(deepest, depthOf(member.value));
    return deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const std::string text(reinterpret_cast<const char*>(data), size);
    JsonValue value;
    std::string error;
    if (!parseJson(text, value, error))
    {
        FUZZ_CHECK(error.starts_with("JSON error near offset "));
        return 0;
    }
    FUZZ_CHECK(error.empty() || error.starts_with("JSON error"));
    // The extra level allows for a scalar inside the innermost container, which depthOf counts as
    // a level of its own.
    FUZZ_CHECK(depthOf(value) <= kJsonMaxDepth + 1);
    return 0;
}
