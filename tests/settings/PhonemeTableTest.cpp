/*
 * Checks the phoneme table, the formant table and the lookups that lead from a name to an id, from
 * an id to its row, and from a formant row back to a phoneme. Case lists pin single cells, while
 * the consistency test ties columns and tables together by following the lookups in both
 * directions. Since the tables refer to each other by index, inserting or moving a row in one has
 * to be carried through to the other. Lookups outside the tables must still land on a valid row.
 */
#include "settings/PhonemeTable.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace torvalune {
namespace {

TEST(PhonemeTable, NameLookupIsExactAndCaseSensitive)
{
    struct Case
    {
        std::string name;
        int id;
    };
    // Id 0 is both SIL's own id and the answer for an unknown name, so a caller cannot tell the
    // two apart by the id. The last case is a three-character string with a NUL at its end, which
    // must not match "AA".
    const Case cases[] = {
        {"SIL", 0}, {"BREATH", 1}, {"AA", 2}, {"UW", 12}, {"AY", 13}, {"OY", 16}, {"L", 17},
        {"NG", 23}, {"V", 24}, {"DH", 27}, {"F", 28}, {"HH", 32}, {"B", 33}, {"K", 38},
        {"CH", 39}, {"JH", 40},
        // No match gives SIL.
        {"aa", 0}, {"AA ", 0}, {" AA", 0}, {"A", 0}, {"", 0}, {"BREATHS", 0}, {"Jh", 0},
        {std::string("AA\0", 3), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(phonemeFromName(c.name), c.id) << '"' << c.name << '"';

    // Every row's own name finds that row.
    for (int id = 0; id < kPhonemeCount; ++id)
        EXPECT_EQ(phonemeFromName(PhonemeTable[id].name), id);
}

TEST(PhonemeTable, LookupsClampTheirIndex)
{
    // Ids past the end fall back to row 0, SIL, and not to the last phoneme. Formant rows below go
    // to the nearest end instead: -1 gives 0 and 18 gives 17.
    EXPECT_EQ(&phonemeInfo(40), &PhonemeTable[40]);
    EXPECT_EQ(&phonemeInfo(41), &PhonemeTable[0]);
    EXPECT_EQ(&phonemeInfo(255), &PhonemeTable[0]);
    EXPECT_STREQ(phonemeInfo(41).name, "SIL");

    struct RowCase
    {
        int row, expectedRow;
    };
    for (const RowCase& c : {RowCase{-1, 0}, RowCase{-1000, 0}, RowCase{0, 0}, RowCase{17, 17},
                             RowCase{18, 17}, RowCase{1 << 30, 17}})
        EXPECT_EQ(&vowelFormants(c.row), &VowelFormantTable[c.expectedRow]) << c.row;
    // A phoneme without a formant row carries -1, so passing that value straight on must give row
    // 0 and not read in front of the table.
    EXPECT_EQ(vowelFormants(-1).F1, 730.0f);
    EXPECT_EQ(vowelFormants(-1).F2, 1090.0f);
    EXPECT_EQ(vowelFormants(-1).F3, 2440.0f);

    struct PhonemeCase
    {
        int row, id;
    };
    // The cases fit row + 2 up to row 10 and row + 6 from row 11: 10 gives 12, and 11 gives 17.
    // The jump leaves out ids 13 to 16, AY through OY. Rows outside the table use the nearest end,
    // so 99 gives 23.
    for (const PhonemeCase& c : {PhonemeCase{0, 2}, PhonemeCase{10, 12}, PhonemeCase{11, 17},
                                 PhonemeCase{17, 23}, PhonemeCase{99, 23}, PhonemeCase{-5, 2}})
        EXPECT_EQ(phonemeForFormantRow(c.row), c.id) << c.row;
}

TEST(PhonemeTable, RowsHoldTheirValues)
{
    struct Case
    {
        int id;
        PhonemeClass cls;
        int voiced, continuant, vowelRow, glideRow, noiseType;
        float voicingLevel, durationMs;
    };
    // -1 stands for no row. Diphthongs name two rows, as id 14 does with 0 and 9, while the
    // unvoiced entries here have neither.
    const Case cases[] = {
        {0, PhonemeClass::Silence, 0, 1, -1, -1, 0, 0.0f, 80.0f},
        {1, PhonemeClass::Breath, 0, 1, -1, -1, 10, 0.0f, 320.0f},
        {4, PhonemeClass::Vowel, 1, 1, 2, -1, 0, 1.0f, 180.0f},
        {8, PhonemeClass::Vowel, 1, 1, 6, -1, 0, 1.0f, 170.0f},
        {14, PhonemeClass::Diphthong, 1, 1, 0, 9, 0, 1.0f, 260.0f},
        {15, PhonemeClass::Diphthong, 1, 1, 4, 7, 0, 1.0f, 250.0f},
        {19, PhonemeClass::Approximant, 1, 1, 13, -1, 0, 0.7f, 60.0f},
        {22, PhonemeClass::Nasal, 1, 1, 16, -1, 0, 0.5f, 70.0f},
        {25, PhonemeClass::VoicedFricative, 1, 1, 6, -1, 1, 0.35f, 80.0f},
        {27, PhonemeClass::VoicedFricative, 1, 1, 2, -1, 4, 0.4f, 50.0f},
        {30, PhonemeClass::Sibilant, 0, 1, -1, -1, 2, 0.0f, 105.0f},
        {32, PhonemeClass::Fricative, 0, 1, -1, -1, 5, 0.0f, 65.0f},
        {35, PhonemeClass::VoicedStop, 1, 0, 9, -1, 7, 0.2f, 60.0f},
        {36, PhonemeClass::Stop, 0, 0, -1, -1, 8, 0.0f, 70.0f},
        {40, PhonemeClass::Affricate, 1, 0, 6, -1, 9, 0.2f, 85.0f},
    };
    for (const Case& c : cases)
    {
        const PhonemeInfo& p = phonemeInfo(static_cast<std::uint8_t>(c.id));
        EXPECT_EQ(p.phonemeClass, c.cls) << p.name;
        EXPECT_EQ(p.voiced, c.voiced) << p.name;
        EXPECT_EQ(p.continuant, c.continuant) << p.name;
        EXPECT_EQ(p.vowelRow, c.vowelRow) << p.name;
        EXPECT_EQ(p.glideRow, c.glideRow) << p.name;
        EXPECT_EQ(p.noiseType, c.noiseType) << p.name;
        EXPECT_FLOAT_EQ(p.voicingLevel, c.voicingLevel) << p.name;
        EXPECT_FLOAT_EQ(p.durationMs, c.durationMs) << p.name;
    }

    struct RowCase
    {
        int row;
        float f1, f2, f3, gain, bandwidthScale;
    };
    // The rows up to 10 have gain 0 and bandwidth scale 1, and those from 12 on have negative gain
    // and a wider scale. The consistency test places the change in gain exactly at kVowelRowCount.
    const RowCase rows[] = {
        {0, 730, 1090, 2440, 0, 1.0f},   {5, 490, 1350, 1690, 0, 1.0f},
        {7, 270, 2290, 3010, 0, 1.0f},   {10, 300, 870, 2240, 0, 1.0f},
        {12, 420, 1300, 1650, -3, 1.2f}, {13, 290, 650, 2200, -4, 1.2f},
        {15, 250, 1050, 2150, -8, 2.2f}, {17, 250, 1900, 2700, -8, 2.2f},
    };
    for (const RowCase& r : rows)
    {
        const VowelFormantRow& v = vowelFormants(r.row);
        EXPECT_EQ(v.F1, r.f1) << r.row;
        EXPECT_EQ(v.F2, r.f2) << r.row;
        EXPECT_EQ(v.F3, r.f3) << r.row;
        EXPECT_EQ(v.gain, r.gain) << r.row;
        EXPECT_FLOAT_EQ(v.bandwidthScale, r.bandwidthScale) << r.row;
    }
}

// Rules that tie the rows together; a mistyped cell breaks at least one of them.
TEST(PhonemeTable, RowsAreConsistent)
{
    std::set<std::string> names;
    for (int id = 0; id < kPhonemeCount; ++id)
    {
        const PhonemeInfo& p = PhonemeTable[id];
        const std::string name = p.name;
        EXPECT_TRUE(names.insert(name).second) << name;
        for (char ch : name)
            EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << name;

        const bool stopLike = p.phonemeClass == PhonemeClass::Stop
                              || p.phonemeClass == PhonemeClass::VoicedStop
                              || p.phonemeClass == PhonemeClass::Affricate;
        // A stop or affricate is the only kind of phoneme that is not continuant, so a new class
        // with a closure has to be added to stopLike as well.
        EXPECT_EQ(p.continuant, stopLike ? 0 : 1) << name;

        EXPECT_GE(p.vowelRow, -1) << name;
        EXPECT_LT(p.vowelRow, kVowelFormantRowCount) << name;
        // Three columns must agree: a voiced phoneme has a formant row and a voicing level above
        // 0, an unvoiced one has neither. Id 35 is voiced with row 9 and level 0.2, id 36 unvoiced
        // with row -1 and level 0.
        EXPECT_EQ(p.voiced, p.vowelRow >= 0 ? 1 : 0) << name;
        EXPECT_EQ(p.voicingLevel > 0.0f, p.voiced == 1) << name;

        EXPECT_EQ(p.glideRow >= 0, p.phonemeClass == PhonemeClass::Diphthong) << name;
        // A glide has to end on a vowel row, so the limit is kVowelRowCount and not the longer
        // formant row count. The -1 of the other classes passes as well.
        EXPECT_LT(p.glideRow, kVowelRowCount) << name;
        EXPECT_LE(p.noiseType, 10) << name;
        EXPECT_GT(p.durationMs, 0.0f) << name;

        // Vowels, approximants and nasals sing on their own row.
        if (p.phonemeClass == PhonemeClass::Vowel || p.phonemeClass == PhonemeClass::Approximant
            || p.phonemeClass == PhonemeClass::Nasal)
        {
            // Going from id to row and back must return to the same id. Other classes may borrow a
            // row: id 14 uses row 0, which leads back to id 2.
            EXPECT_EQ(phonemeForFormantRow(p.vowelRow), id) << name;
        }
    }

    // Voiced and unvoiced partners share a noise type.
    const std::pair<const char*, const char*> partners[] = {
        {"Z", "S"}, {"ZH", "SH"}, {"V", "F"}, {"DH", "TH"}, {"D", "T"}, {"G", "K"}, {"B", "P"},
        {"JH", "CH"},
    };
    for (const auto& [voiced, unvoiced] : partners)
    {
        const PhonemeInfo& v = phonemeInfo(phonemeFromName(voiced));
        const PhonemeInfo& u = phonemeInfo(phonemeFromName(unvoiced));
        EXPECT_EQ(v.noiseType, u.noiseType) << voiced;
        // An unknown name resolves to SIL with noise type 0, so two misspelt partners would agree
        // with each other above and are caught here.
        EXPECT_NE(v.noiseType, 0) << voiced;
        EXPECT_EQ(v.voiced, 1) << voiced;
        EXPECT_EQ(u.voiced, 0) << unvoiced;
    }

    for (int row = 0; row < kVowelFormantRowCount; ++row)
    {
        const VowelFormantRow& v = VowelFormantTable[row];
        // Formants must rise from F1 to F3 within a row, so swapped cells are noticed.
        EXPECT_LT(v.F1, v.F2) << row;
        EXPECT_LT(v.F2, v.F3) << row;
        EXPECT_EQ(v.gain == 0.0f, row < kVowelRowCount) << row;
        // The opposite direction of the check above, from row to phoneme and back. It shows that
        // every formant row belongs to a phoneme and that no two rows share one.
        EXPECT_EQ(phonemeInfo(phonemeForFormantRow(row)).vowelRow, row) << row;
    }
}

TEST(PhonemeTable, LookupsAllocateNothing)
{
    // The engine and the analyser look phonemes up per hop and per note on the audio thread.
    test::AllocationScope scope;
    int sum = 0;
    // Both loops overrun the tables on purpose, with rows -2 to 19 against 18 and ids up to 44
    // against 41, so the fallback paths are measured too.
    for (std::int32_t row = -2; row < 20; ++row)
    {
        sum += phonemeForFormantRow(row);
        sum += static_cast<int>(vowelFormants(row).F1);
    }
    for (int id = 0; id < 45; ++id)
        sum += phonemeInfo(static_cast<std::uint8_t>(id)).vowelRow;
    // "xx" takes the path where no name matches. Adding everything up and testing the sum keeps
    // the lookups from being optimized away.
    sum += phonemeFromName("AA") + phonemeFromName("NG") + phonemeFromName("xx");
    EXPECT_GT(sum, 0);
    EXPECT_EQ(scope.allocations(), 0u);
}

} // namespace
} // namespace torvalune
