/*
 * Checks the loader that turns a folder with a JSON manifest and a binary data file into one
 * sampled singer of a bank. The tests write such folders into temporary directories with the
 * fixture helpers, load them with a section and a singer name, then read either the finished units
 * or the error text. The manifest comes first, because it may name the data file; the data file is
 * then read in full before the manifest's sample rate and units are judged. Units that merely do
 * not fit are skipped, while corrupt data and values out of range fail the whole load. A failed
 * load leaves the bank without a new singer.
 */
#include "banks/VsbkBankLoader.h"

#include "banks/BankFiles.h"
#include "banks/BankFixtures.h"
#include "banks/DevelopmentBank.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <sys/stat.h>

namespace torvalune {
namespace {

using test::TempFolder;

// Changes the first occurrence only. If the text is missing, the test is marked as failed but goes
// on with the manifest unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(VsbkBank, LoadsOneSampledSinger)
{
    TempFolder folder;
    test::writeVsbkVoice(folder, "", test::standardManifest(), test::vsbkBytes(test::standardRecords()));
    auto bank = makeEmptyBank();
    std::string error;
    ASSERT_TRUE(loadVsbkBank(*bank, folder.str(), 1, "voice", error)) << error;
    ASSERT_EQ(bank->singers.size(), 1u);
    EXPECT_EQ(bank->sectionSingers[1], std::vector<std::int32_t>{0});

    const SingerSource& singer = bank->singers[0];
    // Recordings bring no formants of their own, so the singer gets those of the first development
    // singer of its section. The comparison is bytewise and needs the bank built with the same
    // seed.
    const auto development = makeDevelopmentBank(4, kDevelopmentBankSeed);
    EXPECT_EQ(singer.name, "voice");
    EXPECT_EQ(singer.section, 1);
    EXPECT_TRUE(singer.sampled);
    EXPECT_EQ(std::memcmp(&singer.formants, &development->singerFor(1, 0)->formants, sizeof singer.formants), 0);
    EXPECT_EQ(singer.licence, "CC0 - Set by Maker");
    EXPECT_EQ(singer.attribution, "Contains the voice of Set (https://example.org/set), CC0");

    ASSERT_EQ(singer.units.units.size(), 3u);
    const BankUnit& vowel = singer.units.units[0];
    // An id joins the singer name, the manifest key as written and the record number, which lets
    // error messages point at one unit.
    EXPECT_EQ(vowel.id, "voice:_AA#0");
    EXPECT_EQ(vowel.unitClass, kUnitClassVoiced);
    EXPECT_EQ(vowel.phoneme, 2);
    EXPECT_EQ(vowel.vowelRow, 0);
    EXPECT_EQ(vowel.pitchHz, 200.0f);
    EXPECT_EQ(vowel.sample->sampleRate, 8000.0);
    EXPECT_EQ(vowel.sample->samples.size(), 800u);
    EXPECT_EQ(vowel.sample->samples[0], 0.5f);
    // Samples are stored as integers and divided by 32768, so -512 becomes -0.015625.
    EXPECT_EQ(vowel.sample->samples[5], -512.0f / 32768.0f);
    EXPECT_EQ(vowel.sample->marks.size(), 20u);
    EXPECT_EQ(vowel.sample->marks[1], 41.0f);
    // Manifest positions count from the same origin as the unit's start, while the loaded ones
    // count from the first sample of the record: a sustainEnd of 1760 less a start of 1000 gives
    // 760.
    EXPECT_EQ(vowel.sample->sustainStart, 40);
    EXPECT_EQ(vowel.sample->sustainEnd, 760);
    EXPECT_EQ(vowel.sample->markEnvelope.size(), 20u);

    const BankUnit& consonant = singer.units.units[1];
    EXPECT_EQ(consonant.id, "voice:S#1");
    EXPECT_EQ(consonant.unitClass, kUnitClassNoise);
    EXPECT_EQ(consonant.noiseType, 1);
    EXPECT_EQ(consonant.articulation, 0);
    EXPECT_GT(consonant.sample->rms, 0.05f);
    EXPECT_TRUE(consonant.sample->marks.empty());
    const BankUnit& breath = singer.units.units[2];
    EXPECT_EQ(breath.phoneme, 1);
    EXPECT_EQ(breath.noiseType, 10);
    // Articulation 4 is the one articulationName calls breath; the plain consonant above keeps 0,
    // sustain.
    EXPECT_EQ(breath.articulation, 4);
}

TEST(VsbkBank, ManifestDefaultsAndSkippedUnits)
{
    TempFolder folder;
    std::vector<test::VsbkRecord> records = test::standardRecords();
    records[0] = test::vowelRecord(0, 4000, 200); // 44100 Hz needs 3528 sustained samples
    records.push_back(test::VsbkRecord{3, {}, {}});     // an empty slot
    records.push_back(test::vowelRecord(4, 800, 40));   // replaced by the next record of index 4
    records.push_back(test::noiseRecord(4, 100));
    // Without a sampleRate the loader assumes 44100 Hz, where 80 ms are 3528 samples, so the EH
    // unit with 3527 falls one short. Ids must be numbers and lose their fraction: 4.7 names
    // record 4. Types are matched by case, so "v" is unknown. Of the thirteen units only the first
    // and the last are kept, and the skipped ones raise no error.
    test::writeVsbkVoice(folder, "", R"({"units": [
        {"type": "V", "id": 0, "key": "AA", "sustainEnd": 4000},
        {"type": "V", "id": "0", "key": "AA", "sustainEnd": 800},
        {"type": "V", "key": "AA", "sustainEnd": 800},
        {"type": "V", "id": 0.9, "key": "AY", "sustainEnd": 800},
        {"type": "V", "id": 0, "key": "M", "sustainEnd": 800},
        {"type": "V", "id": 3, "key": "AA", "sustainEnd": 800},
        {"type": "V", "id": 9, "key": "AA", "sustainEnd": 800},
        {"type": "V", "id": -1, "key": "AA", "sustainEnd": 800},
        {"type": "v", "id": 0, "key": "AA", "sustainEnd": 800},
        {"type": "V", "id": 0, "key": "EH", "sustainStart": 0, "sustainEnd": 3527},
        {"type": "C", "id": 1, "key": "Z"},
        {"type": "C", "id": 1, "key": "M"},
        {"type": "C", "id": 4.7, "key": "K"}
      ]})",
                           test::vsbkBytes(records, 2, 6));
    auto bank = makeEmptyBank();
    std::string error;
    ASSERT_TRUE(loadVsbkBank(*bank, folder.str(), 2, "v", error)) << error;
    const SingerSource& singer = bank->singers.at(0);
    // Missing manifest fields become empty text between the fixed words, which explains the double
    // space and the empty brackets.
    EXPECT_EQ(singer.licence, "CC BY-SA 4.0 -  by ");
    EXPECT_EQ(singer.attribution, "Contains the voice of  (), CC BY-SA 4.0");
    ASSERT_EQ(singer.units.units.size(), 2u);
    EXPECT_EQ(singer.units.units[0].id, "v:AA#0");
    EXPECT_EQ(singer.units.units[0].sample->sampleRate, 44100.0);
    EXPECT_EQ(singer.units.units[1].id, "v:K#4");
    EXPECT_EQ(singer.units.units[1].noiseType, 7);
    // 100 samples and not 800 show that the later record of index 4 replaced the earlier one.
    EXPECT_EQ(singer.units.units[1].sample->samples.size(), 100u);
}

TEST(VsbkBank, VowelAcceptanceNeedsEightyMillisecondsAndEightMarks)
{
    struct Case
    {
        std::string unit;
        std::size_t marks;
        bool accepted;
    };
    // Positions are taken relative to start and then limited to the record before the length is
    // measured. With start 200, a sustainStart of 100 becomes -100 and then 0, and 840 becomes
    // 640: exactly 80 ms at 8000 Hz. An end of 9999 is cut to the 800 samples, so 161..800 leaves
    // 639, one too few.
    const Case cases[] = {
        {R"("sustainStart": 100, "sustainEnd": 740)", 20, true},   // 640 samples at 8000 Hz
        {R"("sustainStart": 100, "sustainEnd": 739)", 20, false},
        {R"("sustainStart": 0, "sustainEnd": 800)", 8, true},
        {R"("sustainStart": 0, "sustainEnd": 800)", 7, false},
        {R"("start": 200, "sustainStart": 100, "sustainEnd": 839)", 20, false}, // 0..639
        {R"("start": 200, "sustainStart": 100, "sustainEnd": 840)", 20, true},  // 0..640
        {R"("start": 50, "sustainStart": 10, "sustainEnd": 9999)", 20, true},   // 0..800
        {R"("start": 0, "sustainStart": 161, "sustainEnd": 9999)", 20, false},  // 161..800
    };
    for (const Case& c : cases)
    {
        TempFolder folder;
        test::VsbkRecord vowel = test::vowelRecord(0, 800, 40);
        // The record starts out with 20 marks, so this only drops marks from the end; the samples
        // stay the same.
        vowel.marks.resize(c.marks);
        test::writeVsbkVoice(folder, "", R"({"sampleRate": 8000, "units": [{"type": "V", "id": 0, "key": "AA", )"
                                             + c.unit + "}]}",
                             test::vsbkBytes({vowel}));
        auto bank = makeEmptyBank();
        std::string error;
        EXPECT_EQ(loadVsbkBank(*bank, folder.str(), 2, "v", error), c.accepted) << c.unit << " " << c.marks;
        if (!c.accepted)
        {
            EXPECT_EQ(error, "no usable vowel units in " + folder.str());
        }
    }
}

TEST(VsbkBank, FaultyFoldersGiveOneCleanError)
{
    const std::string manifest = test::standardManifest();
    const std::string bin = test::vsbkBytes(test::standardRecords());
    std::string badMagic = bin;
    badMagic[0] = 'X';
    // With a count of 3 the valid record indices are 0 to 2, so 3 is the first one refused.
    std::string indexTooLarge = test::vsbkBytes({test::vowelRecord(3, 800, 40)}, 2, 3);
    // The first 12 bytes are the file header. Each record then starts with three 32-bit numbers,
    // the first being its index and the second its number of samples.
    std::string hugeSamples = bin.substr(0, 12);
    test::putU32(hugeSamples, 0);
    test::putU32(hugeSamples, 10000001);
    test::putU32(hugeSamples, 0);
    std::string forgedSize = bin.substr(0, 12);
    test::putU32(forgedSize, 0);
    test::putU32(forgedSize, 9000000); // in range, but the file holds no such record
    test::putU32(forgedSize, 1000000);
    // Byte 24 is the first one after the file header and the first record header, so real record
    // data follows the forged sizes, though far less than they announce.
    forgedSize += bin.substr(24, 100);

    struct Case
    {
        std::string name;
        std::string manifest; // empty: no manifest.json
        std::string bin;      // empty: no units.bin
        std::string error;
    };
    // The cases also fix the order of the checks. With both a NaN sample rate and a cut data file,
    // the data file's error is reported. A missing units key has its own message, while units of
    // the wrong type end as "no usable vowel units". The JSON offset counts from 0: in {"units":
    // [} the closing brace is character 11. The parser lets nan and inf through, so the range
    // checks have to refuse them.
    const Case cases[] = {
        {"no manifest", "", bin, "manifest.json not found"},
        {"bad manifest", "{\"units\": [}", bin, "JSON error near offset 11: bad value"},
        {"no data file", manifest, "", "units.bin not found"},
        {"other data file", replaced(manifest, "\"sampleRate\"", "\"binaryFile\": \"voice.bin\", \"sampleRate\""), bin,
         "units.bin not found"},
        {"data file outside", replaced(manifest, "\"sampleRate\"", "\"binaryFile\": \"../units.bin\", \"sampleRate\""),
         bin, "manifest.json: data file '../units.bin' lies outside the bank folder; name it relative to the folder"},
        {"bad magic", manifest, badMagic, "not a VSBK v2 file"},
        {"version 1", manifest, test::vsbkBytes(test::standardRecords(), 1), "not a VSBK v2 file"},
        {"no records", manifest, test::vsbkBytes({}, 2, 0), "not a VSBK v2 file"},
        {"too many records", manifest, test::vsbkBytes({}, 2, 200001), "not a VSBK v2 file"},
        {"short header", manifest, bin.substr(0, 6), "not a VSBK v2 file"},
        {"index equals count", manifest, indexTooLarge, "corrupt units.bin"},
        {"missing records", manifest, test::vsbkBytes({test::vowelRecord(0, 800, 40)}, 2, 3), "corrupt units.bin"},
        {"count beyond the file", manifest, test::vsbkBytes({test::vowelRecord(0, 800, 40)}, 2, 200000),
         "corrupt units.bin"},
        {"truncated last record", manifest, bin.substr(0, bin.size() - 1), "corrupt units.bin"},
        {"truncated record header", manifest, test::vsbkBytes(test::standardRecords(), 2, 4) + "\x01\x02",
         "corrupt units.bin"},
        {"trailing bytes are not read", manifest, bin + "\x01\x02", ""},
        {"too many samples", manifest, hugeSamples, "corrupt units.bin"},
        {"forged sizes", manifest, forgedSize, "corrupt units.bin"},
        {"data file checked first", R"({"sampleRate": nan})", bin.substr(0, 30), "corrupt units.bin"},
        {"no units", R"({"sampleRate": 8000})", bin, "manifest has no units"},
        {"units not an array", R"({"units": 5})", bin, "no usable vowel units in "},
        {"only noise units",
         R"({"sampleRate": 8000, "units": [{"type": "C", "id": 1, "key": "S"}, {"type": "BREATH", "id": 2}]})", bin,
         "no usable vowel units in "},
        {"rate not finite", replaced(manifest, "\"sampleRate\": 8000", "\"sampleRate\": inf"), bin,
         "manifest.json: sampleRate must be a number from 8000 to 384000"},
        {"rate too high", replaced(manifest, "\"sampleRate\": 8000", "\"sampleRate\": 1e12"), bin,
         "manifest.json: sampleRate must be a number from 8000 to 384000"},
        {"pitch not finite", test::standardManifest().replace(test::standardManifest().find("200.000000"), 10, "nan"),
         bin, "manifest.json, unit v:_AA#0: sourcePitch must be a number from 0 to 8000"},
        {"position too large", replaced(manifest, "\"sustainEnd\": 1760", "\"sustainEnd\": 1e300"), bin,
         "manifest.json, unit v:_AA#0: sustainEnd must be a number from 0 to 2147483647"},
        {"negative start", replaced(manifest, "\"start\": 1000", "\"start\": -5"), bin,
         "manifest.json, unit v:_AA#0: start must be a number from 0 to 2147483647"},
        {"id not finite", replaced(manifest, "\"id\": 1", "\"id\": -inf"), bin,
         "manifest.json: a unit id is not a finite number"},
        {"manifest too large", "{\"units\": [], \"x\": \"" + std::string(kMaxBankTextBytes, 'x') + "\"}", bin,
         "manifest.json is larger than 8 MiB, more than a bank description holds; check that the folder holds the right file"},
    };
    for (const Case& c : cases)
    {
        // The bank sits in a subfolder; a good data file lies beside it, outside the bank.
        TempFolder root;
        // With a good file in this place, the case that names ../units.bin can fail only on the
        // path check, not because the file is missing or corrupt.
        root.write("units.bin", bin);
        root.write("bank/keep", "");
        if (!c.manifest.empty())
            root.write("bank/manifest.json", c.manifest);
        if (!c.bin.empty())
            root.write("bank/units.bin", c.bin);
        const std::string folder = (root.path() / "bank").string();
        auto bank = makeEmptyBank();
        std::string error;
        // An empty error text marks a case that must load: the loader stops after the announced
        // number of records and ignores what follows.
        if (c.error.empty())
        {
            EXPECT_TRUE(loadVsbkBank(*bank, folder, 2, "v", error)) << c.name << ": " << error;
            continue;
        }
        EXPECT_FALSE(loadVsbkBank(*bank, folder, 2, "v", error)) << c.name;
        // The folder path is known only at run time, so expected texts that end in "in " are
        // completed here.
        const std::string expected = c.error.ends_with("in ") ? c.error + folder : c.error;
        EXPECT_EQ(error, expected) << c.name;
        // The singer must not reach the bank before all checks have passed; a caller can go on
        // using the bank after a failure.
        EXPECT_TRUE(bank->singers.empty()) << c.name;
    }

    // Marks of an accepted vowel must lie within its record.
    TempFolder folder;
    std::vector<test::VsbkRecord> records = test::standardRecords();
    // With 800 samples the last valid position is 799, so a mark at 800 is just outside.
    records[0].marks.back() = 800;
    test::writeVsbkVoice(folder, "", manifest, test::vsbkBytes(records));
    auto bank = makeEmptyBank();
    std::string error;
    EXPECT_FALSE(loadVsbkBank(*bank, folder.str(), 2, "v", error));
    EXPECT_EQ(error, "units.bin: record 0 has pitch marks outside its samples");

    // ... and be strictly ascending: out of order they would make the mark envelope cost marks x
    // samples.
    records = test::standardRecords();
    // Two equal marks are enough to be refused, as the order must be strict. The folder, the bank
    // and the error text are reused from the failed load above, so this also shows that the new
    // message replaces the old one.
    records[0].marks[6] = records[0].marks[5];
    test::writeVsbkVoice(folder, "", manifest, test::vsbkBytes(records));
    EXPECT_FALSE(loadVsbkBank(*bank, folder.str(), 2, "v", error));
    EXPECT_EQ(error, "units.bin: record 0 (unit v:_AA#0) has pitch marks that are not strictly ascending");
}

// The data file is read only when it is a regular file inside the folder's real path.
TEST(VsbkBank, DataFileMustBeARegularFileInsideTheFolder)
{
    const std::string bin = test::vsbkBytes(test::standardRecords());
    struct Case
    {
        const char* what;
        // Runs after the bank folder and its manifest are written, so it may add to them or
        // replace them. An ASSERT that fails inside leaves only this function, not the test.
        std::function<void(const std::filesystem::path& root)> make; // makes root/bank/units.bin
        std::string error;
    };
    // Opening a named pipe for reading normally blocks until a writer appears, so a loader that
    // opened it without checking the file type would hang here instead of failing. Links as such
    // are allowed; what counts is where they lead.
    const Case cases[] = {
        {"link out of the folder",
         [](const std::filesystem::path& root) { std::filesystem::create_symlink(root / "units.bin", root / "bank" / "units.bin"); },
         "manifest.json: data file 'units.bin' is a link that leads outside the bank folder; copy the file into the folder"},
        {"named pipe",
         [](const std::filesystem::path& root) { ASSERT_EQ(::mkfifo((root / "bank" / "units.bin").c_str(), 0600), 0); },
         "units.bin is not a regular file"},
        {"manifest a named pipe",
         [](const std::filesystem::path& root) {
             // mkfifo fails if the path exists, so the regular manifest has to go first.
             std::filesystem::remove(root / "bank" / "manifest.json");
             ASSERT_EQ(::mkfifo((root / "bank" / "manifest.json").c_str(), 0600), 0);
         },
         "manifest.json is not a regular file"},
        {"link inside the folder",
         [](const std::filesystem::path& root) {
             std::filesystem::copy_file(root / "units.bin", root / "bank" / "data.bin");
             std::filesystem::create_symlink(root / "bank" / "data.bin", root / "bank" / "units.bin");
         },
         ""},
    };
    for (const Case& c : cases)
    {
        TempFolder root;
        // The link out of the folder leads to this intact file, so its content cannot be the
        // reason for the refusal.
        root.write("units.bin", bin);
        root.write("bank/manifest.json", test::standardManifest());
        c.make(root.path());
        auto bank = makeEmptyBank();
        std::string error;
        EXPECT_EQ(loadVsbkBank(*bank, (root.path() / "bank").string(), 2, "v", error), c.error.empty()) << c.what;
        // For the link that stays inside the folder this also checks that a successful load leaves
        // the error text empty.
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// Units naming one record with the same finishing share one SampleData.
TEST(VsbkBank, UnitsNamingOneRecordShareItsAudio)
{
    TempFolder folder;
    test::writeVsbkVoice(folder, "", R"({"sampleRate": 8000, "units": [
        {"type": "V", "id": 0, "key": "AA", "sourcePitch": 200, "sustainEnd": 800},
        {"type": "V", "id": 0, "key": "AO", "sourcePitch": 200, "sustainEnd": 800},
        {"type": "V", "id": 0, "key": "AA", "sourcePitch": 200, "sustainStart": 40, "sustainEnd": 800},
        {"type": "C", "id": 1, "key": "S"}, {"type": "C", "id": 1, "key": "SH"}]})",
                         test::vsbkBytes(test::standardRecords()));
    auto bank = makeEmptyBank();
    std::string error;
    ASSERT_TRUE(loadVsbkBank(*bank, folder.str(), 2, "v", error)) << error;
    const std::vector<BankUnit>& units = bank->singers.at(0).units.units;
    ASSERT_EQ(units.size(), 5u);
    // Comparing sample compares pointers. The key of a unit does not affect the sharing, so AA and
    // AO use one SampleData while each unit keeps its own phoneme.
    EXPECT_EQ(units[0].sample, units[1].sample);
    EXPECT_NE(units[0].phoneme, units[1].phoneme);
    // The sustain range is stored in SampleData, so a unit with another sustainStart needs an
    // object of its own, even though the audio in it is equal.
    EXPECT_NE(units[2].sample, units[0].sample);
    EXPECT_EQ(units[2].sample->samples, units[0].sample->samples);
    EXPECT_EQ(units[2].sample->sustainStart, 40);
    // Noise units share in the same way: S and SH name record 1 and differ only in what the unit
    // itself holds.
    EXPECT_EQ(units[3].sample, units[4].sample);
    EXPECT_NE(units[3].noiseType, units[4].noiseType);
}

} // namespace
} // namespace torvalune
