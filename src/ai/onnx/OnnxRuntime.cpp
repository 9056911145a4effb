/*
 * Finds the ONNX Runtime library on disk, asks it for its C API table and keeps the result for the
 * process. loadOnnxRuntime runs the search through OrtBinding, and ortApi, ortLoaded and
 * ortLoadError then read the one shared binding. Until loadOnnxRuntime has run they report no
 * table and an empty error, so it has to come first.
 */
#include "ai/onnx/OnnxRuntime.h"

#include "platform/DynamicLibrary.h"
#include "platform/Environment.h"
#include "settings/ProductFolders.h"

namespace torvalune::studio {
namespace {

using GetApiBase = const OrtApiBase* (*)();

// Built on first use; the language makes concurrent first calls wait for a local static.
OrtBinding& processBinding()
{
    static OrtBinding binding;
    return binding;
}

} // namespace

OrtSearchResult findOnnxRuntime(const std::vector<std::string>& folders, const std::string& installFolder)
{
    OrtSearchResult result;
    const std::string file = ortLibraryFile;
    for (const std::string& folder : folders)
    {
        const std::string candidate = folder + "/" + file;
        if (!platform::fileExists(candidate))
            continue;
        const platform::LibraryLoad library = platform::loadLibrary(candidate);
        if (library.handle == nullptr)
        {
            result.error = file + " could not be loaded (error " + library.error + ")";
            continue;
        }
        // GetApi returns null for an API version the library does not know, so api stays null and
        // the folder ends in the version error below.
        const OrtApi* api = nullptr;
        if (auto getApiBase = reinterpret_cast<GetApiBase>(platform::librarySymbol(library.handle, "OrtGetApiBase")))
        {
            const OrtApiBase* base = getApiBase();
            if (base != nullptr && base->GetApi != nullptr)
                api = base->GetApi(ortApiVersion);
        }
        if (api != nullptr)
        {
            result.api = api;
            return result;
        }
        result.error = file + " is not the version this plug-in needs";
    }
    if (result.error.empty())
        result.error = "ONNX Runtime is not installed (" + file + " in " + installFolder + ")";
    return result;
}

std::vector<std::string> onnxRuntimeSearchFolders()
{
    std::vector<std::string> folders;
    if (auto chosen = platform::environmentVariable("TORVALUNE_ORT_DIR"); chosen && !chosen->empty())
        folders.push_back(*chosen);
    folders.push_back(onnxRuntimeFolder());
    if (std::string module = platform::moduleFolder(); !module.empty())
        folders.push_back(std::move(module));
    return folders;
}

void OrtBinding::load(const std::function<OrtSearchResult()>& search)
{
    std::call_once(once_, [&] {
        OrtSearchResult result = search();
        // error_ is written before the two release stores, so a reader that sees filled_ true also
        // sees the finished text.
        error_ = std::move(result.error);
        api_.store(result.api, std::memory_order_release);
        filled_.store(true, std::memory_order_release);
    });
}

const std::string& OrtBinding::error() const noexcept
{
    static const std::string none;
    // Another thread may be writing error_ until filled_ is set, so an early reader gets the empty
    // static instead.
    return filled_.load(std::memory_order_acquire) ? error_ : none;
}

void loadOnnxRuntime()
{
    processBinding().load([] { return findOnnxRuntime(onnxRuntimeSearchFolders(), onnxRuntimeFolder()); });
}

const OrtApi* ortApi() noexcept
{
    return processBinding().api();
}

bool ortLoaded() noexcept
{
    return processBinding().loaded();
}

const std::string& ortLoadError() noexcept
{
    return processBinding().error();
}

} // namespace torvalune::studio
