#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvalune::platform {

void FileCloser::operator()(std::FILE* file) const noexcept
{
    if (file != nullptr)
        std::fclose(file);
}

FileHandle openRegularFile(const std::string& path, std::uint64_t* size, OpenFailure* failure)
{
    OpenFailure ignored = OpenFailure::none;
    OpenFailure& why = failure != nullptr ? *failure : ignored;
    why = OpenFailure::unopenable;
    // Non-blocking, so that opening a named pipe returns at once; the kind is then read from the
    // open descriptor itself, so the file cannot be swapped between the test and the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        if (S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)
            || S_ISSOCK(info.st_mode))
            why = OpenFailure::notRegular;
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr)
    {
        ::close(fd);
        return nullptr;
    }
    why = OpenFailure::none;
    if (size != nullptr)
        *size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return FileHandle(file);
}

} // namespace torvalune::platform
