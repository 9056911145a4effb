#include "settings/ProductFolders.h"

#include "platform/Environment.h"

#include <atomic>

namespace torvalune {
namespace {

// Function-local so that it is ready for callers in other static initialisers.
std::string& folderNameStorage()
{
    static std::string name = "Halvestra 2";
    return name;
}

std::atomic<bool> aiEdition{true};

std::string productFolderUnder(const char* variable)
{
    return platform::folderVariable(variable) + "/Vornhale/" + productFolderName();
}

} // namespace

const std::string& productFolderName() noexcept
{
    return folderNameStorage();
}

void setProductFolder(const std::string& name, bool enabled)
{
    // Equal text is not rewritten, so the repeated calls with the same name never write to a
    // string that another thread may be reading.
    std::string& current = folderNameStorage();
    if (&name != &current && name != current)
        current = name;
    aiEdition.store(enabled, std::memory_order_release);
}

bool aiEditionEnabled() noexcept
{
    return aiEdition.load(std::memory_order_acquire);
}

std::string localProductFolder()
{
    return productFolderUnder("LOCALAPPDATA");
}

std::string roamingProductFolder()
{
    return productFolderUnder("APPDATA");
}

std::string commonProductFolder()
{
    return productFolderUnder("CommonProgramFiles");
}

std::string onnxRuntimeFolder()
{
    return commonProductFolder();
}

} // namespace torvalune
