#include "settings/dsp/WavFile.h"

#include "platform/RegularFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

namespace torvalune {
namespace {

constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Only the first 40 bytes of a "fmt " chunk mean anything to this reader (the extensible form);
// the rest of a longer chunk is read past, never stored.
constexpr std::size_t kFmtBytesKept = 64;
// Data is read and decoded in pieces of about this size.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

void putU16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putU32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t getU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t getU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
           | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool readExact(std::FILE* f, void* buffer, std::size_t n)
{
    return std::fread(buffer, 1, n, f) == n;
}

// Reads and drops n bytes; false when the file ends first.
bool discard(std::FILE* f, std::uint64_t n)
{
    std::uint8_t buffer[4096];
    while (n > 0)
    {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buffer));
        if (!readExact(f, buffer, piece))
            return false;
        n -= piece;
    }
    return true;
}

// Moves forward by n bytes, in steps that fit a long. Seeking past the end is allowed; the next
// read then comes up short and ends the chunk walk.
bool skipForward(std::FILE* f, std::uint64_t n)
{
    constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
    while (n > 0)
    {
        const std::uint64_t step = std::min(n, kStep);
        if (std::fseek(f, static_cast<long>(step), SEEK_CUR) != 0)
            return false;
        n -= step;
    }
    return true;
}

void removePartialFile(const std::string& path)
{
    // Only a regular file is ours to remove; a device or pipe given as the path is left alone.
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::path(path), ec))
        std::filesystem::remove(std::filesystem::path(path), ec);
}

} // namespace

bool writeWavFloat(const std::string& path, const std::vector<std::vector<float>>& channels, double sampleRate)
{
    if (channels.empty())
        return false;
    const std::uint64_t channelCount = channels.size();
    const std::uint64_t frames = channels.front().size();
    // The block align (channels x 4) is a u16 field: at most 16383 channels fit.
    if (channelCount * 4 > 0xFFFF || !std::isfinite(sampleRate) || sampleRate < 1.0 || sampleRate >= 4294967296.0)
        return false;
    const std::uint64_t rate = static_cast<std::uint64_t>(sampleRate);
    const std::uint64_t byteRate = rate * channelCount * 4;
    const std::uint64_t dataBytes = frames * channelCount * 4;
    if (byteRate > 0xFFFFFFFFull || dataBytes + 36 > 0xFFFFFFFFull)
        return false;

    std::array<std::uint8_t, 44> header{};
    std::memcpy(&header[0], "RIFF", 4);
    putU32(&header[4], static_cast<std::uint32_t>(dataBytes + 36));
    std::memcpy(&header[8], "WAVE", 4);
    std::memcpy(&header[12], "fmt ", 4);
    putU32(&header[16], 16);
    putU16(&header[20], kFormatFloat);
    putU16(&header[22], static_cast<std::uint32_t>(channelCount));
    putU32(&header[24], static_cast<std::uint32_t>(rate));
    putU32(&header[28], static_cast<std::uint32_t>(byteRate));
    putU16(&header[32], static_cast<std::uint32_t>(channelCount * 4));
    putU16(&header[34], 32);
    std::memcpy(&header[36], "data", 4);
    putU32(&header[40], static_cast<std::uint32_t>(dataBytes));

    // Interleaved little-endian f32 bytes, channel 0 first.
    const std::size_t c = static_cast<std::size_t>(channelCount);
    const std::size_t f = static_cast<std::size_t>(frames);
    std::vector<std::uint8_t> data(f * c * 4);
    for (std::size_t ch = 0; ch < c; ++ch)
    {
        const std::vector<float>& channel = channels[ch];
        const std::size_t n = std::min(f, channel.size());
        for (std::size_t i = 0; i < n; ++i)
        {
            std::uint32_t bits;
            std::memcpy(&bits, &channel[i], 4);
            putU32(&data[(i * c + ch) * 4], bits);
        }
        // Frames past a short channel's end stay 0.0 (all-zero bytes).
    }

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    if (ok && !data.empty())
        ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // The close flushes the buffer, so a full disk may only show here.
    ok = (std::fclose(file) == 0) && ok;
    if (!ok)
        removePartialFile(path);
    return ok;
}

bool writeWavMono(const std::string& path, const std::vector<float>& samples, double sampleRate)
{
    return writeWavFloat(path, std::vector<std::vector<float>>{samples}, sampleRate);
}

bool readWav(const std::string& path, WavAudio& out)
{
    std::uint64_t fileSize = 0;
    const platform::FileHandle handle = platform::openRegularFile(path, &fileSize);
    std::FILE* f = handle.get();
    if (f == nullptr)
        return false;

    std::uint8_t riff[12];
    if (!readExact(f, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return false;
    std::uint64_t position = sizeof riff; // bytes from the start of the file

    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint64_t dataSize = 0; // bytes of the data chunk the file really holds
    bool dataFound = false;

    for (;;)
    {
        std::uint8_t chunk[8];
        if (!readExact(f, chunk, sizeof chunk))
            break;
        position += sizeof chunk;
        const std::uint32_t size = getU32(chunk + 4);

        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            if (size < 16)
                return false;
            std::uint8_t fmt[kFmtBytesKept] = {};
            const std::size_t kept = std::min<std::size_t>(size, kFmtBytesKept);
            if (!readExact(f, fmt, kept) || !discard(f, size - kept))
                return false;
            position += size;
            formatTag = getU16(fmt);
            channels = getU16(fmt + 2);
            sampleRate = getU32(fmt + 4);
            blockAlign = getU16(fmt + 12);
            bitsPerSample = getU16(fmt + 14);
            if (formatTag == kFormatExtensible && size >= 26)
                formatTag = getU16(fmt + 24); // first two bytes of the sub-format identifier
        }
        else if (std::memcmp(chunk, "data", 4) == 0)
        {
            // A chunk cut short by the end of the file holds what is there; nothing after the
            // data chunk is read.
            dataSize = std::min<std::uint64_t>(size, fileSize > position ? fileSize - position : 0);
            dataFound = true;
            break;
        }
        else if (!skipForward(f, size))
        {
            break;
        }
        else
        {
            position += size;
        }

        if ((size & 1u) != 0) // RIFF pad byte
        {
            if (!skipForward(f, 1))
                break;
            position += 1;
        }
    }

    const std::uint32_t bytesPerSample = bitsPerSample / 8u;
    if (!dataFound || channels == 0 || sampleRate == 0 || dataSize == 0 || bytesPerSample < 2 || bytesPerSample > 4
        || blockAlign != channels * bytesPerSample)
        return false;

    // The channels are sized once from the data chunk, which the file's length bounds, and the
    // data is decoded piece by piece straight into them, so memory stays near the decoded size.
    const std::size_t c = channels;
    const std::size_t bps = bytesPerSample;
    const std::size_t frameBytes = bps * c;
    const std::size_t frames = static_cast<std::size_t>(dataSize / frameBytes);
    std::vector<std::vector<float>> decoded(c);
    for (std::vector<float>& channel : decoded)
        channel.resize(frames); // not a copy of one filled vector, which would double the peak
    const bool isFloat = formatTag == kFormatFloat && bps == 4;
    const std::size_t framesPerPiece = std::max<std::size_t>(1, kReadPiece / frameBytes);
    std::vector<std::uint8_t> piece(std::min(frames, framesPerPiece) * frameBytes);
    std::size_t done = 0;
    while (done < frames)
    {
        const std::size_t want = std::min(frames - done, framesPerPiece);
        const std::size_t got = std::fread(piece.data(), 1, want * frameBytes, f) / frameBytes;
        for (std::size_t i = 0; i < got; ++i)
        {
            for (std::size_t ch = 0; ch < c; ++ch)
            {
                const std::uint8_t* p = &piece[(i * c + ch) * bps];
                float value;
                if (isFloat)
                {
                    const std::uint32_t bits = getU32(p);
                    std::memcpy(&value, &bits, 4);
                }
                else if (bps == 2)
                {
                    value = static_cast<float>(static_cast<std::int16_t>(getU16(p))) / 32768.0f;
                }
                else if (bps == 3)
                {
                    std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
                    if ((v & 0x800000) != 0)
                        v -= 0x1000000;
                    value = static_cast<float>(v) / 8388608.0f;
                }
                else
                {
                    value = static_cast<float>(static_cast<std::int32_t>(getU32(p))) / 2147483648.0f;
                }
                decoded[ch][done + i] = value;
            }
        }
        done += got;
        if (got < want)
        {
            // The file grew shorter while it was read: keep the whole frames that came.
            if (done == 0 && frames > 0)
                return false;
            for (std::vector<float>& channel : decoded)
                channel.resize(done);
            break;
        }
    }

    out.sampleRate = static_cast<double>(sampleRate);
    out.channels = std::move(decoded);
    return true;
}

} // namespace torvalune
