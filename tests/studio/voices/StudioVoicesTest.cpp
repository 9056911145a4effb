/*
 * Checks where the studio looks for its voice files, when a folder counts as installed, and what
 * StudioVoices::load reports when a file is absent or of the wrong kind. VoicesEnvironment points
 * the product folders into a temporary folder and clears the studio's switches, so neither the
 * machine's own settings nor its installed voices can change a result. The tests then write small
 * generated files there and compare whole paths and messages.
 */
#include "studio/StudioVoices.h"

#include "settings/ProductFolders.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/studio/StudioVoicesFiles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace torvalune::studio {
namespace {

using test::ScopedEnvironment;
using test::TempFolder;

// The product folders inside one temporary folder, and none of the studio's switches set.
struct VoicesEnvironment
{
    TempFolder temp{"torvalune-voices"};
    // Declared after temp and so destroyed before it: the variables stop pointing into the folder
    // before the folder goes.
    ScopedEnvironment environment;

    VoicesEnvironment()
    {
        environment.set("LOCALAPPDATA", temp.pathFor("local"));
        environment.set("APPDATA", temp.pathFor("roaming"));
        environment.set("CommonProgramFiles", temp.pathFor("common"));
        // nullopt removes a variable, so a value set in the developer's own shell cannot reach the
        // tests.
        for (const char* name : {"TORVALUNE_STUDIO_NO_AI", "TORVALUNE_STUDIO_NO_CHUNK_CACHE", "TORVALUNE_STUDIO_CHUNK_CACHE",
                                 "TORVALUNE_STUDIO_VOICES"})
            environment.set(name, std::nullopt);
    }

    std::string roaming() const { return temp.pathFor("roaming") + "/Vornhale/" + productFolderName() + "/Voices"; }
    std::string common() const { return temp.pathFor("common") + "/Vornhale/" + productFolderName() + "/Voices"; }
};

TEST(StudioVoices, EmptySetIsNotReady)
{
    const StudioVoices voices;
    EXPECT_FALSE(voices.isReady());
    EXPECT_FALSE(voices.vowelIdentity);
    EXPECT_TRUE(voices.note.empty());
}

TEST(StudioVoices, LoadFailsWithTheReadersMessage)
{
    VoicesEnvironment env;
    const std::string folder = env.temp.pathFor("voices");
    const struct
    {
        const char* name;
        bool content, profile;
        std::string contentBytes;
        std::string expected;
    } cases[] = {
        {"nothing", false, false, "", "cannot open " + folder + "/content.cvw"},
        {"no profile", true, false, test::contentFileBytes(), "cannot open " + folder + "/profiles.cvw"},
        {"not a voice file", true, true, "hello", folder + "/content.cvw is not a TORVALUNE voice file"},
        {"not an encoder", true, true, test::profileFileBytes(), folder + "/content.cvw: not a content encoder"},
    };
    for (const auto& c : cases)
    {
        // All cases share one folder, so files left by the case before would hide a missing one.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (c.content)
            env.temp.write("voices/content.cvw", c.contentBytes);
        if (c.profile)
            env.temp.write("voices/profiles.cvw", test::profileFileBytes());
        StudioVoices voices;
        std::string error;
        EXPECT_FALSE(voices.load(folder, error)) << c.name;
        EXPECT_EQ(error, c.expected) << c.name;
        EXPECT_FALSE(voices.isReady()) << c.name;
    }
}

TEST(StudioVoices, VowelTableShapes)
{
    const struct
    {
        std::vector<std::int32_t> shape;
        // A usable table has exactly three dimensions: at least 3, at least 1, and 768. The first
        // row is the smallest one accepted, and each refused row breaks a single rule, such as 2
        // in the first place or 767 in the last.
        bool usable;
    } cases[] = {{{3, 1, 768}, true}, {{5, 4, 768}, true}, {{4, 768}, false}, {{2, 4, 768}, false},
                 {{3, 0, 768}, false}, {{3, 2, 767}, false}, {{3, 2, 768, 1}, false}};
    TempFolder temp;
    for (const auto& c : cases)
    {
        VoiceFile file;
        std::string error;
        ASSERT_TRUE(readVoiceFile(file, temp.write("vowels.cvw", test::vowelsFileBytes(c.shape)).string(), error))
            << error;
        EXPECT_EQ(vowelTableUsable(file), c.usable) << test::shapeJson(c.shape);
    }
    // A file that was never read has no table at all and is refused as well.
    EXPECT_FALSE(vowelTableUsable(VoiceFile{}));
}

TEST(StudioVoices, FolderChoice)
{
    const struct
    {
        const char* name;
        bool roaming, common;
        std::optional<std::string> voices;
        bool expectRoaming; // else common, or the variable's value when set
    } cases[] = {
        {"installed in both", true, true, std::nullopt, true},
        {"common only", false, true, std::nullopt, false},
        {"nowhere", false, false, std::nullopt, true},
        {"voices variable empty", false, true, std::string(), false},
        {"voices variable", true, true, std::string("chosen"), false},
    };
    for (const auto& c : cases)
    {
        // Built anew for each case, so that no installed files or variables carry over.
        VoicesEnvironment env;
        if (c.roaming)
            test::writeStudioVoiceFiles(env.temp, "roaming/Vornhale/" + productFolderName() + "/Voices");
        if (c.common)
            test::writeStudioVoiceFiles(env.temp, "common/Vornhale/" + productFolderName() + "/Voices");
        std::string expected = c.expectRoaming ? env.roaming() : env.common();
        if (c.voices)
        {
            const std::string value = c.voices->empty() ? "" : env.temp.pathFor(*c.voices);
            env.environment.set("TORVALUNE_STUDIO_VOICES", value);
            // The "chosen" folder is never created: a value that is set is returned as it is, even
            // with voices installed in both other places.
            if (!value.empty())
                expected = value;
        }
        EXPECT_EQ(studioVoicesFolder(), expected) << c.name;
    }
}

TEST(StudioVoices, InstalledNeedsBothFiles)
{
    TempFolder temp;
    EXPECT_FALSE(studioVoicesInstalled(temp.str()));
    temp.write("profiles.cvw", "x");
    EXPECT_FALSE(studioVoicesInstalled(temp.str()));
    // One letter is no valid voice file, so the answer rests on the two files being there and not
    // on their content.
    temp.write("content.cvw", "x"); // nothing is read
    EXPECT_TRUE(studioVoicesInstalled(temp.str()));
}

TEST(StudioVoices, VoicesVariableAtAnEmptyFolder)
{
    VoicesEnvironment env;
    std::filesystem::create_directories(env.temp.pathFor("empty"));
    env.environment.set("TORVALUNE_STUDIO_VOICES", env.temp.pathFor("empty"));
    StudioVoices voices;
    std::string error;
    // The variable's folder exists but holds no files, and the load fails there instead of turning
    // to another folder.
    EXPECT_FALSE(voices.load(studioVoicesFolder(), error));
    EXPECT_EQ(error, "cannot open " + env.temp.pathFor("empty") + "/content.cvw");
}

} // namespace
} // namespace torvalune::studio
