/*
 * Checks the WAV writer and reader on real files, both against each other and against files put
 * together byte by byte. The append helpers emit little-endian fields, chunk and riff wrap
 * payloads with their sizes, and fmt and fmtExtensible supply the format header, so a test can
 * state a whole file as nested calls. The fixture supplies the folder and the raw reading and
 * writing. Samples are compared exactly, not within a tolerance, so every expected value is one
 * that float division gives without doubt. The last test replaces built files with stored ones
 * from sox.
 */
#include "settings/dsp/WavFile.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace torvalune {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Channels = std::vector<std::vector<float>>;

// Low byte first, as RIFF stores numbers. Bits above the lowest 16 are dropped, so 0x1234 becomes
// 34 12 and a wider argument is cut without notice.
void appendU16(Bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void appendU32(Bytes& b, std::uint32_t v)
{
    // Shifts of 0, 8, 16 and 24 put the lowest byte first: 44100 is 0xAC44 and becomes 44 AC 00
    // 00.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies exactly four characters and no terminator, so a tag must have at least four; this is why
// "fmt " and "AVI " carry a trailing space.
void appendTag(Bytes& b, const char* tag)
{
    b.insert(b.end(), tag, tag + 4);
}

// Keeps the parts in the order given, which the chunk order cases depend on.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One chunk; the declared size defaults to the payload's, and an odd payload gets its pad byte.
Bytes chunk(const char* id, const Bytes& payload, std::uint64_t declared = ~0ull, bool pad = true)
{
    Bytes b;
    appendTag(b, id);
    // The default of all 64 bits set lies outside the 32-bit range, so 0xFFFFFFFF itself can still
    // be declared as a false size.
    appendU32(b, static_cast<std::uint32_t>(declared == ~0ull ? payload.size() : declared));
    b.insert(b.end(), payload.begin(), payload.end());
    // The pad follows the real payload, not the declared size, and is not counted in the size
    // field. A 3-byte payload declares 3 but takes 8 + 3 + 1 = 12 bytes.
    if (pad && payload.size() % 2 == 1)
        b.push_back(0);
    return b;
}

Bytes riff(const Bytes& body, const char* riffTag = "RIFF", const char* waveTag = "WAVE")
{
    Bytes b;
    appendTag(b, riffTag);
    // The RIFF size counts the form tag and the body but not the 8 bytes of "RIFF" and the size
    // itself. With a 56-byte body it is 60, and the file is 68 bytes long.
    appendU32(b, static_cast<std::uint32_t>(body.size() + 4));
    appendTag(b, waveTag);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A 16-byte "fmt " payload; blockAlign < 0 means channels x bytes per sample.
Bytes fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, int blockAlign = -1)
{
    // Two 16-bit channels give 2 x 2 = 4. Only a negative argument asks for this product, so 0
    // goes into the header as a real zero for the case that needs it.
    const std::uint32_t align = blockAlign < 0 ? channels * (bits / 8u) : static_cast<std::uint32_t>(blockAlign);
    Bytes b;
    appendU16(b, tag);
    appendU16(b, channels);
    appendU32(b, rate);
    // The byte rate is computed from the block align in use, so a case that overrides the align
    // stays consistent with itself and differs only from channels and bits.
    appendU32(b, rate * align);
    appendU16(b, align);
    appendU16(b, bits);
    return b;
}

// WAVE_FORMAT_EXTENSIBLE: 18 bytes (cbSize 0) or 40 bytes with a sub-format GUID whose first
// two bytes are subTag.
Bytes fmtExtensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t subTag, bool full)
{
    Bytes b = fmt(0xFFFE, channels, rate, bits);
    if (!full)
    {
        appendU16(b, 0);
        return b;
    }
    // The extension size counts what follows it: 2 bytes of valid bits, 4 of channel mask and 16
    // of GUID. That brings the payload to 18 + 22 = 40 bytes.
    appendU16(b, 22);
    appendU16(b, bits);
    // Channel mask: 4 is front centre for mono, 3 is front left plus front right.
    appendU32(b, channels == 1 ? 4u : 3u);
    appendU16(b, subTag);
    // These fourteen bytes complete the 16-byte GUID that subTag begins.
    const std::uint8_t guidTail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), std::begin(guidTail), std::end(guidTail));
    return b;
}

// Values are given as ints and cut to their low 16 bits, so 0x8000 can be written as it is and
// means the sample -32768.
Bytes i16(std::initializer_list<int> values)
{
    Bytes b;
    for (int v : values)
        appendU16(b, static_cast<std::uint32_t>(v));
    return b;
}

Bytes f32(std::initializer_list<float> values)
{
    Bytes b;
    for (float v : values)
    {
        std::uint32_t bits;
        // Copies the bit pattern, as 1.0f must be stored as 0x3F800000. A plain conversion to
        // integer would store 1, and reading through a cast pointer would break the aliasing
        // rules.
        std::memcpy(&bits, &v, 4);
        appendU32(b, bits);
    }
    return b;
}

Bytes u32(std::initializer_list<std::uint32_t> values)
{
    Bytes b;
    for (std::uint32_t v : values)
        appendU32(b, v);
    return b;
}

// GoogleTest builds a new fixture object for each test, so every test has its own dir_ and file
// names may repeat between tests.
class WavFileTest : public testing::Test
{
protected:
    std::string pathFor(const std::string& name) const { return dir_.pathFor(name); }

    std::string writeBytes(const std::string& name, const Bytes& bytes) const
    {
        const std::string path = pathFor(name);
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before the path is returned. Opening truncates, which lets one name
        // be reused for a whole table of cases.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static Bytes readBytes(const std::string& path)
    {
        // Binary mode keeps every byte as stored. A file that cannot be opened gives an empty
        // result, which the size checks then catch.
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    test::TempFolder dir_{"torvalune-wav"};
};

TEST_F(WavFileTest, WritesTheFloatLayout)
{
    const std::string path = pathFor("two.wav");
    // The first channel sets the frame count, so 4.0 and 5.0 in the longer second channel are
    // dropped. The rate is cut, not rounded: 44100.9 becomes 44100.
    ASSERT_TRUE(writeWavFloat(path, {{0.5f, -1.0f, 0.25f}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}}, 44100.9));

    // Three interleaved frames, (0.5, 1.0), (-1.0, 2.0) and (0.25, 3.0), under format tag 3 for
    // float.
    const Bytes expected = concat({
        riff(concat({chunk("fmt ", fmt(3, 2, 44100, 32)), chunk("data", f32({0.5f, 1.0f, -1.0f, 2.0f, 0.25f, 3.0f}))})),
    });
    const Bytes actual = readBytes(path);
    // The header is 12 bytes of RIFF, 24 of "fmt " and 8 of "data"; three frames of 8 bytes
    // follow. An ASSERT is needed because the lines below index into the bytes.
    ASSERT_EQ(actual.size(), 44u + 24u);
    EXPECT_EQ(actual, expected);
    // Byte rate 44100 x 2 x 4 at offset 28, block align 8 at 32.
    EXPECT_EQ(actual[28] | (actual[29] << 8) | (actual[30] << 16), 352800);
    EXPECT_EQ(actual[32], 8);

    // A shorter second channel is padded with 0.0.
    ASSERT_TRUE(writeWavFloat(path, {{0.5f, -1.0f, 0.25f}, {7.0f}}, 48000.0));
    WavAudio audio;
    ASSERT_TRUE(readWav(path, audio));
    EXPECT_EQ(audio.sampleRate, 48000.0);
    EXPECT_EQ(audio.channels, (Channels{{0.5f, -1.0f, 0.25f}, {7.0f, 0.0f, 0.0f}}));

    // An empty first channel writes a header with no frames.
    ASSERT_TRUE(writeWavFloat(path, {{}}, 8000.0));
    // The same path held three frames a moment ago, so 44 bytes also shows that an earlier file is
    // replaced rather than partly overwritten.
    EXPECT_EQ(readBytes(path).size(), 44u);
}

TEST_F(WavFileTest, RoundTrip)
{
    // Runs from -1.0 to 0.998 in steps of 1/500. Float samples are stored by their bits, so even
    // steps that are not exact in binary must come back equal.
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i) / 500.0f - 1.0f;
    const std::string mono = pathFor("mono.wav");
    ASSERT_TRUE(writeWavMono(mono, ramp, 16000.0));
    WavAudio audio;
    ASSERT_TRUE(readWav(mono, audio));
    EXPECT_EQ(audio.sampleRate, 16000.0);
    ASSERT_EQ(audio.channels.size(), 1u);
    EXPECT_EQ(audio.channels[0], ramp);

    // 1.5, 3.0 and -7.0 lie outside the -1 to 1 range and must come back unclipped, and 1e-30 must
    // not be flushed to zero.
    const Channels four = {{1.5f, -0.5f}, {0.0f, -0.0f}, {1e-30f, 3.0f}, {-7.0f, 0.125f}};
    const std::string multi = pathFor("four.wav");
    ASSERT_TRUE(writeWavFloat(multi, four, 96000.0));
    // audio still holds the mono result here, so the comparison also requires the reader to
    // replace the old channels instead of adding to them.
    ASSERT_TRUE(readWav(multi, audio));
    EXPECT_EQ(audio.channels, four);
}

TEST_F(WavFileTest, RefusesWhatItCannotWrite)
{
    struct Case
    {
        const char* name;
        Channels channels;
        double rate;
    };
    // Each row breaks a limit of the header. A rate of 0.5 would be cut to 0, and NaN fails every
    // comparison, so a plain "less than 1" test would let it through. 5.0e9 exceeds 4294967295.
    // 1.0e9 fits as a rate, but 1.0e9 x 2 channels x 4 bytes is 8.0e9. 65536 channels is one more
    // than 16 bits can count.
    const Case cases[] = {
        {"no channels", {}, 48000.0},
        {"zero rate", {{0.0f}}, 0.0},
        {"rate below 1 Hz", {{0.0f}}, 0.5},
        {"negative rate", {{0.0f}}, -44100.0},
        {"NaN rate", {{0.0f}}, std::numeric_limits<double>::quiet_NaN()},
        {"rate past 32 bits", {{0.0f}}, 5.0e9},
        {"byte rate past 32 bits", Channels(2, std::vector<float>(1)), 1.0e9},
        {"too many channels", Channels(65536), 48000.0},
        // 16384 channels fit the u16 channel count but not the u16 block align of 65536.
        {"block align past 16 bits", Channels(16384), 48000.0},
    };
    for (const Case& c : cases)
    {
        const std::string path = pathFor("refused.wav");
        EXPECT_FALSE(writeWavFloat(path, c.channels, c.rate)) << c.name;
        // All cases share one path, so a refused call may leave nothing behind, not even an empty
        // file.
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
    // The parent folders do not exist, so here the failure comes from the file system and not from
    // the arguments.
    EXPECT_FALSE(writeWavFloat(pathFor("missing/folder/x.wav"), {{0.0f}}, 48000.0));
}

// A full disk: the write fails, the result says so and no truncated file is left to be read
// back later as a good one.
TEST_F(WavFileTest, FailedWriteReturnsFalseAndRemovesThePartialFile)
{
    const std::string path = pathFor("full.wav");
    // 100000 samples need 400044 bytes with the header, far more than the 4096-byte limit set
    // below, so the write fails partway.
    const std::vector<float> samples(100000, 0.25f);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error code instead, which is what the writer has to handle.
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered. An unprivileged process cannot raise a lowered hard limit
    // again, so the restore would fail.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked only after the restore, because the limit covers the whole
    // process, including anything the test framework writes to files.
    const bool written = writeWavMono(path, samples, 48000.0);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Put back after the limit, so that no moment exists with both the low limit and the fatal
    // default action.
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_FALSE(std::filesystem::exists(path));

    // A device that reports a full disk is not a file of ours: false, and the device stays.
    if (std::filesystem::exists("/dev/full"))
    {
        // Opening this device succeeds and each write reports that no space is left, so the
        // failure arrives later than for a bad path.
        EXPECT_FALSE(writeWavMono("/dev/full", samples, 48000.0));
        EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    }
}

TEST_F(WavFileTest, ReadsByteBuiltFiles)
{
    // As stereo this is two frames, (0x7FFF, 0x8000) and (0x0000, 0x4000). Division by 32768 gives
    // left 32767/32768 and 0.0, right -1.0 and 0.5.
    const Bytes pcm16 = i16({0x7FFF, 0x8000, 0x0000, 0x4000});
    // Three bytes per sample, lowest first: 00 00 80 is 0x800000, the most negative value, and
    // reads as -1.0. FF FF FF is -1 and tests the sign extension from 24 bits.
    const Bytes pcm24 = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF};
    // 0x7FFFFFFF is expected as exactly 1.0f: float has 24 significant bits, so 2147483647 rounds
    // up to 2147483648 before or during the division.
    const Bytes pcm32 = u32({0x80000000u, 0x40000000u, 0x7FFFFFFFu, 0xFFFFFFFFu});
    const Bytes odd = {'a', 'b', 'c'};
    Bytes shortFmt = fmt(1, 1, 8000, 16);
    // Cuts off the bits-per-sample field. chunk then declares 14, so the size is true and the
    // payload simply too short.
    shortFmt.resize(14);
    struct Case
    {
        const char* name;
        Bytes file;
        bool ok;
        double rate;
        Channels channels;
    };
    // Data is counted in whole frames of what is present: 6 bytes at 4 bytes per frame give one
    // frame, whether the chunk declares 6 or 100. A data chunk with less than one frame succeeds
    // with empty channels, while one of zero bytes is refused. A false size on a chunk before the
    // data is fatal, since the next chunk would start beyond the end of the file.
    const Case cases[] = {
        {"16-bit stereo", riff(concat({chunk("fmt ", fmt(1, 2, 44100, 16)), chunk("data", pcm16)})), true, 44100,
         {{32767.0f / 32768.0f, 0.0f}, {-1.0f, 0.5f}}},
        {"24-bit mono", riff(concat({chunk("fmt ", fmt(1, 1, 48000, 24)), chunk("data", pcm24)})), true, 48000,
         {{-1.0f, 8388607.0f / 8388608.0f, 0.5f, -1.0f / 8388608.0f}}},
        {"32-bit integer mono", riff(concat({chunk("fmt ", fmt(1, 1, 8000, 32)), chunk("data", pcm32)})), true, 8000,
         {{-1.0f, 0.5f, 1.0f, -1.0f / 2147483648.0f}}},
        {"32-bit float", riff(concat({chunk("fmt ", fmt(3, 1, 22050, 32)), chunk("data", f32({0.25f, -2.0f}))})), true,
         22050, {{0.25f, -2.0f}}},
        // The tag says float, but two bytes per sample are integers whatever the tag says.
        {"16-bit with float tag", riff(concat({chunk("fmt ", fmt(3, 1, 8000, 16)), chunk("data", i16({0x4000}))})),
         true, 8000, {{0.5f}}},
        {"extensible 40-byte float",
         riff(concat({chunk("fmt ", fmtExtensible(1, 48000, 32, 3, true)), chunk("data", f32({0.75f, -0.125f}))})),
         true, 48000, {{0.75f, -0.125f}}},
        {"extensible 40-byte 24-bit PCM",
         riff(concat({chunk("fmt ", fmtExtensible(1, 48000, 24, 1, true)), chunk("data", pcm24)})), true, 48000,
         {{-1.0f, 8388607.0f / 8388608.0f, 0.5f, -1.0f / 8388608.0f}}},
        // Too short to hold a sub-format: the tag stays 0xFFFE and 32 bits read as integers.
        {"extensible 18-byte", riff(concat({chunk("fmt ", fmtExtensible(1, 48000, 32, 3, false)), chunk("data", f32({1.0f}))})),
         true, 48000, {{static_cast<float>(0x3F800000) / 2147483648.0f}}},
        {"odd LIST chunk with pad byte before fmt",
         riff(concat({chunk("LIST", odd), chunk("fmt ", fmt(1, 2, 44100, 16)), chunk("data", pcm16)})), true, 44100,
         {{32767.0f / 32768.0f, 0.0f}, {-1.0f, 0.5f}}},
        {"odd fmt chunk with pad byte",
         riff(concat({chunk("fmt ", concat({fmt(1, 1, 16000, 16), Bytes{0x7}})), chunk("data", i16({0x4000}))})), true,
         16000, {{0.5f}}},
        {"later fmt chunk wins",
         riff(concat({chunk("fmt ", fmt(1, 2, 44100, 16)), chunk("fmt ", fmt(1, 1, 32000, 16)), chunk("data", pcm16)})),
         true, 32000, {{32767.0f / 32768.0f, -1.0f, 0.0f, 0.5f}}},
        {"chunks after data are not read",
         riff(concat({chunk("fmt ", fmt(1, 1, 8000, 16)), chunk("data", i16({0x4000})), chunk("fmt ", fmt(1, 2, 9000, 32))})),
         true, 8000, {{0.5f}}},
        {"trailing partial frame ignored",
         riff(concat({chunk("fmt ", fmt(1, 2, 8000, 16)), chunk("data", i16({0x4000, 0x2000, 0x1000}))})), true, 8000,
         {{0.5f}, {0.25f}}},
        {"data shorter than one frame", riff(concat({chunk("fmt ", fmt(1, 2, 8000, 16)), chunk("data", i16({0x4000}))})),
         true, 8000, {{}, {}}},
        // Declared sizes past the end of the file: what is there is read.
        {"truncated data", riff(concat({chunk("fmt ", fmt(1, 2, 8000, 16)), chunk("data", i16({1, 2, 3}), 100)})), true,
         8000, {{1.0f / 32768.0f}, {2.0f / 32768.0f}}},
        {"forged data size", riff(concat({chunk("fmt ", fmt(1, 2, 8000, 16)), chunk("data", pcm16, 0xFFFFFFFFull)})),
         true, 8000, {{32767.0f / 32768.0f, 0.0f}, {-1.0f, 0.5f}}},
        {"forged fmt size", riff(concat({chunk("fmt ", fmt(1, 2, 8000, 16), 0xFFFFFFF0ull), chunk("data", pcm16)})),
         false, 0, {}},
        {"forged size of a skipped chunk",
         riff(concat({chunk("JUNK", odd, 0xFFFFFFFFull), chunk("fmt ", fmt(1, 2, 8000, 16)), chunk("data", pcm16)})),
         false, 0, {}},
        {"fmt after data", riff(concat({chunk("data", pcm16), chunk("fmt ", fmt(1, 2, 44100, 16))})), false, 0, {}},
        {"no data chunk", riff(chunk("fmt ", fmt(1, 2, 44100, 16))), false, 0, {}},
        {"empty data chunk", riff(concat({chunk("fmt ", fmt(1, 2, 44100, 16)), chunk("data", {})})), false, 0, {}},
        {"fmt shorter than 16 bytes",
         riff(concat({chunk("fmt ", shortFmt), chunk("data", pcm16)})),
         false, 0, {}},
        {"zero channels", riff(concat({chunk("fmt ", fmt(1, 0, 8000, 16)), chunk("data", pcm16)})), false, 0, {}},
        {"zero rate", riff(concat({chunk("fmt ", fmt(1, 1, 0, 16)), chunk("data", pcm16)})), false, 0, {}},
        {"8-bit", riff(concat({chunk("fmt ", fmt(1, 1, 8000, 8)), chunk("data", pcm16)})), false, 0, {}},
        {"64-bit float", riff(concat({chunk("fmt ", fmt(3, 1, 8000, 64)), chunk("data", pcm32)})), false, 0, {}},
        {"block align disagrees", riff(concat({chunk("fmt ", fmt(1, 2, 8000, 16, 2)), chunk("data", pcm16)})), false, 0, {}},
        {"block align zero", riff(concat({chunk("fmt ", fmt(1, 2, 8000, 16, 0)), chunk("data", pcm16)})), false, 0, {}},
        {"not RIFF", riff(concat({chunk("fmt ", fmt(1, 1, 8000, 16)), chunk("data", pcm16)}), "RIFX"), false, 0, {}},
        {"not WAVE", riff(concat({chunk("fmt ", fmt(1, 1, 8000, 16)), chunk("data", pcm16)}), "RIFF", "AVI "), false, 0, {}},
        {"shorter than its RIFF header", Bytes{'R', 'I', 'F', 'F', 0, 0}, false, 0, {}},
        {"empty file", Bytes{}, false, 0, {}},
    };
    for (const Case& c : cases)
    {
        const std::string path = writeBytes("case.wav", c.file);
        WavAudio audio;
        // No row expects these two values, so they show both that a failed read changed nothing
        // and that a successful one replaced everything.
        audio.sampleRate = 12345.0;
        audio.channels = {{9.0f}};
        const bool ok = readWav(path, audio);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok)
        {
            EXPECT_EQ(audio.sampleRate, c.rate) << c.name;
            EXPECT_EQ(audio.channels, c.channels) << c.name;
        }
        else
        {
            // A failed read leaves the caller's values alone.
            EXPECT_EQ(audio.sampleRate, 12345.0) << c.name;
            EXPECT_EQ(audio.channels, (Channels{{9.0f}})) << c.name;
        }
    }

    WavAudio audio;
    EXPECT_FALSE(readWav(pathFor("does-not-exist.wav"), audio));
    // The folder itself is passed as a path; it exists, so existence alone must not be enough for
    // the reader.
    EXPECT_FALSE(readWav(dir_.str(), audio));
    // Only regular files: a named pipe would block the reader for good, a device never ends.
    ASSERT_EQ(::mkfifo(pathFor("pipe.wav").c_str(), 0600), 0);
    EXPECT_FALSE(readWav(pathFor("pipe.wav"), audio));
    // The link has an ordinary name and leads to a device, so the check on the file type has to
    // look at the target.
    std::filesystem::create_symlink("/dev/zero", pathFor("zero.wav"));
    EXPECT_FALSE(readWav(pathFor("zero.wav"), audio));
}

// Files made by sox from Debian from one known stereo signal (12 frames at 22050 Hz, no
// dither):  sox -D -t f32 -r 22050 -c 2 known.raw -e signed-integer -b 16 sox-s16.wav
// and likewise -b 24 and -b 32 (both written as WAVE_FORMAT_EXTENSIBLE with a "fact" chunk),
// -e floating-point -b 32 (18-byte "fmt "), a three-channel float file (remix 1 2 1), and the
// unsupported -e unsigned-integer -b 8 and -e floating-point -b 64.
TEST_F(WavFileTest, ReadsFilesWrittenBySox)
{
    // Every value is a multiple of 1/32768, so 16, 24 and 32 bits and float all hold it exactly
    // and one table serves every format.
    const std::vector<float> left = {0.0f,   0.5f,  -0.5f,          -1.0f,           32767.0f / 32768.0f, -0.25f,
                                     0.125f, 1.0f / 32768.0f, -1.0f / 32768.0f, 0.75f, -0.75f, 0.0625f};
    std::vector<float> right(left.size());
    for (std::size_t i = 0; i < left.size(); ++i)
        right[i] = -left[i];
    // Negating left[3] gives +1.0, which signed integers cannot hold; the largest 16-bit sample is
    // 32767/32768.
    right[3] = 32767.0f / 32768.0f;

    const std::string data = std::string(TORVALUNE_TEST_SOURCE_DIR) + "/settings/data/";
    struct Case
    {
        const char* file;
        bool ok;
        Channels channels;
    };
    // The three-channel row repeats left as its third channel, which would fail if the reader
    // assumed pairs.
    const Case cases[] = {
        {"sox-s16.wav", true, {left, right}},
        {"sox-s24.wav", true, {left, right}},
        {"sox-s32.wav", true, {left, right}},
        {"sox-f32.wav", true, {left, right}},
        {"sox-f32-3ch.wav", true, {left, right, left}},
        {"sox-u8.wav", false, {}},
        {"sox-f64.wav", false, {}},
    };
    for (const Case& c : cases)
    {
        WavAudio audio;
        // Without this check a missing file would make the two unsupported rows pass, as readWav
        // returns false for it too.
        ASSERT_TRUE(std::filesystem::exists(data + c.file)) << c.file;
        EXPECT_EQ(readWav(data + c.file, audio), c.ok) << c.file;
        if (!c.ok)
            continue;
        EXPECT_EQ(audio.sampleRate, 22050.0) << c.file;
        EXPECT_EQ(audio.channels, c.channels) << c.file;
    }
}

} // namespace
} // namespace torvalune
