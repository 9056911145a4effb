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

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One in-memory file, rewritten for every input and read through its /proc path.
    static const int fd = ::memfd_create("chunk-cache-fuzz", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        return 0;
    for (std::size_t done = 0; done < size;)
    {
        const ssize_t written = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (written <= 0)
            return 0;
        done += static_cast<std::size_t>(written);
    }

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
