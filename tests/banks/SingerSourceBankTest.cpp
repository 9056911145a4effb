/*
 * Checks how a bank files its singers and units in index lists, and how lookup, copying and the
 * summary text read those lists back. Each test builds its own bank or unit set, so no state
 * passes between tests. Units enter a set through addUnit and singers enter a bank through
 * addSinger; both append to one main list and note the new position in the lists used for lookup.
 * The expected list contents are therefore positions in the main list, not the entries themselves.
 */
#include "banks/SingerSourceBank.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

SingerSource namedSinger(const std::string& name, std::int32_t section)
{
    SingerSource singer;
    singer.name = name;
    singer.section = section;
    return singer;
}

BankUnit unitOf(std::uint8_t unitClass, std::int32_t vowelRow, std::uint8_t noiseType)
{
    BankUnit unit;
    unit.unitClass = unitClass;
    unit.vowelRow = vowelRow;
    unit.noiseType = noiseType;
    return unit;
}

TEST(SingerSourceBank, EmptyBankDefaults)
{
    const auto bank = makeEmptyBank();
    EXPECT_EQ(bank->name, "Development Bank");
    EXPECT_TRUE(bank->description.empty());
    EXPECT_TRUE(bank->development);
    EXPECT_TRUE(bank->singers.empty());
    EXPECT_EQ(bank->singerFor(0, 0), nullptr);

    const auto sample = makeSampleData();
    EXPECT_EQ(sample->sampleRate, 48000.0);
    EXPECT_EQ(sample->rms, 0.1f);
    EXPECT_EQ(sample->sustainStart, 0);
    EXPECT_EQ(sample->sustainEnd, 0);
    EXPECT_TRUE(sample->marks.empty());
}

// A singer is listed under its section limited to 0..3, while its own section field stays as
// given: 7 goes into list 3 and -3 into list 0. The value returned is the position among all
// singers of the bank, whatever their section.
TEST(SingerSourceBank, AddSingerClampsOnlyTheListedSection)
{
    auto bank = makeEmptyBank();
    EXPECT_EQ(bank->addSinger(namedSinger("first", 0)), 0);
    EXPECT_EQ(bank->addSinger(namedSinger("deep", 7)), 1);
    EXPECT_EQ(bank->addSinger(namedSinger("low", -3)), 2);
    EXPECT_EQ(bank->sectionSingers[3], std::vector<std::int32_t>{1});
    EXPECT_EQ(bank->sectionSingers[0], (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(bank->singers[1].section, 7);
}

// Classes 0 and 2 are listed by vowel row, class 3 by noise type and class 4 in the ensemble list.
// A unit that fits no list still takes a place in units, so the noise unit of type 10, the sixth
// one added, is listed as 5.
TEST(SingerSourceBank, AddUnitNumbersAndIndexesByClass)
{
    BankUnitSet set;
    set.addUnit(unitOf(2, 6, 0));
    set.addUnit(unitOf(0, 17, 0));
    set.addUnit(unitOf(2, 18, 0));  // row out of range: kept, not indexed
    set.addUnit(unitOf(2, -1, 0));
    set.addUnit(unitOf(3, -1, 0));  // noise type 0: not indexed
    set.addUnit(unitOf(3, -1, 10));
    set.addUnit(unitOf(3, -1, 11));
    set.addUnit(unitOf(4, 99, 99)); // ensemble, whatever its row

    ASSERT_EQ(set.units.size(), 8u);
    for (std::size_t i = 0; i < set.units.size(); ++i)
        EXPECT_EQ(set.units[i].index, static_cast<std::int32_t>(i));
    EXPECT_EQ(set.byVowelRow[6], std::vector<std::int32_t>{0});
    EXPECT_EQ(set.byVowelRow[17], std::vector<std::int32_t>{1});
    EXPECT_EQ(set.byNoiseType[10], std::vector<std::int32_t>{5});
    EXPECT_TRUE(set.byNoiseType[0].empty());
    EXPECT_EQ(set.ensembleUnits, std::vector<std::int32_t>{7});
    // The sum over the lists catches an entry in a list that is not looked at above. Only
    // positions 0, 1, 5 and 7 are listed; noise type 11 is among the four left out.
    std::size_t indexed = set.ensembleUnits.size();
    for (const auto& list : set.byVowelRow)
        indexed += list.size();
    for (const auto& list : set.byNoiseType)
        indexed += list.size();
    EXPECT_EQ(indexed, 4u);
}

TEST(SingerSourceBank, SingerForCyclesThroughTheSection)
{
    auto bank = makeEmptyBank();
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < 12; ++k)
            bank->addSinger(namedSinger(std::to_string(s) + "/" + std::to_string(k), s));

    struct Case
    {
        std::int32_t section, index;
        const char* name;
    };
    // The index wraps at the 12 singers of a section: 13 mod 12 gives 1 and 24 gives 0. A negative
    // index does not wrap but counts as 0, so -5 gives singer 0 and not 7. Sections are limited to
    // 0..3 as in addSinger.
    const Case cases[] = {
        {1, 13, "1/1"}, {-2, -5, "0/0"}, {9, 0, "3/0"}, {2, 11, "2/11"}, {3, 24, "3/0"},
    };
    for (const Case& c : cases)
    {
        const SingerSource* singer = bank->singerFor(c.section, c.index);
        ASSERT_NE(singer, nullptr);
        EXPECT_EQ(singer->name, c.name) << c.section << ", " << c.index;
    }

    // A section without singers falls back to all singers in bank order.
    auto sparse = makeEmptyBank();
    sparse->addSinger(namedSinger("s", 0));
    sparse->addSinger(namedSinger("b", 3));
    EXPECT_EQ(sparse->singerFor(1, 0)->name, "s");
    // 3 mod 2 singers is 1, the second one added, although that singer belongs to section 3.
    EXPECT_EQ(sparse->singerFor(1, 3)->name, "b");
}

TEST(SingerSourceBank, CopySingersFromWrapsAndSharesSamples)
{
    auto source = makeEmptyBank();
    SingerSource recorded = namedSinger("one", 2);
    BankUnit unit = unitOf(2, 0, 0);
    unit.sample = makeSampleData();
    recorded.units.addUnit(unit);
    recorded.licence = "terms";
    source->addSinger(recorded);
    source->addSinger(namedSinger("two", 2));

    auto target = makeEmptyBank();
    target->copySingersFrom(*source, 2, 0);
    EXPECT_TRUE(target->singers.empty());
    // The count is the number of singers wanted, not an upper limit: section 2 holds two, so three
    // copies run one, two, one.
    target->copySingersFrom(*source, 2, 3);
    ASSERT_EQ(target->singers.size(), 3u);
    EXPECT_EQ(target->singers[0].name, "one");
    EXPECT_EQ(target->singers[1].name, "two");
    EXPECT_EQ(target->singers[2].name, "one");
    EXPECT_EQ(target->singers[2].licence, "terms");
    // This compares pointers, so a singer copied twice still refers to one SampleData.
    EXPECT_EQ(target->singers[2].units.units.at(0).sample, source->singers[0].units.units[0].sample);
    EXPECT_EQ(target->sectionSingers[2].size(), 3u);
}

TEST(SingerSourceBank, Describe)
{
    auto bank = makeEmptyBank();
    bank->name = "Hall";
    bank->development = false;
    SingerSource recorded = namedSinger("r", 1);
    recorded.sampled = true;
    recorded.units.addUnit(unitOf(2, 0, 0));
    recorded.units.addUnit(unitOf(3, -1, 1));
    bank->addSinger(recorded);
    bank->addSinger(namedSinger("b", 3));
    // Layer 2 is filled before layer 0, yet the text names S first: layers follow section order.
    // Their units do not add to the recorded units, which stay at the two held by the sampled
    // singer.
    bank->ensembles[2].addUnit(unitOf(4, 0, 0));
    bank->ensembles[0].addUnit(unitOf(4, 0, 0));
    EXPECT_EQ(bank->describe(),
              "Hall: S=0 A=1 T=0 B=1 | sampled singers 1, recorded units 2 | ensemble layer S | ensemble layer T");

    auto tenorsOnly = makeEmptyBank();
    tenorsOnly->name = "X";
    tenorsOnly->development = false;
    tenorsOnly->ensembles[2].addUnit(unitOf(4, 0, 0));
    EXPECT_EQ(tenorsOnly->describe(), "X: S=0 A=0 T=0 B=0 | sampled singers 0, recorded units 0 | ensemble layer T");

    EXPECT_EQ(makeEmptyBank()->describe(),
              "Development Bank [DEVELOPMENT ONLY]: S=0 A=0 T=0 B=0 | sampled singers 0, recorded units 0");
}

} // namespace
} // namespace torvalune
