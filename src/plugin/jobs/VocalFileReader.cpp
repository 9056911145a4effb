#include "plugin/jobs/VocalFileReader.h"

#include "platform/RegularFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <sys/types.h>

namespace torvalune {
namespace {

constexpr int kBlockFrames = 16384;

// The framework's readers over a file opened by the regular-file helper.
class RegularFileStream final : public juce::InputStream
{
public:
    RegularFileStream(platform::FileHandle file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    juce::int64 getTotalLength() override { return static_cast<juce::int64>(size_); }
    bool isExhausted() override { return position_ >= static_cast<juce::int64>(size_); }
    juce::int64 getPosition() override { return position_; }

    int read(void* destination, int bytes) override
    {
        if (bytes <= 0)
            return 0;
        const auto got = std::fread(destination, 1, static_cast<std::size_t>(bytes), file_.get());
        position_ += static_cast<juce::int64>(got);
        return static_cast<int>(got);
    }

    bool setPosition(juce::int64 position) override
    {
        if (position < 0 || ::fseeko(file_.get(), static_cast<off_t>(position), SEEK_SET) != 0)
            return false;
        position_ = position;
        return true;
    }

private:
    platform::FileHandle file_;
    std::uint64_t size_ = 0;
    juce::int64 position_ = 0;
};

// For the formats whose frames all have the header's size, the bytes before the first frame at
// the least (WAV: RIFF, fmt and data headers; AIFF: FORM, COMM and SSND headers); -1 for others,
// whose length the bytes do not bound.
std::int64_t leastHeaderBytes(const juce::AudioFormatReader& reader)
{
    if (reader.getFormatName() == "WAV file")
        return 44;
    if (reader.getFormatName() == "AIFF file")
        return 54;
    return -1;
}

// The largest channel count any "fmt " chunk of a WAV file names, read before the framework's
// reader sees the file: for an extensible header that reader builds a channel layout of that many
// channels through enumerator values past the end of its channel type (undefined behaviour beyond
// 127 channels). The chunks are walked as that reader walks them; -1 when the file is no WAV.
int wavChannelCount(std::FILE* file)
{
    unsigned char bytes[12];
    const auto le32 = [&](int at) {
        return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8
               | static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    int channels = -1;
    if (std::fread(bytes, 1, 12, file) == 12
        && (std::memcmp(bytes, "RIFF", 4) == 0 || std::memcmp(bytes, "RF64", 4) == 0)
        && std::memcmp(bytes + 8, "WAVE", 4) == 0)
    {
        std::size_t got = 0;
        for (off_t at = 12; ::fseeko(file, at, SEEK_SET) == 0 && (got = std::fread(bytes, 1, 12, file)) >= 8;)
        {
            const auto length = le32(4);
            if (got == 12 && std::memcmp(bytes, "fmt ", 4) == 0)
                channels = std::max(channels, static_cast<int>(bytes[10] | bytes[11] << 8));
            at += 8 + static_cast<off_t>(length) + static_cast<off_t>(length & 1);
        }
    }
    std::rewind(file);
    return channels;
}

} // namespace

std::int64_t silenceNonFinite(std::vector<float>& samples) noexcept
{
    std::int64_t count = 0;
    for (auto& sample : samples)
        if (!std::isfinite(sample))
        {
            sample = 0.0f;
            ++count;
        }
    return count;
}

VocalFileAudio readVocalFile(juce::AudioFormatReader& reader, std::int64_t streamBytes, double maxSeconds)
try
{
    VocalFileAudio audio;
    audio.channels = static_cast<int>(std::min<unsigned int>(reader.numChannels, 1u << 30));
    audio.sampleRate = reader.sampleRate;
    if (!(reader.sampleRate > 0.0) || reader.sampleRate > kMaxVocalFileRate || audio.channels < 1)
        return audio;
    if (audio.channels > kMaxVocalFileChannels)
    {
        audio.outcome = VocalFileAudio::Outcome::tooManyChannels;
        return audio;
    }

    std::int64_t frames = std::max<juce::int64>(reader.lengthInSamples, 0);
    if (const auto header = leastHeaderBytes(reader); header >= 0)
    {
        const auto frameBytes = static_cast<std::int64_t>(audio.channels) * ((reader.bitsPerSample + 7) / 8);
        if (frameBytes <= 0)
            return audio;
        const auto present = std::max<std::int64_t>(streamBytes - header, 0) / frameBytes;
        if (frames > present)
        {
            frames = present;
            audio.endedEarly = true;
        }
    }
    const double limit = std::floor(std::max(maxSeconds, 0.0) * reader.sampleRate);
    if (static_cast<double>(frames) > limit)
        frames = static_cast<std::int64_t>(limit);

    juce::AudioBuffer<float> block(audio.channels, static_cast<int>(std::clamp<std::int64_t>(frames, 1, kBlockFrames)));
    const float scale = 1.0f / static_cast<float>(audio.channels);
    for (std::int64_t done = 0; done < frames;)
    {
        const auto n = static_cast<int>(std::min<std::int64_t>(block.getNumSamples(), frames - done));
        block.clear();
        if (!reader.read(&block, 0, n, done, true, true))
            return VocalFileAudio{};
        const auto at = audio.mono.size();
        audio.mono.resize(at + static_cast<std::size_t>(n), 0.0f);
        for (int c = 0; c < audio.channels; ++c)
        {
            const float* data = block.getReadPointer(c);
            for (int i = 0; i < n; ++i)
            {
                if (std::isfinite(data[i]))
                    audio.mono[at + static_cast<std::size_t>(i)] += data[i] * scale;
                else
                    ++audio.silencedSamples;
            }
        }
        done += n;
    }
    audio.outcome = VocalFileAudio::Outcome::read;
    return audio;
}
catch (const std::bad_alloc&)
{
    return VocalFileAudio{};
}

VocalFileAudio readVocalFile(juce::AudioFormatManager& formats, const std::string& path, double maxSeconds)
try
{
    // The formats that claim the file's extension, in the manager's order, as the framework's own
    // file lookup tries them; each gets a stream of its own.
    const juce::File named(juce::String::fromUTF8(path.c_str()));
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat(i);
        if (!format->canHandleFile(named))
            continue;
        std::uint64_t size = 0;
        auto file = platform::openRegularFile(path, &size);
        if (file == nullptr)
            return VocalFileAudio{};
        if (const int channels = wavChannelCount(file.get()); channels > kMaxVocalFileChannels)
        {
            VocalFileAudio refused;
            refused.outcome = VocalFileAudio::Outcome::tooManyChannels;
            refused.channels = channels;
            return refused;
        }
        std::unique_ptr<juce::AudioFormatReader> reader(
            format->createReaderFor(new RegularFileStream(std::move(file), size), true));
        if (reader != nullptr)
            return readVocalFile(*reader, static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX)),
                                 maxSeconds);
    }
    return VocalFileAudio{};
}
catch (const std::bad_alloc&)
{
    return VocalFileAudio{};
}

} // namespace torvalune
