#pragma once

#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace torvalune::studio {

// The runtime is bound at run time, never linked: its file is looked for in a few folders and its
// published C API table of this version is the only way the system calls it.
inline constexpr std::uint32_t ortApiVersion = 19;
inline constexpr const char* ortLibraryFile = "libonnxruntime.so";

struct OrtSearchResult
{
    const OrtApi* api = nullptr; // null when no folder gave a usable runtime
    std::string error;           // the last failure met, "" when none
};

// Tries `folders` in order and stops at the first runtime that offers the API table. A folder
// without the library file leaves the error text as it is; a later failure replaces an earlier
// one. When no folder holds the file at all, the text names `installFolder`. Every library
// loaded on the way stays loaded.
OrtSearchResult findOnnxRuntime(const std::vector<std::string>& folders, const std::string& installFolder);

// TORVALUNE_ORT_DIR (when set and not empty), onnxRuntimeFolder(), then the module's folder
// (when it could be found).
std::vector<std::string> onnxRuntimeSearchFolders();

// A binding filled at most once. Concurrent first callers wait for the one that runs the search;
// a search that ends by an exception leaves the binding unfilled, so the next caller searches
// again. Once filled it is only read, from any thread, without a lock.
class OrtBinding
{
public:
    void load(const std::function<OrtSearchResult()>& search);

    const OrtApi* api() const noexcept { return api_.load(std::memory_order_acquire); }
    bool loaded() const noexcept { return api() != nullptr; }
    // "" until the binding is filled.
    const std::string& error() const noexcept;

private:
    std::once_flag once_;
    std::atomic<const OrtApi*> api_{nullptr};
    std::atomic<bool> filled_{false};
    std::string error_;
};

// The process-wide binding. loadOnnxRuntime searches onnxRuntimeSearchFolders() once per process;
// a failed search is not repeated while the process lives.
void loadOnnxRuntime();
const OrtApi* ortApi() noexcept;
bool ortLoaded() noexcept;
const std::string& ortLoadError() noexcept;

} // namespace torvalune::studio
