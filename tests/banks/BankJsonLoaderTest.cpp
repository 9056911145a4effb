/*
 * Tests loading a bank from bank.json, along with the helpers that read files, resolve unit names
 * and translate section, dynamic and articulation words. Most tests put recordings into a
 * temporary folder, write a description beside them through load and inspect the resulting bank or
 * the exact error text. Tables of faulty descriptions reuse one folder, since load replaces
 * bank.json on every call. Many expected numbers follow from the two recordings of writeUnitFiles,
 * 4800 voiced and 1000 noise samples, so changing their lengths or period changes the results.
 */
#include "banks/BankJsonLoader.h"

#include "banks/BankFixtures.h"
#include "banks/BankFiles.h"
#include "banks/DevelopmentBank.h"
#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

#include <sys/stat.h>

namespace torvalune {
namespace {

using test::TempFolder;

// Together with the 240-sample period of the pulse recordings this gives 200 Hz, the pitchHz that
// the unit entries state.
constexpr double kRate = 48000.0;

// A folder with a vowel recording (AA at 200 Hz) and a noise recording.
void writeUnitFiles(const TempFolder& folder)
{
    // 4800 samples hold 20 periods, enough for the loader to find pitch marks. The noise goes into
    // a subfolder so that unit names with a separator are covered too.
    test::writeWav(folder.path() / "aa.wav", test::pulseSignal(4800, 240.0f), kRate);
    test::writeWav(folder.path() / "noise" / "s.wav", test::noiseSignal(1000), kRate);
}

// A float WAV whose data chunk holds two bytes, less than its one 4-byte frame.
std::string halfFrameWav()
{
    std::string b = "RIFF";
    // The RIFF size counts what follows it: 4 for WAVE, 24 for the format chunk with its header,
    // and 10 for the data header with two bytes.
    test::putU32(b, 4 + 24 + 10);
    b += "WAVEfmt ";
    test::putU32(b, 16);
    // The explicit length is needed because the literal contains zero bytes; without it the string
    // would stop after the first byte.
    b += std::string("\x03\x00\x01\x00", 4); // float, one channel
    test::putU32(b, 48000);
    test::putU32(b, 192000);
    b += std::string("\x04\x00\x20\x00", 4); // block align 4, 32 bits
    b += "data";
    test::putU32(b, 2);
    b += std::string(2, '\0');
    return b;
}

// Overwrites any earlier bank.json in the folder and passes an empty cancel test. Recordings must
// be written beforehand, as the units are read during this call.
std::unique_ptr<SingerSourceBank> load(const TempFolder& folder, const std::string& json, std::string& error)
{
    folder.write("bank.json", json);
    return loadBankJson(folder.str(), error, {});
}

TEST(BankJson, LoadsSingersUnitsAndEnsembles)
{
    TempFolder folder;
    writeUnitFiles(folder);
    std::string error;
    // The section names vary on purpose: a numbered part, a single letter, capitals and a plural.
    // The last ensemble names no valid section and a missing file, yet the bank loads: such an
    // ensemble is skipped before its units are read, whereas a singer without a valid section is
    // an error.
    const auto bank = load(folder, R"({
      "format": "torvalune-bank-1", "name": "Tiny", "description": "two units",
      "singers": [
        {"section": "Soprano 1", "id": "Ann", "levelDb": -1.5, "license": "CC0", "attribution": "Ann S.",
         "units": [
           {"file": "aa.wav", "pitchHz": 200, "dynamic": "ff", "articulation": "shout", "variant": 3},
           {"file": "noise/s.wav", "type": "breath", "phoneme": "S"}]},
        {"section": "s", "units": [{"file": "noise/s.wav", "type": "consonant", "phoneme": "S"}]},
        {"section": "BARITONE", "id": "Bo", "units": [{"file": "aa.wav", "marks": ["x", 10, 30.7]}]}
      ],
      "ensembles": [
        {"section": "tenors", "units": [{"file": "noise/s.wav", "type": "ensemble", "phoneme": "S"}]},
        {"section": "nobody", "units": [{"file": "missing.wav"}]}
      ]})",
                           error);
    ASSERT_NE(bank, nullptr) << error;
    EXPECT_EQ(bank->name, "Tiny");
    EXPECT_EQ(bank->description, "two units");
    EXPECT_FALSE(bank->development);
    // Soprano and bass keep just the singers the file gives them, while alto and tenor, which have
    // none, are filled with 12 synthetic ones. The recorded units are 2 + 1 + 1 from the singers;
    // the ensemble unit is not counted but appears as the layer T.
    EXPECT_EQ(bank->describe(),
              "Tiny: S=2 A=12 T=12 B=1 | sampled singers 2, recorded units 4 | ensemble layer T");

    // The loader must start from this same bank and seed: a singer in the file takes the formants
    // of the synthetic singer at the same place in the section.
    const auto development = makeDevelopmentBank(12, kDevelopmentBankSeed);
    const SingerSource& ann = *bank->singerFor(0, 0);
    const SingerSource& second = *bank->singerFor(0, 1);
    EXPECT_EQ(ann.name, "Ann");
    EXPECT_EQ(second.name, "Soprano_B"); // no id: the copied singer's name
    // A byte comparison, so the formants must be exact copies and not merely close.
    EXPECT_EQ(std::memcmp(&ann.formants, &development->singers[0].formants, sizeof ann.formants), 0);
    EXPECT_EQ(std::memcmp(&second.formants, &development->singers[1].formants, sizeof ann.formants), 0);
    EXPECT_EQ(ann.levelDb, -1.5f);
    EXPECT_EQ(ann.licence, "CC0");
    EXPECT_EQ(ann.attribution, "Ann S.");
    EXPECT_TRUE(ann.sampled);
    EXPECT_FALSE(second.sampled); // noise units only
    EXPECT_EQ(bank->singerFor(3, 0)->name, "Bo");
    EXPECT_EQ(bank->singerFor(1, 0)->name, "Alto_A");

    ASSERT_EQ(ann.units.units.size(), 2u);
    const BankUnit& vowel = ann.units.units[0];
    // The entry gives neither type nor phoneme, so the class, phoneme and vowel row checked here
    // are the defaults.
    EXPECT_EQ(vowel.unitClass, kUnitClassVoiced);
    EXPECT_EQ(vowel.phoneme, 4);
    EXPECT_EQ(vowel.vowelRow, 2);
    EXPECT_EQ(vowel.pitchHz, 200.0f);
    EXPECT_EQ(vowel.dynamic, 2);
    EXPECT_EQ(vowel.articulation, 6);
    EXPECT_EQ(vowel.variant, 3);
    EXPECT_EQ(vowel.id, "aa.wav");
    ASSERT_NE(vowel.sample, nullptr);
    EXPECT_EQ(vowel.sample->samples.size(), 4800u);
    EXPECT_EQ(vowel.sample->sampleRate, kRate);
    // The recording has 20 periods; asking for 18 leaves room for a mark missing at either end.
    EXPECT_GE(vowel.sample->marks.size(), 18u); // found from the pitch
    EXPECT_LT(vowel.sample->sustainStart, vowel.sample->sustainEnd);
    EXPECT_EQ(vowel.sample->markEnvelope.size(), vowel.sample->marks.size());

    const BankUnit& breath = ann.units.units[1];
    EXPECT_EQ(breath.unitClass, kUnitClassNoise);
    // The breath type outranks the phoneme: this entry also says S, yet it gets noise type 10,
    // while the consonant S of the second singer gets type 1.
    EXPECT_EQ(breath.noiseType, 10);
    EXPECT_EQ(breath.articulation, 4);
    EXPECT_TRUE(breath.sample->marks.empty());
    // Even noise between -0.2 and 0.2 has an RMS near 0.115, so the bound tells real audio from
    // silence or a value never computed.
    EXPECT_GT(breath.sample->rms, 0.05f);
    EXPECT_EQ(second.units.units.at(0).noiseType, 1);

    const BankUnit& plain = bank->singerFor(3, 0)->units.units.at(0);
    EXPECT_EQ(plain.dynamic, 1);
    EXPECT_EQ(plain.articulation, 0);
    // An element that is not a number reads as 0 and fractions survive. The result still has to
    // ascend, which 0, 10, 30.7 does.
    EXPECT_EQ(plain.sample->marks, (std::vector<float>{0.0f, 10.0f, 30.7f}));

    const BankUnitSet& tenors = bank->ensembles[2];
    ASSERT_EQ(tenors.ensembleUnits.size(), 1u);
    const BankUnit& group = tenors.units[0];
    EXPECT_EQ(group.unitClass, kUnitClassEnsemble);
    EXPECT_EQ(group.vowelRow, 0); // S has no vowel row
    // No loop points were given, so the loader picks the region itself: samples 200 to 900 of the
    // 1000.
    EXPECT_EQ(group.sample->sustainStart, 200);
    EXPECT_EQ(group.sample->sustainEnd, 900);
}

TEST(BankJson, FileWithoutSingersIsAFullDevelopmentBank)
{
    TempFolder folder;
    std::string error = "kept";
    const auto bank = load(folder, R"({"format": "torvalune-bank-1", "name": "Empty"})", error);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(error, "kept");
    // With no singer from the file, all 48 are synthetic and the bank is marked as development. In
    // the test above two sections were also filled up, but the file's own singers kept the mark
    // off.
    EXPECT_TRUE(bank->development);
    EXPECT_EQ(bank->describe(), "Empty [DEVELOPMENT ONLY]: S=12 A=12 T=12 B=12 | sampled singers 0, recorded units 0");
    EXPECT_EQ(load(folder, R"({"format": "torvalune-bank-1"})", error)->name, "Unnamed bank");
}

TEST(BankJson, FaultyBanksGiveOneCleanError)
{
    // The stray recording is sound and lies in a folder of its own, so the refusals below come
    // from its name and not from a missing or bad file.
    TempFolder outside;
    test::writeWav(outside.path() / "stray.wav", test::pulseSignal(4800, 240.0f), kRate);
    TempFolder folder;
    writeUnitFiles(folder);
    // A period of 20 samples at 4000 Hz is again 200 Hz, so the sample rate is the one thing wrong
    // with this recording.
    test::writeWav(folder.path() / "slow.wav", test::pulseSignal(400, 20.0f), 4000.0);
    test::writeWav(folder.path() / "nan.wav", {0.1f, std::numeric_limits<float>::quiet_NaN(), 0.1f}, kRate);
    test::writeWav(folder.path() / "inf.wav", {0.1f, -std::numeric_limits<float>::infinity()}, kRate);
    folder.write("half.wav", halfFrameWav());
    const std::string strayAbsolute = (outside.path() / "stray.wav").string();
    const std::string strayRelative = "../" + outside.path().filename().string() + "/stray.wav";

    // Wraps one unit entry in an otherwise valid bank, so that an error can come only from the
    // unit.
    auto bankWithUnit = [](const std::string& unit) {
        return R"({"format": "torvalune-bank-1", "singers": [{"section": "alto", "units": [)" + unit + "]}]}";
    };
    // An empty error means that the description must load.
    struct Case
    {
        std::string json;
        std::string error;
    };
    // The JSON reader lets inf, nan and 1e999 through as numbers, so the loader's own range checks
    // have to stop them; the expected texts show that they do. 1e-300 is tiny but within 0 to 8000
    // and is accepted. Fields of the wrong type read as empty text, as with the format 1 and the
    // id 5. A mark at 4800 is refused because the last sample of aa.wav is 4799, and two equal
    // marks already break the ascending order.
    const Case cases[] = {
        {"", "JSON error near offset 0: unexpected end"},
        {R"({"format": 1})", "unsupported bank format ''"},
        {R"({"format": "torvalune-bank-2"})", "unsupported bank format 'torvalune-bank-2'"},
        {R"({"format": "torvalune-bank-1", "singers": [{"section": "x", "id": "Ann"}]})",
         "singer 'Ann' has no valid section"},
        {R"({"format": "torvalune-bank-1", "singers": [{"id": 5}]})", "singer '' has no valid section"},
        {bankWithUnit(R"({"file": "missing.wav"})"), "cannot read missing.wav"},
        {bankWithUnit(R"({"file": "noise"})"), "cannot read noise"},
        {bankWithUnit(R"({"file": "noise/s.wav", "phoneme": "S"})"), "noise/s.wav: phoneme has no voiced tract target"},
        {bankWithUnit(R"({"file": "aa.wav", "phoneme": "AA", "type": "consonant"})"), "aa.wav: phoneme has no noise unit"},
        {bankWithUnit(R"({"file": "aa.wav", "type": "Vowel"})"), "aa.wav: phoneme has no noise unit"},
        // Names that leave the folder are refused even when the file exists.
        {bankWithUnit(R"({"file": ")" + strayRelative + R"("})"),
         "unit file '" + strayRelative + "' lies outside the bank folder; name it relative to the folder"},
        {bankWithUnit(R"({"file": ")" + strayAbsolute + R"("})"),
         "unit file '" + strayAbsolute + "' lies outside the bank folder; name it relative to the folder"},
        {bankWithUnit(R"({"file": "\\\\server\\share\\a.wav"})"),
         "unit file '\\\\server\\share\\a.wav' lies outside the bank folder; name it relative to the folder"},
        {bankWithUnit(R"({"file": "noise\\..\\..\\a.wav"})"),
         "unit file 'noise\\..\\..\\a.wav' lies outside the bank folder; name it relative to the folder"},
        {bankWithUnit(R"({"file": "C:a.wav"})"),
         "unit file 'C:a.wav' lies outside the bank folder; name it relative to the folder"},
        // Numbers the audio code cannot use.
        {bankWithUnit(R"({"file": "aa.wav", "pitchHz": inf})"), "aa.wav: pitchHz must be a number from 0 to 8000"},
        {bankWithUnit(R"({"file": "aa.wav", "pitchHz": nan})"), "aa.wav: pitchHz must be a number from 0 to 8000"},
        {bankWithUnit(R"({"file": "aa.wav", "pitchHz": 1e999})"), "aa.wav: pitchHz must be a number from 0 to 8000"},
        {bankWithUnit(R"({"file": "aa.wav", "pitchHz": 1e-300})"), ""},
        {bankWithUnit(R"({"file": "aa.wav", "pitchHz": -5})"), "aa.wav: pitchHz must be a number from 0 to 8000"},
        {bankWithUnit(R"({"file": "aa.wav", "loopStart": 1e20})"),
         "aa.wav: loopStart must be a number from 0 to 2147483647"},
        {bankWithUnit(R"({"file": "aa.wav", "loopEnd": -1})"), "aa.wav: loopEnd must be a number from 0 to 2147483647"},
        {bankWithUnit(R"({"file": "aa.wav", "marks": [10, 4800]})"),
         "aa.wav: pitch marks must lie within the recording (0 to 4800 samples)"},
        {bankWithUnit(R"({"file": "aa.wav", "marks": [-1]})"),
         "aa.wav: pitch marks must lie within the recording (0 to 4800 samples)"},
        {bankWithUnit(R"({"file": "aa.wav", "marks": [nan]})"),
         "aa.wav: pitch marks must lie within the recording (0 to 4800 samples)"},
        {bankWithUnit(R"({"file": "aa.wav", "marks": [10, 20, 20]})"),
         "aa.wav: pitch marks must be strictly ascending (mark 2 is not after mark 1)"},
        {bankWithUnit(R"({"file": "aa.wav", "marks": [30, 10]})"),
         "aa.wav: pitch marks must be strictly ascending (mark 1 is not after mark 0)"},
        // The records promise finite samples and some audio.
        {bankWithUnit(R"({"file": "nan.wav", "pitchHz": 200})"),
         "nan.wav: the recording holds samples that are not numbers (NaN or infinity); export it again"},
        {bankWithUnit(R"({"file": "inf.wav", "type": "breath"})"),
         "inf.wav: the recording holds samples that are not numbers (NaN or infinity); export it again"},
        {bankWithUnit(R"({"file": "half.wav", "pitchHz": 200})"), "half.wav: the recording holds no audio (not one whole frame)"},
        {bankWithUnit(R"({"file": "aa.wav", "variant": 1e10})"),
         "aa.wav: variant must be a number from -2147483648 to 2147483647"},
        {bankWithUnit(R"({"file": "slow.wav"})"), "slow.wav: sample rate 4000 Hz is not supported (8000 to 384000 Hz)"},
        {R"({"format": "torvalune-bank-1", "singers": [{"section": "b", "id": "Lo", "levelDb": -inf}]})",
         "singer 'Lo': levelDb must be a number from -120 to 40"},
        {R"({"format": "torvalune-bank-1", "ensembles": [{"section": "a", "units": [{"file": "gone.wav"}]}]})",
         "cannot read gone.wav"},
    };
    for (const Case& c : cases)
    {
        std::string error;
        const auto bank = load(folder, c.json, error);
        if (c.error.empty())
        {
            EXPECT_NE(bank, nullptr) << c.json << ": " << error;
            continue;
        }
        EXPECT_EQ(bank, nullptr) << c.json;
        // The full text is compared, so a reworded message in the loader needs the same change in
        // the table.
        EXPECT_EQ(error, c.error) << c.json;
    }

    std::string error;
    // A missing folder gets the same message as a folder without bank.json.
    EXPECT_EQ(loadBankJson((folder.path() / "nowhere").string(), error, {}), nullptr);
    EXPECT_EQ(error, "bank.json not found in " + (folder.path() / "nowhere").string());
}

// Only regular files inside the folder's real path are read: a link out of the folder, a named
// pipe (which would block the loader for good) or a device (which never ends) is refused at once,
// and a bank.json larger than a description can be is refused before it is read.
TEST(BankJson, ReadsOnlyRegularFilesInsideTheFolder)
{
    TempFolder outside;
    test::writeWav(outside.path() / "stray.wav", test::pulseSignal(4800, 240.0f), kRate);
    TempFolder folder;
    writeUnitFiles(folder);
    std::filesystem::create_symlink(outside.path() / "stray.wav", folder.path() / "link.wav");
    // Here the link is a folder in the middle of the name, so checking just the last component for
    // a link would miss it.
    std::filesystem::create_directory_symlink(outside.path(), folder.path() / "linked");
    std::filesystem::create_symlink(folder.path() / "aa.wav", folder.path() / "inner.wav");
    // The pipe has no writer, so a loader that opened it in the usual way would hang this test
    // rather than fail it.
    ASSERT_EQ(::mkfifo((folder.path() / "pipe.wav").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder.path() / "zero.wav");

    // Takes a bare file name, unlike the helper of the same name above, which takes a whole unit
    // entry.
    auto bankWithUnit = [](const std::string& file) {
        return R"({"format": "torvalune-bank-1", "singers": [{"section": "alto", "units": [{"file": ")" + file
               + R"("}]}]})";
    };
    struct Case
    {
        std::string file;
        std::string error;
    };
    // The order of the checks shows in the texts: zero.wav is reported as a link leading outside,
    // before anyone asks what kind of file it is. The pipe lies inside the folder, passes that
    // check and is then refused as unreadable.
    const Case cases[] = {
        {"link.wav", "unit file 'link.wav' is a link that leads outside the bank folder; copy the file into the folder"},
        {"linked/stray.wav",
         "unit file 'linked/stray.wav' is a link that leads outside the bank folder; copy the file into the folder"},
        {"pipe.wav", "cannot read pipe.wav"},
        {"zero.wav", "unit file 'zero.wav' is a link that leads outside the bank folder; copy the file into the folder"},
        {"inner.wav", ""}, // a link that stays inside is fine
    };
    for (const Case& c : cases)
    {
        std::string error;
        const auto bank = load(folder, bankWithUnit(c.file), error);
        if (c.error.empty())
        {
            EXPECT_NE(bank, nullptr) << c.file << ": " << error;
            continue;
        }
        EXPECT_EQ(bank, nullptr) << c.file;
        EXPECT_EQ(error, c.error) << c.file;
    }

    // bank.json itself: a pipe, an endless device or a folder is named as not a regular file (it
    // exists, so "not found" would mislead); a huge file is named.
    struct FolderCase
    {
        // Labels the case in failure messages. The function below it receives the path where
        // bank.json belongs and creates the odd entry there.
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::string error; // "<bank.json>" stands for the file's path
    };
    const FolderCase folders[] = {
        {"pipe", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "bank.json in <dir> is not a regular file"},
        {"device", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); },
         "bank.json in <dir> is not a regular file"},
        {"folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); },
         "bank.json in <dir> is not a regular file"},
        {"too large",
         [](const std::filesystem::path& f) {
             // The name alone fills the permitted size, so the JSON around it pushes the file over
             // the limit.
             std::ofstream(f) << R"({"format": "torvalune-bank-1", "name": ")" << std::string(kMaxBankTextBytes, 'x')
                              << "\"}";
         },
         "<bank.json> is larger than 8 MiB, more than a bank description holds; check that the folder holds the right file"},
    };
    for (const FolderCase& c : folders)
    {
        // A fresh folder per case, because the entry made in one case would block the creation of
        // the next.
        TempFolder bankFolder;
        const std::filesystem::path file = bankFolder.path() / "bank.json";
        c.make(file);
        std::string error;
        EXPECT_EQ(loadBankJson(bankFolder.str(), error, {}), nullptr) << c.what;
        // A text that starts with the file placeholder gets the path in its place; otherwise the
        // folder is appended at the end.
        std::string expected = c.error.starts_with("<bank.json>")
                                   ? file.string() + c.error.substr(std::string("<bank.json>").size())
                                   : c.error + bankFolder.str();
        // Texts with the folder placeholder, 5 characters long, are rebuilt from the table entry,
        // which replaces the value computed just above.
        if (const auto at = c.error.find("<dir>"); at != std::string::npos)
            expected = std::string(c.error).replace(at, 5, bankFolder.str());
        EXPECT_EQ(error, expected) << c.what;
    }
}

// A recording named by many units is read once: units with the same finishing share one
// SampleData, others get their own finishing of the same samples.
TEST(BankJson, UnitsNamingOneFileShareItsAudio)
{
    TempFolder folder;
    writeUnitFiles(folder);
    std::string error;
    // The second unit spells the same file as ./aa.wav, the third adds loop points, and the altos
    // differ in phoneme and in type. This separates what affects the audio's finishing from what
    // does not.
    const auto bank = load(folder, R"({"format": "torvalune-bank-1", "singers": [
        {"section": "s", "units": [{"file": "aa.wav", "pitchHz": 200, "dynamic": "p"},
                                   {"file": "./aa.wav", "pitchHz": 200, "dynamic": "f"},
                                   {"file": "aa.wav", "pitchHz": 200, "loopStart": 100, "loopEnd": 4000}]},
        {"section": "a", "units": [{"file": "aa.wav", "pitchHz": 200, "phoneme": "IY"},
                                   {"file": "aa.wav", "type": "breath"}]}]})",
                           error);
    ASSERT_NE(bank, nullptr) << error;
    const std::vector<BankUnit>& soprano = bank->singerFor(0, 0)->units.units;
    const std::vector<BankUnit>& alto = bank->singerFor(1, 0)->units.units;
    // These compare pointers, not contents: the audio is shared across spellings of the name,
    // across singers and across phonemes.
    EXPECT_EQ(soprano[0].sample, soprano[1].sample);
    EXPECT_EQ(soprano[0].sample, alto[0].sample);
    EXPECT_EQ(soprano[0].dynamic, 0); // the units' own fields stay their own
    EXPECT_EQ(soprano[1].dynamic, 2);
    EXPECT_EQ(alto[0].phoneme, phonemeFromName("IY"));

    // Loop points change the finished data, so this unit needs its own SampleData although the
    // samples are equal. Sharing it would move the sustain region of the other units as well.
    EXPECT_NE(soprano[2].sample, soprano[0].sample);
    EXPECT_EQ(soprano[2].sample->samples, soprano[0].sample->samples);
    EXPECT_EQ(soprano[2].sample->sustainStart, 100);
    // A breath carries no pitch marks and so cannot share the vowel's data.
    EXPECT_NE(alto[1].sample, soprano[0].sample);
    EXPECT_TRUE(alto[1].sample->marks.empty());
}

// Every unit's sustain region lies within its samples, not only a voiced unit's: the ensemble
// layer loops it.
TEST(BankJson, SustainRegionsLieWithinTheRecording)
{
    TempFolder folder;
    writeUnitFiles(folder);
    std::string error;
    // Loop points beyond the end are no error as long as they are within the range for the field;
    // they are pulled back to the length of the recording, here 1000 samples.
    const auto bank = load(folder, R"({"format": "torvalune-bank-1",
        "singers": [{"section": "s", "units": [{"file": "noise/s.wav", "type": "breath", "loopStart": 5000, "loopEnd": 90000}]}],
        "ensembles": [{"section": "t", "units": [{"file": "noise/s.wav", "type": "ensemble", "loopStart": 100, "loopEnd": 70000}]}]})",
                           error);
    ASSERT_NE(bank, nullptr) << error;
    const SampleData& breath = *bank->singerFor(0, 0)->units.units.at(0).sample;
    // Both 5000 and 90000 end up at 1000, which leaves an empty region at the very end. In the
    // ensemble unit only the end moves, giving 100 to 1000.
    EXPECT_EQ(breath.sustainStart, 1000);
    EXPECT_EQ(breath.sustainEnd, 1000);
    const SampleData& group = *bank->ensembles[2].units.at(0).sample;
    EXPECT_EQ(group.sustainStart, 100);
    EXPECT_EQ(group.sustainEnd, 1000);
}

TEST(BankJson, CancelTestIsAskedBeforeEveryUnit)
{
    TempFolder folder;
    writeUnitFiles(folder);
    folder.write("bank.json", R"({"format": "torvalune-bank-1",
      "singers": [{"section": "t", "units": [{"file": "aa.wav"}, {"file": "aa.wav"}]}, {"section": "t"}],
      "ensembles": [{"section": "t", "units": [{"file": "aa.wav"}]}]})");
    int asked = 0;
    std::string error;
    // The callback never says yes here, so the count covers the whole load: two units of the first
    // singer, none of the second, one of the ensemble. Naming the same file again does not save a
    // question.
    EXPECT_NE(loadBankJson(folder.str(), error, [&asked] { return ++asked > 99; }), nullptr);
    EXPECT_EQ(asked, 3);

    asked = 0;
    // Stopping at the second unit gives up the whole bank, including the unit already read.
    EXPECT_EQ(loadBankJson(folder.str(), error, [&asked] { return ++asked == 2; }), nullptr);
    EXPECT_EQ(error, "cancelled");
}

TEST(BankJson, NamesAndMarkings)
{
    struct SectionCase
    {
        const char* name;
        std::int32_t section;
    };
    // A single letter works in either case, and longer names may carry a suffix such as a number.
    // A beginning like "so" or a word like "ab" gives -1, so a matching first letter is not
    // enough.
    const SectionCase sections[] = {
        {"Soprano 1", 0}, {"s", 0}, {"S", 0}, {"alto", 1}, {"A", 1}, {"Tenor II", 2}, {"t", 2}, {"bass", 3},
        {"BARITONE", 3}, {"b", 3}, {"so", -1}, {"x", -1}, {"", -1}, {"ab", -1}, {"sa", -1},
    };
    for (const SectionCase& c : sections)
        EXPECT_EQ(sectionFromName(c.name), c.section) << c.name;

    struct DynamicCase
    {
        const char* name;
        std::int32_t dynamic;
    };
    // Unlike section names these are case-sensitive: "ff" is 2 but "FF" falls to the middle value
    // 1, as does any other unknown or empty word in the table, without an error.
    const DynamicCase dynamics[] = {
        {"pp", 0}, {"p", 0}, {"soft", 0}, {"f", 2}, {"ff", 2}, {"loud", 2}, {"mf", 1}, {"mp", 1}, {"", 1}, {"FF", 1},
    };
    for (const DynamicCase& c : dynamics)
        EXPECT_EQ(dynamicFromName(c.name), c.dynamic) << c.name;

    TempFolder folder;
    writeUnitFiles(folder);
    // The first entry is spelled as a std::pair to give the list its type. "Attack" with a capital
    // is unknown and yields 0, the value of a unit without an articulation, while "attack" yields
    // 1.
    for (const auto& [text, index] : {std::pair{"Attack", 0}, {"attack", 1}, {"whisper", 5}, {"shout", 6}})
    {
        JsonValue entry;
        std::string error;
        ASSERT_TRUE(parseJson(std::string(R"({"file": "aa.wav", "articulation": ")") + text + "\"}", entry, error));
        // Calls the entry parser directly, so the folder must already hold aa.wav but needs no
        // bank.json.
        BankUnit unit;
        ASSERT_TRUE(parseUnitEntry(entry, folder.str(), unit, error)) << error;
        EXPECT_EQ(unit.articulation, index) << text;
    }
}

TEST(BankJson, ReadTextFileIsByteExact)
{
    TempFolder folder;
    // The length 6 keeps the zero byte and the c after it. The carriage return and the zero would
    // expose a reader that translates line ends or stops at a zero.
    const std::string bytes("a\r\nb\0c", 6);
    folder.write("t.txt", bytes);
    folder.write("empty.txt", "");
    // The old text must vanish on success, even when the file is empty, and must survive the
    // failed reads at the end.
    std::string text = "old";
    ASSERT_TRUE(readTextFile((folder.path() / "t.txt").string(), text));
    EXPECT_EQ(text, bytes);
    ASSERT_TRUE(readTextFile((folder.path() / "empty.txt").string(), text));
    EXPECT_TRUE(text.empty());
    text = "old";
    EXPECT_FALSE(readTextFile((folder.path() / "none.txt").string(), text));
    EXPECT_FALSE(readTextFile(folder.str(), text)); // a folder is not a text file
    EXPECT_EQ(text, "old");
}

TEST(BankFiles, ResolveKeepsNamesInsideTheFolder)
{
    struct Case
    {
        std::string name;
        bool accepted;
    };
    // Two dots count only as a whole component, so "a..b.wav" and "..a.wav" pass. "sub/.." is
    // refused although it would end at the folder itself. Backslashes, colons and embedded zero
    // bytes are refused wherever they stand, and the empty name is accepted.
    const Case cases[] = {
        {"a.wav", true},        {"sub/a.wav", true},    {"./a.wav", true},       {"a..b.wav", true},
        {"..a.wav", true},      {"", true},             {"../a.wav", false},     {"..", false},
        {"sub/../../a", false}, {"sub/..", false},      {"/etc/passwd", false},  {"\\\\srv\\s\\a", false},
        {"\\a.wav", false},     {"a\\..\\..\\b", false}, {"C:\\a.wav", false},   {"a.wav:stream", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases)
    {
        // The marker shows that a refused name leaves the output alone, so a caller must check the
        // result before using the path.
        std::string path = "untouched";
        EXPECT_EQ(resolveBankFile("/banks/x", c.name, path), c.accepted) << c.name;
        if (c.accepted)
            EXPECT_EQ(path, (std::filesystem::path("/banks/x") / c.name).string());
        else
            EXPECT_EQ(path, "untouched");
    }
}

} // namespace
} // namespace torvalune
