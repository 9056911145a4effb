#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace torvalune::platform {

struct FileCloser
{
    void operator()(std::FILE* file) const noexcept;
};

// A buffered stream that closes itself.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Why openRegularFile gave null.
enum class OpenFailure
{
    none,
    unopenable, // missing, not permitted, or any other failing open
    notRegular, // it exists, but is a folder, named pipe, device or socket
};

// Opens `path` for binary reading ("rb") only when it is a regular file once links are followed.
// A folder, named pipe, device or socket gives null at once: the open never blocks waiting for a
// writer, and an endless device is never read. `size`, when given, receives the file's length in
// bytes as it was when opened; `failure`, when given, says why null came back (none otherwise).
// Any thread; never the audio thread.
FileHandle openRegularFile(const std::string& path, std::uint64_t* size = nullptr, OpenFailure* failure = nullptr);

} // namespace torvalune::platform
