/*
 * Checks how StudioVoices finds and loads a voices folder, and which optional AI files and
 * environment variables change the result. VoicesEnvironment points the product folders into a
 * temporary folder, and VoicesFolder writes the chosen files there before load runs. Two files,
 * content.cvw and profiles.cvw, are required and their absence makes load fail; a missing or
 * unreadable AI part still leaves the voices ready. Further tests cover the chunk cache, the shape
 * of the vowel table and the choice between the installed folders. Variables have to be set before
 * load or studioVoicesFolder is called, as these read them.
 */
#include "studio/StudioVoices.h"

#include "settings/ProductFolders.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/studio/StudioModelFiles.h"
#include "support/studio/StudioVoicesFiles.h"

#include "ai/AiPrep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace torvalune::studio {
namespace {

using test::ScopedEnvironment;
using test::TempFolder;

// The product folders inside one temporary folder, and none of the studio's switches set.
struct VoicesEnvironment
{
    // Declared first and so destroyed last: the folder outlives the environment object whose
    // variables point into it.
    TempFolder temp{"torvalune-voices"};
    ScopedEnvironment environment;

    VoicesEnvironment()
    {
        environment.set("TORVALUNE_ORT_DIR", test::ortFolder());
        environment.set("LOCALAPPDATA", temp.pathFor("local"));
        environment.set("APPDATA", temp.pathFor("roaming"));
        environment.set("CommonProgramFiles", temp.pathFor("common"));
        // Removes the switches instead of emptying them, because an empty value still counts for
        // some. Without this, a variable set in the shell that starts the tests would change the
        // results.
        for (const char* name : {"TORVALUNE_STUDIO_NO_AI", "TORVALUNE_STUDIO_NO_CHUNK_CACHE", "TORVALUNE_STUDIO_CHUNK_CACHE",
                                 "TORVALUNE_STUDIO_VOICES"})
            environment.set(name, std::nullopt);
    }

    std::string roaming() const { return temp.pathFor("roaming") + "/Vornhale/" + productFolderName() + "/Voices"; }
    std::string common() const { return temp.pathFor("common") + "/Vornhale/" + productFolderName() + "/Voices"; }
    // Has no Voices at the end, unlike the two above: the default chunk cache lies directly below
    // it, in "chunks".
    std::string local() const { return temp.pathFor("local") + "/Vornhale/" + productFolderName(); }
};

// The files of a voices folder under "voices" of the environment's temporary folder.
struct VoicesFolder
{
    bool singers = true;        // ai/aisingers.cvw and the generated ai/sing.onnx
    bool contentModel = false;  // the generated ai/content.onnx
    bool manifest = false;      // ai/content.mlpackage/Manifest.json
    // An empty shape means that no vowel file is written.
    std::vector<std::int32_t> vowels; // ai/vowels.cvw holding "vowels" of this shape
    std::string vowelsBytes;          // ai/vowels.cvw with these bytes instead

    std::string write(const VoicesEnvironment& env) const
    {
        // Writes the two required files, so load succeeds with whatever AI files are chosen below.
        test::writeStudioVoiceFiles(env.temp, "voices");
        const std::string ai = env.temp.pathFor("voices/ai");
        std::filesystem::create_directories(ai);
        // copy_file throws if the target already exists, so write can be called only once for an
        // environment when models are wanted.
        if (singers)
        {
            env.temp.write("voices/ai/aisingers.cvw", test::singerFileBytes());
            std::filesystem::copy_file(test::generatedModels() + "/sing150/sing.onnx", ai + "/sing.onnx");
        }
        if (contentModel)
            std::filesystem::copy_file(test::generatedModels() + "/content150/content.onnx", ai + "/content.onnx");
        // An empty JSON object is enough, as the load cases look only at whether the manifest is
        // there.
        if (manifest)
            env.temp.write("voices/ai/content.mlpackage/Manifest.json", "{}");
        if (!vowels.empty())
            env.temp.write("voices/ai/vowels.cvw", test::vowelsFileBytes(vowels));
        if (!vowelsBytes.empty())
            env.temp.write("voices/ai/vowels.cvw", vowelsBytes);
        return env.temp.pathFor("voices");
    }
};

// Lets the table rows name just the leading options and leave the rest at "not written". By
// default the singers have no content model and no vowels.
VoicesFolder files(bool singers, bool contentModel = false, bool manifest = false, std::vector<std::int32_t> vowels = {},
                   std::string vowelsBytes = {})
{
    return {singers, contentModel, manifest, std::move(vowels), std::move(vowelsBytes)};
}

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
    // The rows follow the order of the checks in load: content.cvw is opened first, so with both
    // files missing the message names that one. The last two rows have both files, but the first
    // holds no voice file at all and the second a valid voice file of the wrong kind.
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
        // The path is shared by all rows, so files from the row before have to go first.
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

TEST(StudioVoices, LoadTheAiPart)
{
    // Where a row expects the chunk cache: none, "chunks" in the local product folder, or the
    // folder named by the variable.
    enum class Cache
    {
        None,
        UserData,
        Chosen
    };
    // Stands for a variable that does not exist, which the rows keep apart from one set to an
    // empty string.
    const std::optional<std::string> unset;
    const struct
    {
        const char* name;
        VoicesFolder files;
        // The inputs, passed on as variables. The two "no" switches work by being set at all, even
        // to nothing, whereas an empty chunk cache variable counts as not set.
        std::optional<std::string> noAi, noChunkCache, chunkCache;
        // From here on the fields are expected results.
        bool singers;
        Cache cache;
        bool contentModel, vowels, vowelIdentity;
    } cases[] = {
        {"only the two files", files(false), unset, unset, unset, false, Cache::None, false, false, false},
        {"singers", files(true), unset, unset, unset, true, Cache::UserData, false, false, false},
        {"no AI set empty", files(true, true, true, {3, 2, 768}), "", unset, unset, false, Cache::None, false, false, false},
        {"chunk cache empty", files(true), unset, unset, "", true, Cache::UserData, false, false, false},
        {"chunk cache chosen", files(true), unset, unset, "chosen", true, Cache::Chosen, false, false, false},
        {"no chunk cache set empty", files(true), unset, "", "chosen", true, Cache::None, false, false, false},
        {"content model without its manifest", files(true, true, false), unset, unset, unset, true, Cache::UserData, false, false, false},
        {"content model with its manifest", files(true, true, true), unset, unset, unset, true, Cache::UserData, true, false, false},
        {"manifest without the model", files(true, false, true), unset, unset, unset, true, Cache::UserData, false, false, false},
        {"vowels [n, 768]", files(true, false, false, {4, 768}), unset, unset, unset, true, Cache::UserData, false, true, false},
        {"vowels [2, K, 768]", files(true, false, false, {2, 3, 768}), unset, unset, unset, true, Cache::UserData, false, true, false},
        {"vowels [3, K, 768]", files(true, false, false, {3, 3, 768}), unset, unset, unset, true, Cache::UserData, false, true, true},
        {"vowels not a voice file", files(true, false, false, {}, "nonsense"), unset, unset, unset, true, Cache::UserData, false, false, false},
    };
    for (const auto& c : cases)
    {
        // Made anew for each row, so neither files nor a filled cache carry over.
        VoicesEnvironment env;
        const std::string folder = c.files.write(env);
        env.environment.set("TORVALUNE_STUDIO_NO_AI", c.noAi);
        env.environment.set("TORVALUNE_STUDIO_NO_CHUNK_CACHE", c.noChunkCache);
        const std::string chosen = env.temp.pathFor("elsewhere/cache");
        // The word "chosen" in the table is only a marker, replaced here by a real path, because
        // the temporary folder does not exist yet when the table is written. Empty and unset
        // values pass through unchanged.
        env.environment.set("TORVALUNE_STUDIO_CHUNK_CACHE",
                            c.chunkCache && !c.chunkCache->empty() ? std::optional<std::string>(chosen) : c.chunkCache);

        StudioVoices voices;
        std::string error;
        ASSERT_TRUE(voices.load(folder, error)) << c.name << ": " << error;
        // Holds for all rows, including the one with a broken vowel file: problems in the AI part
        // never make load fail.
        EXPECT_TRUE(voices.isReady()) << c.name;
        // Both objects exist even when nothing was loaded into them, so callers ask isLoaded
        // instead of testing for null.
        ASSERT_NE(voices.aiSingers, nullptr);
        ASSERT_NE(voices.contentModel, nullptr);
        EXPECT_EQ(voices.aiSingers->isLoaded(), c.singers) << c.name << ": " << voices.note;
        // The note explains missing singers. It stays empty when they loaded and also when the
        // user switched them off, so only the row with just the two files has one.
        EXPECT_EQ(voices.note.empty(), c.singers || c.noAi.has_value()) << c.name << ": " << voices.note;
        EXPECT_EQ(voices.aiSingers->hasChunkCache(), c.cache != Cache::None) << c.name;
        if (c.cache == Cache::UserData)
        {
            EXPECT_EQ(voices.aiSingers->cacheFolder(), env.local() + "/chunks") << c.name;
        }
        if (c.cache == Cache::Chosen)
        {
            EXPECT_EQ(voices.aiSingers->cacheFolder(), chosen) << c.name;
        }
        if (c.cache != Cache::None)
        {
            // 6 GiB: 6 * 1024 * 1024 * 1024 = 6442450944 bytes.
            EXPECT_EQ(voices.aiSingers->cacheLimit(), 6442450944ull) << c.name;
            // The test does not create this folder itself, so load has to, including missing
            // parents such as "elsewhere".
            EXPECT_TRUE(std::filesystem::is_directory(voices.aiSingers->cacheFolder())) << c.name;
        }
        // Needs both the model and its manifest; either one alone leaves it unloaded.
        EXPECT_EQ(voices.contentModel->isLoaded(), c.contentModel) << c.name;
        EXPECT_EQ(voices.vowels.tensors.empty(), !c.vowels) << c.name;
        // Having vowels is not enough: shapes [4, 768] and [2, 3, 768] are kept as tensors, but
        // only [3, 3, 768] turns the identity on.
        EXPECT_EQ(voices.vowelIdentity, c.vowelIdentity) << c.name;
    }
}

TEST(StudioVoices, WithoutTheAiEditionOnlyTheNote)
{
    VoicesEnvironment env;
    // Writes all AI files, so whatever is missing after load is missing because of the edition and
    // not for want of a file.
    const std::string folder = files(true, true, true, {3, 2, 768}).write(env);
    const std::string product = productFolderName();
    // Changes a setting of the whole process, so it applies to later tests too until it is put
    // back.
    setProductFolder(product, false);
    StudioVoices voices;
    std::string error;
    const bool loaded = voices.load(folder, error);
    // Put back before the first assertion, because a failing ASSERT leaves the test at once and
    // the following tests would run without the AI part. That is also why the result of load is
    // kept in a variable.
    setProductFolder(product, true);
    ASSERT_TRUE(loaded) << error;
    EXPECT_TRUE(voices.isReady());
    EXPECT_FALSE(voices.aiSingers->isLoaded());
    EXPECT_FALSE(voices.contentModel->isLoaded());
    EXPECT_TRUE(voices.vowels.tensors.empty());
    EXPECT_EQ(voices.note, "this edition sings with the lead's own voice, re-shaped");
}

TEST(StudioVoices, AnyChunkCacheFolderKeepsItsOtherFiles)
{
    VoicesEnvironment env;
    const std::string folder = files(true).write(env);
    const std::string cache = env.temp.pathFor("shared");
    // Has to be set before load, which is where the cache folder is chosen.
    env.environment.set("TORVALUNE_STUDIO_CHUNK_CACHE", cache);
    // Files of other programs, old ones too, and an old left-over of the cache's own.
    const std::string hex(64, 'a');
    // Each name comes close to one of the cache's own, 64 hex digits and ".f32" with an optional
    // ".tmp-" and number, but misses a part: the digits, the extension or the number at the end.
    const std::vector<std::string> others = {"notes.txt", "song.f32", hex + ".wav", "x.f32.tmp-12", hex + ".f32.tmp-x"};
    // Three hours back, so these files survive because of their names and not because they are too
    // new to be cleaned up.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(3);
    for (const std::string& name : others)
        std::filesystem::last_write_time(env.temp.write("shared/" + name, "keep"), old);
    std::filesystem::last_write_time(env.temp.write("shared/" + hex + ".f32.tmp-42", "left over"), old);

    StudioVoices voices;
    std::string error;
    ASSERT_TRUE(voices.load(folder, error)) << error;
    ASSERT_TRUE(voices.aiSingers->hasChunkCache()) << voices.note;

    AiPrep part;
    // 200 rows of features match the 400 pitch frames set below, two frames to a row.
    part.features.assign(200u * 768u, 0.01f);
    part.contentFrames = 200;
    part.pitch.assign(400, 220.0f);
    std::string singError;
    const std::vector<float> first = voices.aiSingers->singPart(part, singError);
    ASSERT_EQ(first.size(), 400u * 480u) << singError;
    // Pruning between the two runs also shows that it leaves fresh chunks in place.
    voices.aiSingers->pruneChunkCache();
    const AiChunkCounters sung = voices.aiSingers->chunkCounters();
    EXPECT_GT(sung.sung, 0);

    EXPECT_EQ(voices.aiSingers->singPart(part, singError), first) << singError;
    voices.aiSingers->pruneChunkCache();
    // As many chunks come from the cache as were sung the first time, so the second run needed no
    // model at all and still gave identical audio.
    EXPECT_EQ(voices.aiSingers->chunkCounters().fromCache, sung.sung);

    for (const std::string& name : others)
        EXPECT_TRUE(std::filesystem::exists(cache + "/" + name)) << name;
    // The left-over has the cache's own form of name and is old, so it is the one file that must
    // be gone.
    EXPECT_FALSE(std::filesystem::exists(cache + "/" + hex + ".f32.tmp-42"));
}

// A usable table has exactly three dimensions: at least 3 entries in the first, at least 1 in the
// second and exactly 768 in the third. [5, 4, 768] passes, while [3, 0, 768] and [3, 2, 767] each
// break one condition.
TEST(StudioVoices, VowelTableShapes)
{
    const struct
    {
        std::vector<std::int32_t> shape;
        bool usable;
    } cases[] = {{{3, 1, 768}, true}, {{5, 4, 768}, true}, {{4, 768}, false}, {{2, 4, 768}, false},
                 {{3, 0, 768}, false}, {{3, 2, 767}, false}, {{3, 2, 768, 1}, false}};
    TempFolder temp;
    for (const auto& c : cases)
    {
        VoiceFile file;
        std::string error;
        // Reading succeeds for the unusable shapes too; the shape is judged separately by
        // vowelTableUsable.
        ASSERT_TRUE(readVoiceFile(file, temp.write("vowels.cvw", test::vowelsFileBytes(c.shape)).string(), error))
            << error;
        EXPECT_EQ(vowelTableUsable(file), c.usable) << test::shapeJson(c.shape);
    }
    // A file without any tensor has to be refused, not read.
    EXPECT_FALSE(vowelTableUsable(VoiceFile{}));
}

TEST(StudioVoices, FolderChoice)
{
    // The roaming folder wins when both are installed, and it is also the answer when neither is.
    // The common folder is chosen only when it alone holds voices.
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
        VoicesEnvironment env;
        // Real voice files are written, not just the folder, since a folder counts as installed
        // only with both files inside.
        if (c.roaming)
            test::writeStudioVoiceFiles(env.temp, "roaming/Vornhale/" + productFolderName() + "/Voices");
        if (c.common)
            test::writeStudioVoiceFiles(env.temp, "common/Vornhale/" + productFolderName() + "/Voices");
        std::string expected = c.expectRoaming ? env.roaming() : env.common();
        if (c.voices)
        {
            // An empty value is set as it is and must act like no variable, so the expected folder
            // stays the installed one.
            const std::string value = c.voices->empty() ? "" : env.temp.pathFor(*c.voices);
            env.environment.set("TORVALUNE_STUDIO_VOICES", value);
            if (!value.empty())
                expected = value;
        }
        // The folder "chosen" is never created, yet it wins over two installed ones: the variable
        // is taken at its word.
        EXPECT_EQ(studioVoicesFolder(), expected) << c.name;
    }
}

// Goes through one file missing, both present and one of the wrong type, in a single folder that
// changes step by step.
TEST(StudioVoices, InstalledNeedsBothFiles)
{
    TempFolder temp;
    EXPECT_FALSE(studioVoicesInstalled(temp.str()));
    temp.write("profiles.cvw", "x");
    EXPECT_FALSE(studioVoicesInstalled(temp.str()));
    temp.write("content.cvw", "x"); // nothing is read
    EXPECT_TRUE(studioVoicesInstalled(temp.str()));
    // A pipe under a voice file's name is not installed voices: the worker would block opening it.
    std::filesystem::remove(temp.pathFor("content.cvw"));
    // mkfifo fails if the name is taken, which is why the ordinary file is removed first. The
    // check has to look at the file type, because a pipe exists just as a file does.
    ASSERT_EQ(::mkfifo(temp.pathFor("content.cvw").c_str(), 0600), 0);
    EXPECT_FALSE(studioVoicesInstalled(temp.str()));
}

// The variable's folder is used even though it holds nothing, so the error names that folder and
// not the roaming one that would otherwise be the answer.
TEST(StudioVoices, VoicesVariableAtAnEmptyFolder)
{
    VoicesEnvironment env;
    std::filesystem::create_directories(env.temp.pathFor("empty"));
    env.environment.set("TORVALUNE_STUDIO_VOICES", env.temp.pathFor("empty"));
    StudioVoices voices;
    std::string error;
    EXPECT_FALSE(voices.load(studioVoicesFolder(), error));
    EXPECT_EQ(error, "cannot open " + env.temp.pathFor("empty") + "/content.cvw");
}

} // namespace
} // namespace torvalune::studio
