#include "plugin/jobs/VocalFileReader.h"

#include "settings/dsp/WavFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace torvalune {
namespace {

constexpr double kMaxSeconds = 180.0;

void putLe(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A WAV whose header says `channels` x `bits` at `rate` and a data chunk of `claimedBytes`, followed
// by `data` (as many bytes as are really there).
std::string forgedWav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      std::uint32_t claimedBytes, const std::string& data)
{
    std::string out = "RIFF";
    putLe(out, 0xFFFFFFFFu, 4);
    const bool extensible = format == 0xFFFE;
    out += "WAVEfmt ";
    putLe(out, extensible ? 40 : 16, 4);
    putLe(out, format, 2);
    putLe(out, channels, 2);
    putLe(out, rate, 4);
    putLe(out, rate * channels * bits / 8, 4);
    putLe(out, static_cast<std::uint32_t>(channels * bits / 8), 2);
    putLe(out, bits, 2);
    if (extensible)
    {
        putLe(out, 22, 2);   // extension size
        putLe(out, bits, 2); // valid bits
        putLe(out, 0, 4);    // no speaker positions
        out += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16); // PCM
    }
    out += "data";
    putLe(out, claimedBytes, 4);
    return out + data;
}

struct Reader : ::testing::Test
{
    Reader() { formats.registerBasicFormats(); }

    VocalFileAudio read(const std::string& name, const std::string& bytes)
    {
        return readVocalFile(formats, folder.write(name, bytes).string(), kMaxSeconds);
    }

    juce::AudioFormatManager formats;
    test::TempFolder folder{"torvalune-vocal-file"};
};

// Headers that promise far more than the file holds are read for what it holds, in one mono lead's
// memory; a header with more channels than a vocal has is refused before anything is read.
TEST_F(Reader, ForgedHeadersAreBoundedByTheBytesPresent)
{
    const struct
    {
        const char* what;
        std::string bytes;
        VocalFileAudio::Outcome outcome;
        std::size_t frames;
        bool endedEarly;
    } cases[] = {
        {"64 channels at 384 kHz claiming 4 GB in 1 KB", forgedWav(1, 64, 384000, 8, 0xFFFFFFF0u, std::string(1000, '\x90')),
         VocalFileAudio::Outcome::read, 1000 / 64, true},
        {"8 channels at 192 kHz claiming 4 GB in 1 KB", forgedWav(1, 8, 192000, 8, 0xFFFFFFF0u, std::string(1000, '\x90')),
         VocalFileAudio::Outcome::read, 1000 / 8, true},
        {"59 float channels claiming 1.3 GB", forgedWav(3, 59, 22050, 32, 0x4E414760u, std::string(59 * 4 * 3, '\0')),
         VocalFileAudio::Outcome::read, 3, true},
        {"65 channels", forgedWav(1, 65, 48000, 16, 65 * 2 * 10, std::string(65 * 2 * 10, '\0')),
         VocalFileAudio::Outcome::tooManyChannels, 0, false},
        {"32770 channels", forgedWav(1, 32770, 48000, 16, 0xFFFFFFF0u, std::string(200, '\0')),
         VocalFileAudio::Outcome::tooManyChannels, 0, false},
        // The framework's reader would build a layout of 258 channels past its channel types.
        {"258 extensible channels", forgedWav(0xFFFE, 258, 48000, 16, 258 * 2, std::string(258 * 2, '\0')),
         VocalFileAudio::Outcome::tooManyChannels, 0, false},
        {"2 extensible channels", forgedWav(0xFFFE, 2, 48000, 16, 2 * 2 * 10, std::string(2 * 2 * 10, '\0')),
         VocalFileAudio::Outcome::read, 10, false},
        {"an honest file", forgedWav(1, 2, 48000, 16, 2 * 2 * 100, std::string(2 * 2 * 100, '\x10')),
         VocalFileAudio::Outcome::read, 100, false},
        {"a rate above 384 kHz", forgedWav(1, 1, 384001, 16, 2 * 100, std::string(2 * 100, '\x10')),
         VocalFileAudio::Outcome::unreadable, 0, false},
    };
    for (const auto& c : cases)
    {
        const auto started = std::chrono::steady_clock::now();
        const auto audio = read("forged.wav", c.bytes);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.what;
        EXPECT_EQ(audio.outcome, c.outcome) << c.what;
        EXPECT_EQ(audio.mono.size(), c.frames) << c.what;
        EXPECT_EQ(audio.endedEarly, c.endedEarly) << c.what;
    }
}

TEST_F(Reader, ChannelsAreMixedAndNonFiniteSamplesBecomeSilence)
{
    std::vector<float> left(30000, 0.5f), right(30000, -0.25f);
    for (std::size_t i = 0; i < left.size(); i += 100)
        left[i] = i % 200 == 0 ? std::numeric_limits<float>::quiet_NaN() : -std::numeric_limits<float>::infinity();
    ASSERT_TRUE(writeWavFloat(folder.pathFor("nan.wav"), {left, right}, 48000.0));
    const auto audio = readVocalFile(formats, folder.pathFor("nan.wav"), kMaxSeconds);
    ASSERT_EQ(audio.outcome, VocalFileAudio::Outcome::read);
    EXPECT_EQ(audio.sampleRate, 48000.0);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_FALSE(audio.endedEarly);
    EXPECT_EQ(audio.silencedSamples, 300);
    ASSERT_EQ(audio.mono.size(), left.size());
    for (std::size_t i = 0; i < audio.mono.size(); ++i)
        ASSERT_FLOAT_EQ(audio.mono[i], i % 100 == 0 ? -0.125f : 0.125f) << i;

    // The length stops at the bound however long the file is.
    EXPECT_EQ(readVocalFile(formats, folder.pathFor("nan.wav"), 0.25).mono.size(), 12000u);
}

// A pipe or a folder under a vocal's name is refused at once, never opened for a blocking read.
TEST_F(Reader, OnlyRegularFilesAreOpened)
{
    ASSERT_EQ(::mkfifo(folder.pathFor("pipe.wav").c_str(), 0600), 0);
    std::filesystem::create_directory(folder.pathFor("folder.wav"));
    for (const char* name : {"pipe.wav", "folder.wav", "missing.wav"})
        EXPECT_EQ(readVocalFile(formats, folder.pathFor(name), kMaxSeconds).outcome, VocalFileAudio::Outcome::unreadable)
            << name;
}

} // namespace
} // namespace torvalune
