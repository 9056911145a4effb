/*
 * Checks where ONNX Runtime is looked for, which library the search accepts or why it gives up,
 * and how the outcome is kept. The search tests point the environment at temporary folders, put
 * real or broken files under the library's name and let the search load them, so they depend on
 * the system loader and its messages. The environment must be set before the folders are asked
 * for, since the folder list follows it. The binding test needs no library: it passes lambdas that
 * count their calls and give a chosen result.
 */
#include "ai/onnx/OnnxRuntime.h"

#include "ai/AiTestSupport.h"
#include "platform/DynamicLibrary.h"
#include "settings/ProductFolders.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>

#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace torvalune::studio {
namespace {

namespace fs = std::filesystem;

enum class Library
{
    None,
    NotALibrary, // text that happens to carry the library's name
    NoExport,    // a real library without OrtGetApiBase
    NullApi,     // GetApi gives no table
    Real,        // the cached runtime
};

// The system's maths library, wherever this machine keeps it.
std::string mathLibrary()
{
    Dl_info info{};
    // The cast picks the double overload; with cmath included, ::cos may name several functions
    // and its address alone would be ambiguous.
    const auto cosine = static_cast<double (*)(double)>(&::cos);
    if (::dladdr(reinterpret_cast<const void*>(cosine), &info) == 0 || info.dli_fname == nullptr)
        return "libm.so.6";
    return info.dli_fname;
}

// Puts the chosen kind of file into the folder under the name the search looks for. None still
// creates the folder. The folder must not hold that file yet, because create_symlink throws when
// the link's name is taken.
void place(Library library, const fs::path& folder)
{
    const fs::path file = folder / ortLibraryFile;
    fs::create_directories(folder);
    switch (library)
    {
        case Library::None: return;
        case Library::NotALibrary: break;
        case Library::NoExport: fs::create_symlink(mathLibrary(), file); return;
        case Library::NullApi: fs::create_symlink(TORVALUNE_NULL_ORT_LIBRARY, file); return;
        case Library::Real: fs::create_symlink(fs::path(test::ortLibraryFolder()) / ortLibraryFile, file); return;
    }
    // The 200 characters exceed the 64 bytes of an ELF header, so the loader can read a whole
    // header and reports it as invalid rather than the file as too short.
    std::ofstream(file, std::ios::binary) << std::string(200, '#');
}

class OnnxRuntimeTest : public testing::Test
{
protected:
    void SetUp() override
    {
        env_.set("CommonProgramFiles", (root_.path() / "common").string());
        env_.set("TORVALUNE_ORT_DIR", std::nullopt);
    }

    std::string first() const { return (root_.path() / "first").string(); }

    test::ScopedEnvironment env_;
    test::TempFolder root_{"torvalune-ort"};
};

TEST_F(OnnxRuntimeTest, SearchesTheChosenTheCommonAndTheModuleFolder)
{
    const std::vector<std::string> usual = {onnxRuntimeFolder(), platform::moduleFolder()};
    EXPECT_EQ(onnxRuntimeSearchFolders(), usual);
    // An empty value counts as unset and adds no folder.
    env_.set("TORVALUNE_ORT_DIR", "");
    EXPECT_EQ(onnxRuntimeSearchFolders(), usual);
    env_.set("TORVALUNE_ORT_DIR", first());
    const std::vector<std::string> chosenFirst = {first(), onnxRuntimeFolder(), platform::moduleFolder()};
    EXPECT_EQ(onnxRuntimeSearchFolders(), chosenFirst);
}

TEST_F(OnnxRuntimeTest, FindsTheRuntimeOrSaysWhyNot)
{
    struct Row
    {
        const char* what;
        const char* ortDir; // nullptr: unset; "first": the first folder
        Library inFirst;
        Library inCommon;
        const char* expected; // nullptr: success; {first} and {common} stand for the folders
    };
    // In the second row the real runtime lies in the first folder, but the empty variable keeps
    // that folder out of the list. The module folder is searched in every row, so the failing rows
    // need it to hold no libonnxruntime.so.
    const Row rows[] = {
        {"nothing anywhere", nullptr, Library::None, Library::None,
         "ONNX Runtime is not installed (libonnxruntime.so in {common})"},
        {"an empty TORVALUNE_ORT_DIR", "", Library::Real, Library::None,
         "ONNX Runtime is not installed (libonnxruntime.so in {common})"},
        {"a file that is not a library", "first", Library::NotALibrary, Library::None,
         "libonnxruntime.so could not be loaded (error {first}/libonnxruntime.so: invalid ELF header)"},
        {"a library without OrtGetApiBase", "first", Library::NoExport, Library::None,
         "libonnxruntime.so is not the version this plug-in needs"},
        {"a GetApi that gives no table", "first", Library::NullApi, Library::None,
         "libonnxruntime.so is not the version this plug-in needs"},
        {"the last failing folder wins", "first", Library::NotALibrary, Library::NullApi,
         "libonnxruntime.so is not the version this plug-in needs"},
        {"a broken first folder and the real runtime in the common folder", "first", Library::NotALibrary,
         Library::Real, nullptr},
    };
    int rowNumber = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        test::ScopedEnvironment env;
        // Fresh folders per row: a loaded library stays loaded, so no path is reused.
        const fs::path base = root_.path() / std::to_string(rowNumber++);
        const std::string firstFolder = (base / "first").string();
        env.set("CommonProgramFiles", (base / "common").string());
        env.set("TORVALUNE_ORT_DIR", row.ortDir == nullptr ? std::nullopt
                                     : std::string(row.ortDir) == "first" ? std::optional(firstFolder)
                                                                          : std::optional<std::string>(row.ortDir));
        place(row.inFirst, firstFolder);
        // Asked for only now that CommonProgramFiles is set, so that it names this row's folder.
        place(row.inCommon, onnxRuntimeFolder());

        const OrtSearchResult result = findOnnxRuntime(onnxRuntimeSearchFolders(), onnxRuntimeFolder());
        if (row.expected == nullptr)
        {
            ASSERT_NE(result.api, nullptr) << result.error;
            EXPECT_NE(result.api->CreateEnv, nullptr);
            continue;
        }
        std::string expected = row.expected;
        // Each message holds a token at most once, so replacing the first match is enough.
        for (const auto& [token, value] : {std::pair<std::string, std::string>{"{first}", firstFolder},
                                           std::pair<std::string, std::string>{"{common}", onnxRuntimeFolder()}})
            if (const std::size_t at = expected.find(token); at != std::string::npos)
                expected.replace(at, token.size(), value);
        EXPECT_EQ(result.api, nullptr);
        EXPECT_EQ(result.error, expected);
    }
}

TEST(OrtBindingTest, IsFilledOnceAndSearchedAgainOnlyAfterAnException)
{
    OrtBinding binding;
    int searches = 0;
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    EXPECT_THROW(binding.load([&]() -> OrtSearchResult {
        ++searches;
        throw std::bad_alloc();
    }),
                 std::bad_alloc);
    EXPECT_FALSE(binding.loaded());
    EXPECT_EQ(binding.error(), "");

    binding.load([&] {
        ++searches;
        return OrtSearchResult{nullptr, "first failure"};
    });
    // A failed load stays failed: installing the runtime takes effect after a restart.
    static const OrtApi someTable{};
    binding.load([&] {
        ++searches;
        return OrtSearchResult{&someTable, ""};
    });
    // Two searches: the one that threw and the one that failed. The third lambda, which had a
    // table to offer, never ran.
    EXPECT_EQ(searches, 2);
    EXPECT_FALSE(binding.loaded());
    EXPECT_EQ(binding.error(), "first failure");
}

} // namespace
} // namespace torvalune::studio
