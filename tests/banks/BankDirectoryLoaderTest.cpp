/*
 * Runs loadBankDirectory on temporary folders and checks the bank it returns together with the
 * error text. A folder can hold a bank.json, be a VSBK voice itself or contain voice folders, and
 * the tests pin down which of these wins. Failure is a null bank with a text in error. Success
 * clears error for VSBK voices but leaves it as it was for a bank.json, so some tests start it
 * with a marker word.
 */
#include "banks/BankDirectoryLoader.h"

#include "banks/BankFixtures.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace torvalune {
namespace {

using test::TempFolder;

const std::string kBankJson = R"({"format": "torvalune-bank-1", "name": "Json bank"})";

// The pitch goes into the manifest only; the recorded pulses keep their period of 40 samples (200
// Hz at 8000 Hz). Tests can thus steer the choice of section without touching the audio.
void writeVoice(const TempFolder& root, const std::string& folder, double pitch = 200.0)
{
    test::writeVsbkVoice(root, folder, test::standardManifest(pitch), test::vsbkBytes(test::standardRecords()));
}

// Keeps the bank's own order, so a comparison also checks sorting. The filter is needed because
// synthetic singers fill the sections up around the recorded ones.
std::vector<std::string> recordedNames(const SingerSourceBank& bank)
{
    std::vector<std::string> names;
    for (const SingerSource& singer : bank.singers)
        if (singer.sampled)
            names.push_back(singer.name);
    return names;
}

TEST(BankDirectory, BankJsonComesFirst)
{
    TempFolder root;
    root.write("bank.json", kBankJson);
    writeVoice(root, "voice");
    std::string error = "kept";
    const auto bank = loadBankDirectory(root.str(), error, {});
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->name, "Json bank");
    EXPECT_EQ(error, "kept");

    // A faulty bank.json does not fall back to the VSBK voices.
    root.write("bank.json", "{");
    // The brace at offset 0 is consumed and the text then ends where a key must stand, hence
    // offset 1.
    EXPECT_EQ(loadBankDirectory(root.str(), error, {}), nullptr);
    EXPECT_EQ(error, "JSON error near offset 1: expected key");
}

TEST(BankDirectory, VsbkVoicesBecomeAltosAndTenors)
{
    TempFolder root;
    // Written in the order c, a, b, so the expected a, b, c shows that voices are sorted by folder
    // name rather than taken as created.
    writeVoice(root, "c", 250.0);
    writeVoice(root, "a", 180.0);
    writeVoice(root, "b", 220.0);
    root.write("d/manifest.json", "{}"); // no units.bin: not a candidate
    root.write("notes.txt", "x");
    std::string error = "stale";
    const auto bank = loadBankDirectory(root.str(), error, {});
    ASSERT_NE(bank, nullptr) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(recordedNames(*bank), (std::vector<std::string>{"a", "b", "c"}));
    // Sections count 0 to 3 for S, A, T, B. The manifest pitch decides: 180 Hz sings tenor, while
    // 220 and 250 Hz sing alto.
    EXPECT_EQ(bank->singers[0].section, 2); // 180 Hz
    EXPECT_EQ(bank->singers[1].section, 1);
    EXPECT_EQ(bank->singers[2].section, 1);
    EXPECT_TRUE(bank->development);
    EXPECT_EQ(bank->name, "External recorded singers (" + root.path().filename().string() + ") + development bank");
    EXPECT_TRUE(bank->description.starts_with("Imported VSBK unit banks"));
    // Three voices of three units each give 9 recorded units. The sections stay at 12, so recorded
    // singers take places instead of adding to the 48.
    EXPECT_EQ(bank->describe(), bank->name
                                    + " [DEVELOPMENT ONLY]: S=12 A=12 T=12 B=12 | sampled singers 3, recorded units 9");
    // Recorded singers come first within their section: after altos b and c, index 2 is the first
    // synthetic alto; after tenor a, index 1 is the first synthetic tenor.
    EXPECT_EQ(bank->singerFor(1, 2)->name, "Alto_A");
    EXPECT_EQ(bank->singerFor(2, 1)->name, "Tenor_A");
    EXPECT_EQ(bank->singers.size(), 48u);
}

TEST(BankDirectory, FolderThatIsItselfAVoice)
{
    TempFolder root;
    writeVoice(root, "");
    // A valid voice below the root, which must be ignored once the root itself counts as a voice.
    writeVoice(root, "inner");
    std::string error;
    const auto bank = loadBankDirectory(root.str(), error, {});
    ASSERT_NE(bank, nullptr) << error;
    EXPECT_EQ(recordedNames(*bank), std::vector<std::string>{root.path().filename().string()});

    // Given with a trailing separator, the folder's last name component is empty.
    const auto trailing = loadBankDirectory(root.str() + "/", error, {});
    ASSERT_NE(trailing, nullptr) << error;
    EXPECT_EQ(trailing->name, "External recorded singers () + development bank");
}

TEST(BankDirectory, VoiceWithoutPitchesSingsTenor)
{
    TempFolder root;
    std::string manifest = test::standardManifest();
    // 13 is the length of the key with its two quotes. Renaming it keeps the JSON valid but leaves
    // the voice without any pitch to choose a section by.
    manifest.replace(manifest.find("\"sourcePitch\""), 13, "\"otherPitch\"");
    test::writeVsbkVoice(root, "v", manifest, test::vsbkBytes(test::standardRecords()));
    std::string error;
    const auto bank = loadBankDirectory(root.str(), error, {});
    ASSERT_NE(bank, nullptr) << error;
    EXPECT_EQ(bank->singers[0].section, 2);
}

TEST(BankDirectory, FailedVoicesAreSkippedOrReportedTogether)
{
    TempFolder root;
    // The header announces version 2 and one record, then the file ends. The s suffix keeps the
    // zero bytes, which would otherwise cut the string at the first one. Voice b fails the other
    // way round, with good records but no units in its manifest.
    test::writeVsbkVoice(root, "a", test::standardManifest(), "VSBK\x02\0\0\0\x01\0\0\0"s);
    test::writeVsbkVoice(root, "b", R"({"units": []})", test::vsbkBytes(test::standardRecords()));
    std::string error;
    EXPECT_EQ(loadBankDirectory(root.str(), error, {}), nullptr);
    // With no voice left, the reasons are joined in folder order, each led by its folder name.
    EXPECT_EQ(error, "a: corrupt units.bin; b: no usable vowel units in " + (root.path() / "b").string());

    // One good voice is enough: the failures of a and b, still in the folder, are then dropped
    // without an error text.
    writeVoice(root, "c");
    error.clear();
    const auto bank = loadBankDirectory(root.str(), error, {});
    ASSERT_NE(bank, nullptr);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(recordedNames(*bank), std::vector<std::string>{"c"});
}

TEST(BankDirectory, CancelledBeforeEachVoice)
{
    TempFolder root;
    writeVoice(root, "a");
    writeVoice(root, "b");
    int asked = 0;
    std::string error;
    // The callback says no for voice a and yes for voice b. The voice already loaded is discarded,
    // and the count of 2 shows one question per voice.
    EXPECT_EQ(loadBankDirectory(root.str(), error, [&asked] { return ++asked == 2; }), nullptr);
    EXPECT_EQ(error, "cancelled");
    EXPECT_EQ(asked, 2);
}

TEST(BankDirectory, MissingAndUnreadableFoldersGiveAnErrorText)
{
    TempFolder root;
    std::string error;
    const std::string missing = (root.path() / "missing").string();
    EXPECT_EQ(loadBankDirectory(missing, error, {}), nullptr);
    EXPECT_EQ(error, "no bank.json and no VSBK bank found in " + missing);
    EXPECT_EQ(loadBankDirectory(root.str(), error, {}), nullptr);
    EXPECT_EQ(error, "no bank.json and no VSBK bank found in " + root.str());
    EXPECT_EQ(loadBankDirectory("", error, {}), nullptr);
    EXPECT_EQ(error, "no bank.json and no VSBK bank found in ");
    root.write("file", "x");
    EXPECT_EQ(loadBankDirectory((root.path() / "file").string(), error, {}), nullptr);
    EXPECT_EQ(error, "no bank.json and no VSBK bank found in " + (root.path() / "file").string());

    // A folder whose entries cannot be listed (searchable but not readable) holds no candidates.
    const std::filesystem::path unlisted = root.path() / "unlisted";
    std::filesystem::create_directory(unlisted);
    // The folder is empty, so the result is the same for a user such as root, whom the permission
    // bits do not stop.
    std::filesystem::permissions(unlisted, std::filesystem::perms::owner_exec);
    EXPECT_EQ(loadBankDirectory(unlisted.string(), error, {}), nullptr);
    std::filesystem::permissions(unlisted, std::filesystem::perms::owner_all);
    EXPECT_EQ(error, "no bank.json and no VSBK bank found in " + unlisted.string());

    // File-system failures other than a missing entry become the error text, never an exception.
    std::filesystem::create_directory_symlink(root.path() / "loop", root.path() / "loop");
    const std::string loop = (root.path() / "loop").string();
    EXPECT_EQ(loadBankDirectory(loop, error, {}), nullptr);
    EXPECT_TRUE(error.starts_with("cannot read the bank folder " + loop + ": ")) << error;

    // 5000 characters exceed the length limits of common file systems, so even asking whether the
    // folder exists fails.
    const std::string longName = root.str() + "/" + std::string(5000, 'n');
    EXPECT_EQ(loadBankDirectory(longName, error, {}), nullptr);
    EXPECT_TRUE(error.starts_with("cannot read the bank folder ")) << error;

    // The check must answer false for the looping link too, not throw.
    EXPECT_FALSE(isVsbkBankDir(loop));
    EXPECT_FALSE(isVsbkBankDir(root.path()));
    writeVoice(root, "v");
    EXPECT_TRUE(isVsbkBankDir(root.path() / "v"));
}

} // namespace
} // namespace torvalune
