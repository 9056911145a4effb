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

// Opens `path` for binary reading ("rb") only when it is a regular file once links are followed.
// A folder, named pipe, device or socket gives null at once: the open never blocks waiting for a
// writer, and an endless device is never read. `size`, when given, receives the file's length in
// bytes as it was when opened. Any thread; never the audio thread.
FileHandle openRegularFile(const std::string& path, std::uint64_t* size = nullptr);

} // namespace torvalune::platform
