// Feeds arbitrary bytes to the voice-file reader, then to the timbre profile's load checks and,
// when a profile loads, to its lookups: nothing may crash, read out of bounds or allocate more
// than the input holds.
#include "ai/TimbreProfile.h"
#include "ai/VoiceFile.h"

#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = torvalune::fuzz::memoryFileWith(data, size);
    if (path.empty())
        return 0;

    torvalune::VoiceFile file;
    std::string error;
    (void)torvalune::readVoiceFile(file, path, error);

    torvalune::TimbreProfile profile;
    if (!profile.load(path, error))
        return 0;
    const std::vector<float> frame(768, 0.25f);
    const std::int32_t nearest = profile.nearestClass(frame.data());
    float out[128];
    const auto singers = static_cast<std::int32_t>(profile.singers.size());
    for (std::int32_t singer = -1; singer <= std::min(singers, 3); ++singer)
        for (const std::int32_t contentClass : {-1, 0, nearest, profile.classes - 1, profile.classes})
            for (const float pitch : {0.0f, 55.0f, 61.0f, 440.0f, 4000.0f, 1e30f})
            {
                try
                {
                    profile.envelope(singer, contentClass, pitch, -20.0f, out);
                }
                catch (const std::runtime_error&)
                {
                    // An index outside the profile or a tensor it lacks: reported, not a crash.
                }
            }
    return 0;
}
