#include "plugin/state/FramesCodec.h"

#include <algorithm>
#include <cstring>

namespace torvalune {

juce::String encodeFrames(const std::vector<AnalysisFrame>& frames)
{
    juce::MemoryOutputStream compressed;
    {
        juce::GZIPCompressorOutputStream zlib(compressed, 6, 15);
        zlib.write(frames.data(), frames.size() * sizeof(AnalysisFrame));
        zlib.flush();
    }
    return compressed.getMemoryBlock().toBase64Encoding();
}

std::size_t frameByteLimit(const VocalAnalysis& analysis) noexcept
{
    const auto hop = std::max<std::int64_t>(analysis.hop, 1);
    const auto frames = std::max<std::int64_t>(analysis.length, 0) / hop + 1 + kFrameMargin;
    const auto bytes = static_cast<std::uint64_t>(frames) * sizeof(AnalysisFrame);
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kMaxFrameBytes));
}

std::optional<std::vector<std::uint8_t>> decodeFrames(const juce::String& text, std::size_t maxBytes) noexcept
{
    try
    {
        const auto dot = text.indexOfChar('.');
        if (dot < 0)
            return std::nullopt;
        // The framework reads the count as an int and makes that many bytes: a negative count
        // throws and a huge one allocates gigabytes, so the count must fit the characters.
        const auto countText = text.substring(0, dot);
        const auto count = countText.getLargeIntValue();
        const auto characters = static_cast<std::int64_t>(text.length() - dot - 1);
        if (count <= 0 || count > (6 * characters + 7) / 8 || countText.getIntValue() != count)
            return std::nullopt;

        juce::MemoryBlock compressed;
        if (!compressed.fromBase64Encoding(text))
            return std::nullopt;

        juce::GZIPDecompressorInputStream zlib(new juce::MemoryInputStream(compressed, false), true,
                                               juce::GZIPDecompressorInputStream::zlibFormat);
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[16384];
        for (;;)
        {
            const auto got = zlib.read(chunk, sizeof chunk);
            if (got <= 0)
                break;
            if (bytes.size() + static_cast<std::size_t>(got) > maxBytes)
                return std::nullopt;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }
    catch (...)
    {
        return std::nullopt;
    }
}

} // namespace torvalune
