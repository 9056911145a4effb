#include "plugin/jobs/VocalFileReader.h"

#include "platform/RegularFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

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
    if (!(reader.sampleRate > 0.0) || !std::isfinite(reader.sampleRate) || audio.channels < 1)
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

    juce::AudioBuffer<float> block(audio.channels, kBlockFrames);
    const float scale = 1.0f / static_cast<float>(audio.channels);
    for (std::int64_t done = 0; done < frames;)
    {
        const auto n = static_cast<int>(std::min<std::int64_t>(kBlockFrames, frames - done));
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
