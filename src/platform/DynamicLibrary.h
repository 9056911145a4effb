#pragma once

#include <string>

namespace torvalune::platform {

// Whether a file system object (file, folder, link target) of that name exists.
bool fileExists(const std::string& path);

// Whether a library of that file name (or path) is already loaded in the process. Loads
// nothing.
bool isModuleLoaded(const std::string& name);

// The outcome of loading a shared library: a handle, or null with the loader's message.
struct LibraryLoad
{
    void* handle = nullptr;
    std::string error;
};

// Loads a library by its full path, binding all its symbols now and keeping them local to it.
// The libraries it needs are found through its own run path first. Nothing is ever unloaded.
LibraryLoad loadLibrary(const std::string& path);

// The address of an exported symbol of a loaded library, or null.
void* librarySymbol(void* handle, const char* name);

// The folder of the module (the program, or the plug-in inside a host) that holds the system's
// code, without a trailing "/"; "" when it cannot be cut out of the module's path.
std::string moduleFolder();

} // namespace torvalune::platform
