// readWav over any bytes: it reads whatever RIFF/WAVE file it is given, or refuses it.

#include "settings/dsp/WavFile.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const std::filesystem::path file = fuzz::scratchFolder() / "input.wav";
    fuzz::writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size));

    WavAudio audio;
    audio.sampleRate = -1.0;
    if (!readWav(file.string(), audio))
    {
        FUZZ_CHECK(audio.sampleRate == -1.0 && audio.channels.empty()); // untouched on failure
        return 0;
    }
    FUZZ_CHECK(audio.sampleRate >= 1.0);
    FUZZ_CHECK(!audio.channels.empty());
    const std::size_t frames = audio.channels.front().size();
    for (const std::vector<float>& channel : audio.channels)
        FUZZ_CHECK(channel.size() == frames);
    // Every sample takes at least two bytes of the file.
    FUZZ_CHECK(frames * audio.channels.size() * 2 <= size);
    return 0;
}
