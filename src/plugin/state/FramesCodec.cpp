#include "plugin/state/FramesCodec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <zlib.h>

namespace torvalune {

namespace {

// The framework's memory-block text alphabet; character i holds bits 6i .. 6i + 5 of the bytes
// taken least significant bit first, the last one padded with zero bits.
constexpr char kTextAlphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

juce::String blockText(const std::uint8_t* bytes, std::size_t size)
{
    const juce::String count(static_cast<unsigned int>(size));
    const auto characters = (size * 8 + 5) / 6;
    auto text = count + ".";
    const auto header = static_cast<std::size_t>(text.getNumBytesAsUTF8());
    text.preallocateBytes(header + characters + 1);
    // The text is ASCII and this string's own (not shared): written in place.
    char* out = text.getCharPointer().getAddress() + header;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3)
    {
        const auto v = static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8
                     | static_cast<std::uint32_t>(bytes[i + 2]) << 16;
        *out++ = kTextAlphabet[v & 63];
        *out++ = kTextAlphabet[(v >> 6) & 63];
        *out++ = kTextAlphabet[(v >> 12) & 63];
        *out++ = kTextAlphabet[v >> 18];
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; i + k < size; ++k)
        v |= static_cast<std::uint32_t>(bytes[i + k]) << (8 * k);
    for (const char* end = text.getCharPointer().getAddress() + header + characters; out < end; v >>= 6)
        *out++ = kTextAlphabet[v & 63];
    *out = 0;
    return text;
}

} // namespace

juce::String encodeFrames(const std::vector<AnalysisFrame>& frames)
{
    // One deflate call over the whole array into a buffer of the bound's size: the same stream
    // as the framework's compressor writes (same level, window and memory level; its chunking
    // does not change the output), without its 32 KB round trips.
    const auto size = frames.size() * sizeof(AnalysisFrame);
    if (size > std::numeric_limits<uInt>::max())
        throw std::bad_alloc(); // one call takes at most 4 GB; no analysis comes near
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    std::unique_ptr<std::uint8_t[]> compressed;
    int result = Z_STREAM_ERROR;
    try
    {
        // Left uninitialised: only the pages the stream reaches are touched.
        const auto bound = deflateBound(&stream, static_cast<uLong>(size));
        compressed.reset(new std::uint8_t[bound]);
        stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(frames.data()));
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = compressed.get();
        stream.avail_out = static_cast<uInt>(bound);
        result = deflate(&stream, Z_FINISH);
    }
    catch (...)
    {
        deflateEnd(&stream);
        throw;
    }
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::bad_alloc();
    return blockText(compressed.get(), static_cast<std::size_t>(written));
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
