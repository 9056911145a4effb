// A chunk-cache entry over any bytes, read for chunks of several lengths: an entry is taken only
// when it holds at least the chunk's floats and all of them are finite; nothing may crash or write
// past the chunk.

#include "ai/singers/SingerState.h"

#include "support/FuzzSupport.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = torvalune::fuzz::memoryFileWith(data, size);
    if (path.empty())
        return 0;

    const std::size_t floats = size / sizeof(float);
    for (const std::size_t count : {floats, floats + 1, floats > 0 ? floats - 1 : 0, std::size_t{0}, std::size_t{512}})
    {
        // One float beyond the chunk, so a read past its end shows.
        std::vector<float> audio(count + 1, 7.0f);
        const bool hit = torvalune::readCachedChunk(path, audio.data(), count);
        FUZZ_CHECK(audio[count] == 7.0f);
        if (!hit)
            continue;
        FUZZ_CHECK(count * sizeof(float) <= size);
        for (std::size_t i = 0; i < count; ++i)
            FUZZ_CHECK(std::isfinite(audio[i]));
    }
    return 0;
}
