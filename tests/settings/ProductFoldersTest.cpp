/*
 * Checks how three folder paths are put together from an environment variable, a fixed middle part
 * and a process-wide product name, and that the AI edition flag set along with that name reads
 * back. The fixture pins HOME and clears the XDG variables so the fallback paths are predictable.
 * Tests then change variables through the fixture and call the builders afterwards, since the
 * result depends on the state at the time of the call.
 */
#include "settings/ProductFolders.h"

#include "platform/Environment.h"
#include "support/AllocationCounter.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace torvalune {
namespace {

// Puts the environment and the process-wide product settings back after each test.
class ProductFoldersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        set("HOME", "/home/tester");
        set("XDG_DATA_HOME", std::nullopt);
        set("XDG_CONFIG_HOME", std::nullopt);
        // Writes each variable's current value back through env_, so its value stays the same
        // while env_ gets to know the name before a test changes it.
        for (const char* name : {"LOCALAPPDATA", "APPDATA", "CommonProgramFiles"})
            set(name, platform::environmentVariable(name));
    }

    // The name and flag outlive the fixture, so a test that changes them would leak into the next
    // one. The values must match those InitialValues expects, because that test can run after
    // others.
    void TearDown() override { setProductFolder("Halvestra 2", true); }

    void set(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

    test::ScopedEnvironment env_;
};

struct Root
{
    const char* variable;
    // Held as a callable, not as a finished path, so that it runs after the loop has set the
    // variable.
    std::function<std::string()> builder;
    const char* mappedFolder; // with HOME=/home/tester and no XDG variables
};

const Root kRoots[] = {
    {"LOCALAPPDATA", localProductFolder, "/home/tester/.local/share"},
    {"APPDATA", roamingProductFolder, "/home/tester/.config"},
    {"CommonProgramFiles", commonProductFolder, "/usr/local/lib"},
};

TEST_F(ProductFoldersTest, InitialValues)
{
    EXPECT_EQ(productFolderName(), "Halvestra 2");
    EXPECT_TRUE(aiEditionEnabled());
}

TEST_F(ProductFoldersTest, RootsComeFromTheVariablesOrTheMappedFolders)
{
    for (const Root& r : kRoots)
    {
        set(r.variable, "C:\\Users\\user\\AppData\\Local");
        // The root is taken as it stands: backslashes are kept and the rest is joined with forward
        // slashes.
        EXPECT_EQ(r.builder(), "C:\\Users\\user\\AppData\\Local/Vornhale/Halvestra 2") << r.variable;

        set(r.variable, "/data/root");
        EXPECT_EQ(r.builder(), "/data/root/Vornhale/Halvestra 2") << r.variable;

        // Unset or empty: this platform's mapped folder, never the current folder.
        for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""}})
        {
            set(r.variable, value);
            const std::string folder = r.builder();
            EXPECT_EQ(folder, std::string(r.mappedFolder) + "/Vornhale/Halvestra 2") << r.variable;
            EXPECT_EQ(folder.front(), '/') << r.variable;
        }
    }
}

TEST_F(ProductFoldersTest, SettingTheProductFolder)
{
    set("LOCALAPPDATA", "/l");
    set("APPDATA", std::nullopt);
    set("CommonProgramFiles", "");

    // One call must reach all three builders, whose roots here are a set, an unset and an empty
    // variable.
    setProductFolder("Other Product", false);
    EXPECT_EQ(productFolderName(), "Other Product");
    EXPECT_FALSE(aiEditionEnabled());
    EXPECT_EQ(localProductFolder(), "/l/Vornhale/Other Product");
    EXPECT_EQ(roamingProductFolder(), "/home/tester/.config/Vornhale/Other Product");
    EXPECT_EQ(commonProductFolder(), "/usr/local/lib/Vornhale/Other Product");

    // The process-wide string itself as the argument keeps the name and still sets the flag.
    setProductFolder(productFolderName(), true);
    EXPECT_EQ(productFolderName(), "Other Product");
    EXPECT_TRUE(aiEditionEnabled());

    setProductFolder("Halvestra 2", true);
    EXPECT_EQ(localProductFolder(), "/l/Vornhale/Halvestra 2");
}

TEST_F(ProductFoldersTest, OnnxRuntimeFolderIsTheCommonFolder)
{
    for (const std::optional<std::string>& value :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"/opt/common"}})
    {
        set("CommonProgramFiles", value);
        EXPECT_EQ(onnxRuntimeFolder(), commonProductFolder());
        // The library is never searched in a folder relative to the current one.
        EXPECT_EQ(onnxRuntimeFolder().front(), '/');
    }
}

TEST_F(ProductFoldersTest, AiEditionReadIsAllocationFree)
{
    test::AllocationScope scope;
    bool any = false;
    // The call stands left of ||, so it runs in all 100 rounds; with any first, it would be
    // skipped once any is true.
    for (int i = 0; i < 100; ++i)
        any = aiEditionEnabled() || any;
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_TRUE(any);
}

} // namespace
} // namespace torvalune
