#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

// Helpers shared by the fuzz targets. A broken promise of a record aborts, so libFuzzer keeps the
// input that broke it, like a crash found by the sanitizers.
#define FUZZ_CHECK(condition)                                                                      \
    do                                                                                             \
    {                                                                                              \
        if (!(condition))                                                                          \
        {                                                                                          \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace torvalune::fuzz {

// A folder of this process for the files a target hands to a reader that takes paths; removed
// when the process ends.
inline const std::filesystem::path& scratchFolder()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path path = std::filesystem::temp_directory_path()
                                           / ("torvalune-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratchFolder(), ec);
        });
        return path;
    }();
    return folder;
}

inline void writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Replaces the whole contents of the open file `fd` with the bytes; false when a write fails.
inline bool rewriteFile(int fd, const std::uint8_t* data, std::size_t size)
{
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        return false;
    for (std::size_t done = 0; done < size;)
    {
        const ssize_t written = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// One in-memory file of this process, made on the first call, rewritten with every input and
// read through its /proc path; "" when it cannot be made or written.
inline std::string memoryFileWith(const std::uint8_t* data, std::size_t size)
{
    static const int fd = ::memfd_create("torvalune-fuzz-input", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return rewriteFile(fd, data, size) ? path : std::string();
}

// Splits the input at its first NUL byte: the part before and the part after (empty when none).
inline std::pair<std::string_view, std::string_view> splitAtNul(const std::uint8_t* data, std::size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t at = all.find('\0');
    if (at == std::string_view::npos)
        return {all, {}};
    return {all.substr(0, at), all.substr(at + 1)};
}

} // namespace torvalune::fuzz
