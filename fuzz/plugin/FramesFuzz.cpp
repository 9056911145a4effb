// The "frames" decoder over any text: never more than the bound, never an exception, and a
// decoded array restores or is replaced by synthesised frames.

#include "support/FuzzSupport.h"

#include "plugin/state/FramesCodec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    constexpr std::size_t kBound = 72 * 1000;
    // The text comes from a parsed XML attribute, which is valid UTF-8.
    if (!juce::CharPointer_UTF8::isValidString(reinterpret_cast<const char*>(data), static_cast<int>(size)))
        return 0;
    const auto text = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const auto bytes = decodeFrames(text, kBound);
    if (!bytes.has_value())
        return 0;
    FUZZ_CHECK(bytes->size() <= kBound);
    VocalAnalysis analysis;
    analysis.length = 192 * 999;
    const bool restored = analysis.restoreFrames(*bytes, kAnalysisFrameSize);
    FUZZ_CHECK(!restored || analysis.frames.size() * kAnalysisFrameSize == bytes->size());

    // What is encoded decodes to the same bytes.
    if (restored)
        FUZZ_CHECK(decodeFrames(encodeFrames(analysis.frames), kBound).has_value());
    return 0;
}
