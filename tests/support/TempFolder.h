#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace torvalune::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the test.
class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "torvalune-test")
    {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path()
                / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::string str() const { return path_.string(); }
    std::string pathFor(const std::string& name) const { return (path_ / name).string(); }

    // Creates `relative` (and its folders) with the given bytes.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const
    {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

private:
    std::filesystem::path path_;
};

} // namespace torvalune::test
