/*
 * Checks how a recorded unit is chosen for a requested note. matchCost rates one unit against a
 * request, lower being better, and pickUnit uses these costs to choose among the units a list of
 * indices names. A singer answers requests for voiced and noise units, with a substitute row for
 * missing vowels, and a unit set finds its nearest ensemble unit. The lookups return a pointer to
 * a unit, or null when nothing fits, and the last test holds them to making no heap allocation.
 */
#include "banks/UnitSelection.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvalune {
namespace {

constexpr float kA4 = 440.0f;

// An offset of 0 stands for a unit without pitch, not for one at A4: pitchHz becomes 0, which
// takes the pitch term out of the cost. Other offsets are semitones from A4, so 12 gives 880 Hz
// and -5 about 329.6 Hz.
BankUnit pitchedUnit(std::uint8_t unitClass, float semitonesAbove, std::int32_t dynamic = 0)
{
    BankUnit unit;
    unit.unitClass = unitClass;
    unit.pitchHz = semitonesAbove == 0.0f ? 0.0f : kA4 * std::exp2(semitonesAbove / 12.0f);
    unit.dynamic = dynamic;
    return unit;
}

UnitRequest requestAt(float pitchHz, std::int32_t variant = 0)
{
    UnitRequest request;
    request.pitchHz = pitchHz;
    request.variant = variant;
    return request;
}

BankUnit voicedOfLength(double seconds, double rate)
{
    BankUnit unit;
    unit.unitClass = kUnitClassVoiced;
    // Dynamic 0 costs nothing at the default request level, as the case "unit without pitch"
    // shows, so the length of the sample is the only term left in the voiced cases.
    unit.dynamic = 0;
    auto sample = makeSampleData();
    sample->sampleRate = rate;
    sample->samples.assign(static_cast<std::size_t>(seconds * rate), 0.0f);
    unit.sample = sample;
    return unit;
}

TEST(UnitSelection, MatchCostTerms)
{
    struct Case
    {
        const char* name;
        BankUnit unit;
        UnitRequest request;
        float expected;
    };
    // Both special requests leave the pitch at 0, so that each expected cost shows a single term:
    // 3 for the level, 6 for the articulation.
    UnitRequest loud = requestAt(0.0f);
    loud.level = 1.0f;
    UnitRequest attack = requestAt(0.0f);
    attack.articulation = 1;
    // The pitch cost grows faster with distance, whichever side the unit lies on: from 3 to 5
    // semitones it rises by 3 (1.5 per semitone), from 5 to 8 by 9 (3 per semitone) and from 8 to
    // 12 by 24 (6 per semitone).
    const Case cases[] = {
        {"octave", pitchedUnit(3, 12.0f), requestAt(kA4), 37.05f},
        {"three semitones", pitchedUnit(3, 3.0f), requestAt(kA4), 1.05f},
        {"five semitones", pitchedUnit(3, -5.0f), requestAt(kA4), 4.05f},
        {"eight semitones", pitchedUnit(3, 8.0f), requestAt(kA4), 13.05f},
        {"unit without pitch", pitchedUnit(3, 0.0f), requestAt(kA4), 0.0f},
        {"request without pitch", pitchedUnit(3, 7.0f), requestAt(0.0f), 0.0f},
        {"soft unit for a loud note", pitchedUnit(3, 0.0f, 0), loud, 3.0f},
        {"other articulation", pitchedUnit(3, 0.0f), attack, 6.0f},
        {"voiced 3 s", voicedOfLength(3.0, 48000.0), requestAt(0.0f), -2.4f},
        {"voiced 0.5 s", voicedOfLength(0.5, 44100.0), requestAt(0.0f), -0.8f},
    };
    // Length earns a voiced unit a credit, hence the negative costs, but not in proportion: 0.5 s
    // earns 0.8, and six times that length earns 2.4 rather than 4.8.
    for (const Case& c : cases)
        EXPECT_NEAR(c.unit.matchCost(c.request), c.expected, 1e-4f) << c.name;
}

// Units whose costs for an A4 request are the given values (all on the 3..5 semitone piece).
std::vector<BankUnit> unitsCosting(std::initializer_list<float> costs)
{
    std::vector<BankUnit> units;
    for (const float cost : costs)
    {
        // Inverts cost = 1.05 + 1.5 * (semitones - 3): a cost of 2.0 needs about 3.63 semitones
        // and 3.0 needs 4.3. It holds only for costs from 1.05 to 4.05, the ends of that piece.
        BankUnit unit = pitchedUnit(3, 3.0f + (cost - 1.05f) / 1.5f);
        // Numbered by hand, since these units do not pass through addUnit.
        unit.index = static_cast<std::int32_t>(units.size());
        units.push_back(unit);
    }
    return units;
}

TEST(UnitSelection, PickUnitChoosesAmongTheNearBest)
{
    // Costs up to 0.4 above the best take part and 0.5 above does not, which leaves units 0, 1 and
    // 2 for the variant to choose from.
    const std::vector<BankUnit> units = unitsCosting({2.0f, 2.3f, 2.4f, 2.5f, 3.0f});
    const std::vector<std::int32_t> list = {0, 1, 2, 3, 4};
    struct Case
    {
        std::int32_t variant;
        std::int32_t expected;
    };
    // The variant wraps at the three candidates. The negative results match a variant read as an
    // unsigned 32-bit number: -1 becomes 4294967295, which is 0 mod 3, and -2 becomes 4294967294,
    // which is 2 mod 3.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 1}, {-1, 0}, {-2, 2}};
    for (const Case& c : cases)
    {
        const BankUnit* unit = pickUnit(units, list, requestAt(kA4, c.variant));
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->index, c.expected) << "variant " << c.variant;
    }
    EXPECT_EQ(pickUnit(units, {}, requestAt(kA4)), nullptr);

    // At most 16 candidates: variant 16 wraps to the first.
    std::vector<BankUnit> many(20, pitchedUnit(3, 0.0f));
    std::vector<std::int32_t> all;
    for (std::int32_t i = 0; i < 20; ++i)
    {
        many[static_cast<std::size_t>(i)].index = i;
        all.push_back(i);
    }
    EXPECT_EQ(pickUnit(many, all, requestAt(kA4, 15))->index, 15);
    // All twenty units cost the same, so without the limit variant 16 would reach unit 16.
    EXPECT_EQ(pickUnit(many, all, requestAt(kA4, 16))->index, 0);
}

TEST(UnitSelection, PickUnitWithoutFiniteCostsGivesNothing)
{
    std::vector<BankUnit> units = {pitchedUnit(3, 0.0f), pitchedUnit(3, 0.0f)};
    units[0].pitchHz = std::numeric_limits<float>::infinity();
    units[1].pitchHz = std::numeric_limits<float>::infinity();
    EXPECT_EQ(pickUnit(units, {0, 1}, requestAt(kA4)), nullptr);

    // A request without pitch drops the pitch term, so the infinite unit pitches play no part here
    // and the NaN level alone rules both units out.
    UnitRequest nanLevel = requestAt(0.0f);
    nanLevel.level = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(pickUnit(units, {0, 1}, nanLevel), nullptr);

    // Indices that name no unit are passed over.
    EXPECT_EQ(pickUnit(units, {-1, 7}, requestAt(0.0f)), nullptr);
    // Unit 1 is a valid choice despite its infinite pitch because the request has none. The result
    // points into the vector passed in, so it must not outlive that vector or a reallocation of
    // it.
    EXPECT_EQ(pickUnit(units, {7, 1}, requestAt(0.0f)), &units[1]);
}

// Adds one voiced unit per row, with the row in its id, and one breath unit of noise type 10.
// Going through addUnit matters, as that fills the lists by row and type.
SingerSource sampledSingerWithRows(std::initializer_list<std::int32_t> rows)
{
    SingerSource singer;
    singer.sampled = true;
    for (const std::int32_t row : rows)
    {
        BankUnit unit;
        unit.unitClass = kUnitClassVoiced;
        unit.vowelRow = row;
        unit.id = "row" + std::to_string(row);
        singer.units.addUnit(unit);
    }
    BankUnit breath;
    breath.unitClass = kUnitClassNoise;
    breath.noiseType = 10;
    breath.id = "breath";
    singer.units.addUnit(breath);
    return singer;
}

TEST(UnitSelection, VoicedUnitsFallBackToTheNearestRecordedVowel)
{
    const SingerSource singer = sampledSingerWithRows({0, 7});
    struct Case
    {
        std::int32_t row;
        const char* expected; // null: no unit
    };
    // Nearness is not the distance between row numbers: row 12 falls back to row 0 although 7 is
    // the closer number. A row past the end still finds a unit, while -1 finds none.
    const Case cases[] = {
        {0, "row0"}, {7, "row7"}, {6, "row7"}, {12, "row0"}, {99, "row7"}, {-1, nullptr},
    };
    for (const Case& c : cases)
    {
        UnitRequest request;
        request.vowelRow = c.row;
        const BankUnit* unit = singer.voicedUnitFor(request);
        if (c.expected == nullptr)
        {
            EXPECT_EQ(unit, nullptr) << c.row;
            continue;
        }
        ASSERT_NE(unit, nullptr) << c.row;
        EXPECT_EQ(unit->id, c.expected) << "row " << c.row;
    }

    // The units stay in place; clearing the flag alone is enough to turn the lookup off.
    SingerSource unsampled = singer;
    unsampled.sampled = false;
    UnitRequest request;
    request.vowelRow = 0;
    EXPECT_EQ(unsampled.voicedUnitFor(request), nullptr);

    // Approximant and nasal recordings never stand in for a vowel.
    const SingerSource nasalOnly = sampledSingerWithRows({15});
    request.vowelRow = 2;
    EXPECT_EQ(nasalOnly.voicedUnitFor(request), nullptr);
}

TEST(UnitSelection, NoiseUnits)
{
    const SingerSource singer = sampledSingerWithRows({0});
    UnitRequest request;
    request.noiseType = 200; // read as breath
    ASSERT_NE(singer.noiseUnitFor(request), nullptr);
    EXPECT_EQ(singer.noiseUnitFor(request)->id, "breath");
    // Noise has no fallback as vowels do: the breath unit does not stand in for the missing type
    // 1.
    request.noiseType = 1;
    EXPECT_EQ(singer.noiseUnitFor(request), nullptr);
    request.noiseType = 0;
    EXPECT_EQ(singer.noiseUnitFor(request), nullptr);
    SingerSource unsampled = singer;
    unsampled.sampled = false;
    request.noiseType = 10;
    EXPECT_EQ(unsampled.noiseUnitFor(request), nullptr);
}

TEST(UnitSelection, NearestEnsembleUnit)
{
    BankUnitSet set;
    EXPECT_EQ(set.nearestEnsembleUnit(0, 220.0f, 0.5f), nullptr);
    auto add = [&set](std::int32_t row, float pitch, std::int32_t dynamic, const char* id) {
        BankUnit unit;
        unit.unitClass = kUnitClassEnsemble;
        unit.vowelRow = row;
        unit.pitchHz = pitch;
        unit.dynamic = dynamic;
        unit.id = id;
        set.addUnit(unit);
    };
    add(0, 220.0f, 1, "aa-220");
    add(7, 220.0f, 1, "iy-220");
    add(0, 440.0f, 1, "aa-440");
    add(0, 220.0f, 1, "aa-220-again");
    add(-1, 0.0f, 2, "unpitched-loud");

    struct Case
    {
        std::int32_t row;
        float pitch, level;
        const char* expected;
    };
    // At 230 Hz both 220 Hz units are about 0.8 semitones away, so the row decides. 420 Hz is
    // about 0.8 semitones from 440 but 11.2 from 220, so the pitch decides.
    const Case cases[] = {
        {0, 220.0f, 0.5f, "aa-220"},       // exact; the first of two equals wins
        {7, 230.0f, 0.5f, "iy-220"},
        {0, 420.0f, 0.5f, "aa-440"},
        {0, 0.0f, 1.0f, "unpitched-loud"}, // its row -1 reads as row 0: only the level differs
        {-1, 220.0f, 0.5f, "aa-220"},
    };
    for (const Case& c : cases)
    {
        const BankUnit* unit = set.nearestEnsembleUnit(c.row, c.pitch, c.level);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->id, c.expected) << c.row << " " << c.pitch << " " << c.level;
    }
}

TEST(UnitSelection, HelpersAndTheirBounds)
{
    EXPECT_EQ(pitchDistanceClass(0.0f), 0);
    EXPECT_EQ(pitchDistanceClass(3.0f), 0);
    // The sign is ignored and the upper bounds belong to the lower class: 3 is still class 0 and 8
    // still class 2. NaN counts as farthest away.
    EXPECT_EQ(pitchDistanceClass(-4.0f), 1);
    EXPECT_EQ(pitchDistanceClass(8.0f), 2);
    EXPECT_EQ(pitchDistanceClass(8.01f), 3);
    EXPECT_EQ(pitchDistanceClass(std::numeric_limits<float>::quiet_NaN()), 3);

    const char* names[] = {"sustain", "attack", "release", "transition", "breath", "whisper", "shout"};
    for (std::uint8_t i = 0; i < 7; ++i)
        EXPECT_STREQ(articulationName(i), names[i]);
    // Values past the last name read as the last one, so any byte is accepted.
    EXPECT_STREQ(articulationName(9), "shout");
    EXPECT_STREQ(articulationName(255), "shout");
}

TEST(UnitSelection, AllocatesNothing)
{
    const SingerSource singer = sampledSingerWithRows({0, 3, 7});
    BankUnitSet ensemble;
    BankUnit unit;
    unit.unitClass = kUnitClassEnsemble;
    ensemble.addUnit(unit);

    UnitRequest request;
    // Row 5 has no recording, so the voiced lookup has to take its fallback path while allocations
    // are counted.
    request.vowelRow = 5;
    request.noiseType = 10;
    request.pitchHz = 300.0f;
    const void* results[4] = {};
    {
        // The singer and the set are built before the scope opens, because building them
        // allocates.
        test::AllocationScope scope;
        results[0] = singer.voicedUnitFor(request);
        results[1] = singer.noiseUnitFor(request);
        results[2] = pickUnit(singer.units.units, singer.units.byVowelRow[0], request);
        results[3] = ensemble.nearestEnsembleUnit(2, 200.0f, 0.5f);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    // Null results would mean that the calls found nothing, and the zero count would then say
    // little about a lookup that succeeds.
    for (const void* result : results)
        EXPECT_NE(result, nullptr);
}

} // namespace
} // namespace torvalune
