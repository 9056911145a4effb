#include "settings/styles/ChoirStyle.h"

namespace torvalune {

const ChoirStyle& choirStyle(std::uint8_t style) noexcept
{
    // Built once; the engine touches it while preparing so the audio thread never builds it.
    static const std::array<ChoirStyle, choirStyleCount> table = buildStyleTable();
    return table[style < choirStyleCount ? style : choirStyleCount - 1];
}

} // namespace torvalune
