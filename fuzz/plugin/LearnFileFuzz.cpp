// Learning a vocal file over any bytes: the file is offered to the framework's readers under the
// extensions of the WAV, AIFF, FLAC and Ogg readers the learn job uses, through the learn job's own reading (a regular file opened by
// the project's helper, read in blocks and mixed to mono). Nothing may crash, allocate beyond one
// mono lead, keep a non-finite sample, or read more frames than the bytes can hold.

#include "support/FuzzSupport.h"

#include "plugin/jobs/VocalFileReader.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

// Short, so a forged long or fast file costs little time; still two blocks at the highest rate.
constexpr double kMaxSeconds = 0.05;

struct Files
{
    int fd = -1;
    std::vector<std::string> paths; // one link per extension, all to the same file
};

const Files& files()
{
    static const Files made = [] {
        Files f;
        const auto base = torvalune::fuzz::scratchFolder() / "vocal";
        f.fd = ::open(base.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        // Not ".mp3": the framework's MP3 decoder indexes past a granule's 576 values on some
        // intensity-stereo frames (the sanitizer stops there at once), a fault of that decoder
        // that no check before it can rule out.
        for (const char* extension : {".wav", ".aiff", ".flac", ".ogg"})
        {
            const auto link = base.string() + extension;
            if (::link(base.c_str(), link.c_str()) == 0)
                f.paths.push_back(link);
        }
        return f;
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    static auto* formats = [] {
        auto* made = new juce::AudioFormatManager();
        made->registerBasicFormats();
        return made;
    }();
    const auto& f = files();
    if (!fuzz::rewriteFile(f.fd, data, size))
        return 0;

    for (const auto& path : f.paths)
    {
        const auto audio = readVocalFile(*formats, path, kMaxSeconds);
        if (audio.outcome != VocalFileAudio::Outcome::read)
        {
            FUZZ_CHECK(audio.mono.empty());
            continue;
        }
        FUZZ_CHECK(audio.channels >= 1 && audio.channels <= kMaxVocalFileChannels);
        FUZZ_CHECK(static_cast<double>(audio.mono.size()) <= kMaxSeconds * audio.sampleRate + 1.0);
        for (const float sample : audio.mono)
            FUZZ_CHECK(std::isfinite(sample));
        // A WAV or AIFF frame is at least one byte per channel.
        if (path.ends_with(".wav") || path.ends_with(".aiff"))
            FUZZ_CHECK(audio.mono.size() * static_cast<std::size_t>(audio.channels) <= size);
    }
    return 0;
}
