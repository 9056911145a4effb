#pragma once

#include "platform/Environment.h"

#include <string>

namespace torvalune::test {

// Where the set-up fixture writes the generated ONNX test models ("<name>/sing.onnx",
// "<name>/content.onnx").
inline std::string generatedModels()
{
    return TORVALUNE_AI_TEST_MODELS;
}

// The folder of the cached ONNX Runtime: the test environment's, else the one the build used.
inline std::string ortFolder()
{
    if (auto folder = platform::environmentVariable("TORVALUNE_ORT_LIBRARY_DIR"); folder && !folder->empty())
        return *folder;
    return TORVALUNE_ORT_LIBRARY_DIR_BUILT;
}

} // namespace torvalune::test
