/*
 * Checks the text and the files that a render can leave behind for inspection. The exact JSON is
 * pinned first with two hand-made parts; the file test then compares parts.json with partsJson
 * itself and reads the sound files back against the cache they came from. Slots tie it together: a
 * part's slot picks the cache buffer and the two digits in the file name, while its singer is an
 * index into the list of singers.
 */
#include "studio/render/StudioDumps.h"

#include "engine/prerender/PhraseCache.h"
#include "settings/dsp/WavFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace torvalune::studio {
namespace {

// Slot 7 shows the zero padding (guide_07) and part b the empty pitch list. The pitches show six
// significant digits: 261.6256 becomes 261.626 and 1234567 becomes 1.23457e+06.
std::vector<StudioPart> twoParts()
{
    StudioPart a;
    a.slot = 7;
    a.kind = 0;
    a.singer = 1;
    a.tract = 1.0f;
    a.f0 = {0.0f, 220.5f, 261.6256f, 1234567.0f};
    StudioPart b;
    b.slot = 83;
    b.kind = 2;
    b.singer = 0;
    b.tract = 1.206f;
    return {a, b};
}

std::vector<ProfileSinger> singers()
{
    ProfileSinger q;
    q.name = "Q\"x\\y\n";
    ProfileSinger bea;
    bea.name = "Bea";
    return {q, bea};
}

TEST(StudioDumps, PartsJsonText)
{
    EXPECT_EQ(partsJson(twoParts(), singers(), 48000.0),
              "{ \"sampleRate\": 48000, \"f0FrameRate\": 86.1328, \"f0FrameOffset\": 0.00580499, \"parts\": [\n"
              "  { \"slot\": 7, \"guide\": \"guide_07.wav\", \"singer\": \"Bea\", \"kind\": \"woman\", \"tract\": 1, "
              "\"f0\": [0,220.5,261.626,1.23457e+06] },\n"
              "  { \"slot\": 83, \"guide\": \"guide_83.wav\", \"singer\": \"Q\\\"x\\\\y\\u000a\", \"kind\": \"child\", "
              "\"tract\": 1.206, \"f0\": [] }\n"
              "] }\n");
    // The frame rate and offset stay the same at 44100, so they do not follow the sample rate. An
    // empty list still gives both line breaks between the brackets.
    EXPECT_EQ(partsJson({}, singers(), 44100.0),
              "{ \"sampleRate\": 44100, \"f0FrameRate\": 86.1328, \"f0FrameOffset\": 0.00580499, \"parts\": [\n\n] }\n");
    // Covers kind 1, the one that twoParts leaves out; 0 is woman and 2 is child.
    StudioPart man;
    man.slot = 60;
    man.kind = 1;
    man.singer = 1;
    EXPECT_NE(partsJson({man}, singers(), 48000.0).find("\"guide\": \"guide_60.wav\", \"singer\": \"Bea\", \"kind\": \"man\""),
              std::string::npos);
}

TEST(StudioDumps, FilesWrittenAndFoldersMade)
{
    const test::TempFolder temp("torvalune-dumps");
    PhraseCache cache;
    // The two buffers differ in length and value, so swapped slots would show.
    cache.slots[7].assign(100, 0.25f);
    cache.slots[83].assign(50, -0.5f);
    const std::vector<StudioPart> parts = twoParts();

    // None of these nested folders exists yet; the writer has to make them.
    const std::string full = temp.pathFor("a/b/full");
    writeStudioDump(full, false, parts, singers(), cache, 48000.0);
    std::ifstream json(full + "/parts.json");
    std::stringstream text;
    text << json.rdbuf();
    EXPECT_EQ(text.str(), partsJson(parts, singers(), 48000.0));
    WavAudio guide;
    ASSERT_TRUE(readWav(full + "/guide_83.wav", guide));
    EXPECT_EQ(guide.sampleRate, 48000.0);
    EXPECT_EQ(guide.channels.at(0), cache.slots[83]);
    EXPECT_TRUE(std::filesystem::exists(full + "/guide_07.wav"));

    const std::string only = temp.pathFor("only");
    // With the flag true only the JSON is written, though the cache has sound for both parts.
    writeStudioDump(only, true, parts, singers(), cache, 48000.0);
    EXPECT_TRUE(std::filesystem::exists(only + "/parts.json"));
    EXPECT_FALSE(std::filesystem::exists(only + "/guide_07.wav"));

    const std::string preview = temp.pathFor("preview/x");
    // The preview uses slot_ names instead of guide_ and takes its own rate, which must reach the
    // file header.
    writePreviewDump(preview, parts, cache, 44100.0);
    WavAudio slot;
    ASSERT_TRUE(readWav(preview + "/slot_07.wav", slot));
    EXPECT_EQ(slot.sampleRate, 44100.0);
    EXPECT_EQ(slot.channels.at(0), cache.slots[7]);

    // The parent is a plain file, so no folder can be made below it. Both writers let the
    // exception out, and it is up to the caller to go on without a dump.
    const std::string blocked = temp.write("plain", "x").string() + "/sub";
    EXPECT_THROW(writeStudioDump(blocked, false, parts, singers(), cache, 48000.0), std::filesystem::filesystem_error);
    EXPECT_THROW(writePreviewDump(blocked, parts, cache, 48000.0), std::filesystem::filesystem_error);
}

} // namespace
} // namespace torvalune::studio
