/*
 * Runs the file check, the library loader and the module lookup against the real Linux loader and
 * a temporary folder. A load gives either a handle with an empty error or a null handle with a
 * message.
 */
#include "platform/DynamicLibrary.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace torvalune::platform {
namespace {

TEST(DynamicLibraryTest, FileExistsForFilesAndFoldersOnly)
{
    test::TempFolder folder{"torvalune-dl"};
    const std::string file = folder.write("a.bin", "x").string();
    EXPECT_TRUE(fileExists(file));
    EXPECT_TRUE(fileExists(folder.str()));
    EXPECT_FALSE(fileExists(folder.pathFor("missing.bin")));
    EXPECT_FALSE(fileExists(""));
}

TEST(DynamicLibraryTest, LoadsALibraryAndFindsItsSymbols)
{
    const LibraryLoad math = loadLibrary("libm.so.6");
    ASSERT_NE(math.handle, nullptr) << math.error;
    EXPECT_TRUE(math.error.empty());
    using Cosine = double (*)(double);
    // The symbol arrives untyped, so the cast has to match the real signature of cos.
    auto cosine = reinterpret_cast<Cosine>(librarySymbol(math.handle, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(librarySymbol(math.handle, "no_such_symbol_here"), nullptr);
    // glibc's dlsym takes a null handle as a search of the whole program, which could find cos;
    // the wrapper has to answer null instead.
    EXPECT_EQ(librarySymbol(nullptr, "cos"), nullptr);
    EXPECT_TRUE(isModuleLoaded("libm.so.6"));
}

TEST(DynamicLibraryTest, AFailedLoadCarriesTheLoadersMessage)
{
    test::TempFolder folder{"torvalune-dl"};
    const std::string notALibrary = folder.write("libfake.so", std::string(256, 'x')).string();
    const LibraryLoad load = loadLibrary(notALibrary);
    EXPECT_EQ(load.handle, nullptr);
    // The 256 bytes are longer than an ELF header, so the loader objects to the content and not to
    // the length.
    EXPECT_EQ(load.error, notALibrary + ": invalid ELF header");
    EXPECT_FALSE(isModuleLoaded(notALibrary));
    EXPECT_FALSE(isModuleLoaded("libtorvalune-never-there.so"));
}

TEST(DynamicLibraryTest, ModuleFolderIsTheProgramsFolder)
{
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(moduleFolder(), program.parent_path().string());
}

} // namespace
} // namespace torvalune::platform
