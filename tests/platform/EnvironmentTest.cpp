/*
 * Checks how environment variables, XDG settings and the user-dirs file decide where the known
 * folders lie, and how numeric switches are parsed. The fixture points HOME at a temporary folder
 * and unsets the variables that would override the fallbacks, so each folder test starts from the
 * bare defaults and then sets only what it examines.
 */
#include "platform/Environment.h"

#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace torvalune::platform {
namespace {

class EnvironmentTest : public testing::Test
{
protected:
    // Whatever the developer's own session sets here would otherwise leak into the expected paths.
    // A test that relies on another variable being absent has to add it to this list.
    void SetUp() override
    {
        env_.set("HOME", home_.str());
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_MUSIC_DIR", "XDG_DOCUMENTS_DIR",
                                 "LOCALAPPDATA", "APPDATA", "CommonProgramFiles"})
            env_.set(name, std::nullopt);
    }

    std::string home() const { return home_.str(); }

    test::ScopedEnvironment env_;
    test::TempFolder home_{"torvalune-env"};
};

TEST_F(EnvironmentTest, ReadsSetEmptyAndAbsentVariables)
{
    env_.set("TORVALUNE_TEST_VALUE", "abc");
    env_.set("TORVALUNE_TEST_EMPTY", "");
    env_.set("TORVALUNE_TEST_ABSENT", std::nullopt);
    EXPECT_EQ(environmentVariable("TORVALUNE_TEST_VALUE"), "abc");
    EXPECT_EQ(environmentVariable("TORVALUNE_TEST_EMPTY"), "");
    EXPECT_EQ(environmentVariable("TORVALUNE_TEST_ABSENT"), std::nullopt);
    // The optional form keeps absent and empty apart; the folder form turns an absent variable
    // with no known folder behind it into an empty string.
    EXPECT_EQ(folderVariable("TORVALUNE_TEST_ABSENT"), "");
    EXPECT_EQ(folderVariable("TORVALUNE_TEST_VALUE"), "abc");
}

TEST_F(EnvironmentTest, KnownFoldersFallBackUnderHome)
{
    EXPECT_EQ(knownFolder(KnownFolder::LocalAppData), home() + "/.local/share");
    EXPECT_EQ(knownFolder(KnownFolder::RoamingAppData), home() + "/.config");
    // This is the one folder that does not move with HOME.
    EXPECT_EQ(knownFolder(KnownFolder::CommonProgramFiles), "/usr/local/lib");
    EXPECT_EQ(knownFolder(KnownFolder::Music), home() + "/Music");
    EXPECT_EQ(knownFolder(KnownFolder::Documents), home() + "/Documents");
}

TEST_F(EnvironmentTest, KnownFoldersFollowXdgVariables)
{
    env_.set("XDG_DATA_HOME", "/data/local");
    env_.set("XDG_CONFIG_HOME", "/data/config");
    env_.set("XDG_MUSIC_DIR", "/data/music");
    EXPECT_EQ(knownFolder(KnownFolder::LocalAppData), "/data/local");
    EXPECT_EQ(knownFolder(KnownFolder::RoamingAppData), "/data/config");
    EXPECT_EQ(knownFolder(KnownFolder::Music), "/data/music");

    // Relative values are not valid XDG folders and must never yield the current folder.
    env_.set("XDG_DATA_HOME", "relative/dir");
    EXPECT_EQ(knownFolder(KnownFolder::LocalAppData), home() + "/.local/share");
}

TEST_F(EnvironmentTest, UserFoldersComeFromUserDirsFile)
{
    // The file is looked up under the fake home's .config because SetUp left XDG_CONFIG_HOME
    // unset.
    std::filesystem::create_directories(home_.path() / ".config");
    std::ofstream(home_.path() / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
        << "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n"
        << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
    // The $HOME inside the quoted value is expanded, so "$HOME/Tunes" becomes the temporary folder
    // plus /Tunes.
    EXPECT_EQ(knownFolder(KnownFolder::Music), home() + "/Tunes");
    // A folder set to home itself means the user turned it off; fall back.
    EXPECT_EQ(knownFolder(KnownFolder::Documents), home() + "/Documents");
}

TEST_F(EnvironmentTest, FolderVariablesPreferASetVariable)
{
    struct Case
    {
        const char* name;
        KnownFolder mapped;
    };
    const Case cases[] = {
        {"LOCALAPPDATA", KnownFolder::LocalAppData},
        {"APPDATA", KnownFolder::RoamingAppData},
        {"CommonProgramFiles", KnownFolder::CommonProgramFiles},
    };
    // Each name passes through three states: absent and empty both give the mapped known folder,
    // and only a value with text in it replaces that folder.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        env_.set(c.name, std::nullopt);
        EXPECT_EQ(folderVariable(c.name), knownFolder(c.mapped));
        env_.set(c.name, "");
        EXPECT_EQ(folderVariable(c.name), knownFolder(c.mapped));
        env_.set(c.name, "/somewhere/else");
        EXPECT_EQ(folderVariable(c.name), "/somewhere/else");
        EXPECT_NE(folderVariable(c.name).front(), '.');
    }
}

// Developer switches: read as atof reads them, clamped; NaN falls back.
TEST(SwitchNumber, ClampsAndRefusesNan)
{
    // Text without a number reads as 0, and " 0.25x" skips the blank and stops at the x. "1e999"
    // overflows to infinity and is clamped to 1. The fallback 0.5 differs from both bounds, so a
    // result of 0.5 shows that the NaN branch was taken and not a clamp.
    const struct
    {
        const char* text;
        double expected;
    } cases[] = {{"0.3", 0.3}, {"nan", 0.5}, {"-NAN", 0.5}, {"inf", 1.0}, {"1e999", 1.0}, {"-7", 0.0}, {"abc", 0.0},
                 {" 0.25x", 0.25}};
    for (const auto& c : cases)
        EXPECT_EQ(switchNumber(c.text, 0.0, 1.0, 0.5), c.expected) << c.text;
}

} // namespace
} // namespace torvalune::platform
