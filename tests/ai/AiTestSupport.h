#pragma once

#include "platform/Environment.h"
#include "platform/GraphicsAdapters.h"

#include <string>
#include <utility>
#include <vector>

namespace torvalune::test {

// The folder of the cached ONNX Runtime: the test environment's, else the one the build used.
inline std::string ortLibraryFolder()
{
    if (auto folder = platform::environmentVariable("TORVALUNE_ORT_LIBRARY_DIR"); folder && !folder->empty())
        return *folder;
    return TORVALUNE_ORT_LIBRARY_DIR_BUILT;
}

// Where the setup fixture writes the test models.
inline std::string aiTestModels()
{
    return TORVALUNE_AI_TEST_MODELS;
}

// Installs a list of graphics adapters for one test.
class ScopedGraphicsAdapters
{
public:
    explicit ScopedGraphicsAdapters(std::vector<platform::GraphicsAdapter> adapters)
        : previous_(platform::setGraphicsAdapterEnumerator([adapters = std::move(adapters)] { return adapters; }))
    {
    }
    ~ScopedGraphicsAdapters() { platform::setGraphicsAdapterEnumerator(std::move(previous_)); }
    ScopedGraphicsAdapters(const ScopedGraphicsAdapters&) = delete;
    ScopedGraphicsAdapters& operator=(const ScopedGraphicsAdapters&) = delete;

private:
    platform::GraphicsAdapterEnumerator previous_;
};

} // namespace torvalune::test
