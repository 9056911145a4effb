/*
 * Wraps the dynamic loader and finds the folder of the module this code was linked into. Loading
 * and symbol lookup report failure through null, the folder lookup through an empty string.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace torvalune::platform {
namespace {

std::string programPath()
{
    std::vector<char> buffer(32768);
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return {};
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

} // namespace

bool fileExists(const std::string& path)
{
    struct stat info{};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool isModuleLoaded(const std::string& name)
{
    // With RTLD_NOLOAD the loader gives a handle only for a library already in the process, so
    // null here means not loaded.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    // RTLD_NOLOAD still counts a reference; give it back.
    ::dlclose(handle);
    return true;
}

LibraryLoad loadLibrary(const std::string& path)
{
    LibraryLoad result;
    ::dlerror();
    result.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (result.handle == nullptr)
    {
        // The message belongs to the loader and may be null, which a std::string cannot be built
        // from.
        const char* message = ::dlerror();
        result.error = message != nullptr ? message : "unknown loader error";
    }
    return result;
}

void* librarySymbol(void* handle, const char* name)
{
    if (handle == nullptr)
        return nullptr;
    return ::dlsym(handle, name);
}

std::string moduleFolder()
{
    Dl_info info{};
    // Looking up an address inside this very function gives the module that contains it, so a
    // plug-in finds its own file and not the host's.
    if (::dladdr(reinterpret_cast<const void*>(&moduleFolder), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    // For the main program the loader reports argv[0], which may be relative or bare.
    if (path.empty() || path.front() != '/')
        path = programPath();
    // "/opt/app/lib.so" gives "/opt/app". An empty path, left when the program's link could not be
    // read, has no slash and gives "".
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash);
}

} // namespace torvalune::platform
