/*
 * Checks the synthetic singer bank that makeDevelopmentBank builds from a count per section and a
 * seed. Each test builds its own banks, so no state passes between tests. Singers lie in one flat
 * list, section after section, and are reached either by position or through singerFor(section,
 * k). The checks go from the bank's shape and labels to exact drawn values, then to repeatability,
 * the spacing rules inside a voice, and the consonant table and random generator.
 */
#include "banks/DevelopmentBank.h"

#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

#include <cstring>

namespace torvalune {
namespace {

// Two singers are equal when every setting and recipe is bit-identical.
bool sameVoice(const SingerSource& a, const SingerSource& b)
{
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while a NaN matches itself. It
    // also needs formants and consonants to store their elements inline, because for a heap-backed
    // container it would compare pointers instead of contents.
    auto sameBits = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
    return a.name == b.name && a.section == b.section && sameBits(a.openQuotient, b.openQuotient)
           && sameBits(a.effort, b.effort) && sameBits(a.breathiness, b.breathiness)
           && sameBits(a.jitter, b.jitter) && sameBits(a.shimmer, b.shimmer)
           && sameBits(a.formant4Hz, b.formant4Hz) && sameBits(a.formant5Hz, b.formant5Hz)
           && sameBits(a.bandwidthScale, b.bandwidthScale) && sameBits(a.levelDb, b.levelDb)
           && sameBits(a.formants, b.formants) && sameBits(a.consonants, b.consonants);
}

TEST(DevelopmentBank, StandardBankShape)
{
    const auto bank = makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed);
    // Four sections of 12 give 48. The position is section x 12 + k, so 11 is the last soprano, 12
    // the first alto and 24 (2 x 12) the first tenor.
    ASSERT_EQ(bank->singers.size(), 48u);
    EXPECT_EQ(bank->singers.front().name, "Soprano_A");
    EXPECT_EQ(bank->singers[11].name, "Soprano_L");
    EXPECT_EQ(bank->singers[12].name, "Alto_A");
    EXPECT_EQ(bank->singers[24].name, "Tenor_A");
    EXPECT_EQ(bank->singers.back().name, "Bass_L");
    EXPECT_EQ(bank->describe(),
              "TORVALUNE Development Bank [DEVELOPMENT ONLY]: S=12 A=12 T=12 B=12 | sampled singers 0, "
              "recorded units 0");
    EXPECT_TRUE(bank->description.starts_with("Internal synthetic development singers"));
    for (const SingerSource& singer : bank->singers)
    {
        EXPECT_FALSE(singer.sampled);
        EXPECT_TRUE(singer.units.units.empty());
        EXPECT_EQ(singer.licence, "Vornhale internal (procedurally generated, no third-party audio)");
        EXPECT_TRUE(singer.attribution.empty());
    }

    // A count of zero or below still yields a usable bank object with its name set, just without
    // singers.
    const auto empty = makeDevelopmentBank(0, kDevelopmentBankSeed);
    EXPECT_EQ(empty->name, "TORVALUNE Development Bank");
    EXPECT_TRUE(empty->singers.empty());
    EXPECT_TRUE(makeDevelopmentBank(-3, 1)->singers.empty());
}

TEST(DevelopmentBank, DrawsMatchTheReferenceStream)
{
    // Values of an independent reimplementation of the stream, in f32.
    const auto bank = makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed);
    struct Case
    {
        std::size_t singer;
        float openQuotient, effort, formant4Hz, levelDb, f1;
    };
    // Position 0 is the first soprano and 47 the last bass, so both ends of the bank are pinned.
    // Nine significant digits identify a float uniquely, which is why the checks below can demand
    // exact equality instead of a tolerance.
    const Case cases[] = {
        {0, 0.570221603f, -0.991815388f, 3931.12671f, 0.213716432f, 780.296265f},
        {47, 0.565451622f, 0.477517456f, 2759.33398f, 0.79276377f, 659.028076f},
    };
    for (const Case& c : cases)
    {
        const SingerSource& s = bank->singers[c.singer];
        EXPECT_EQ(s.openQuotient, c.openQuotient) << s.name;
        EXPECT_EQ(s.effort, c.effort) << s.name;
        EXPECT_EQ(s.formant4Hz, c.formant4Hz) << s.name;
        EXPECT_EQ(s.levelDb, c.levelDb) << s.name;
        EXPECT_EQ(s.formants[0].formantHz[0], c.f1) << s.name;
    }
}

TEST(DevelopmentBank, DeterministicPerSeedAndStableAcrossCounts)
{
    const auto a = makeDevelopmentBank(12, kDevelopmentBankSeed);
    const auto b = makeDevelopmentBank(12, kDevelopmentBankSeed);
    const auto other = makeDevelopmentBank(12, kDevelopmentBankSeed + 1);
    // With 4 singers per section the first alto sits at position 4, but at 12 in the larger bank.
    // Equal singers therefore have different flat positions, and the comparison below has to go
    // through singerFor.
    const auto four = makeDevelopmentBank(4, kDevelopmentBankSeed);
    ASSERT_EQ(four->singers.size(), 16u);
    for (std::size_t i = 0; i < a->singers.size(); ++i)
    {
        EXPECT_TRUE(sameVoice(a->singers[i], b->singers[i])) << i;
        EXPECT_FALSE(sameVoice(a->singers[i], other->singers[i])) << i;
        // sameVoice turns false on a single differing field, so this separately shows that the
        // seed reaches the vowel formants.
        EXPECT_NE(a->singers[i].formants[2].formantHz[0], other->singers[i].formants[2].formantHz[0]) << i;
    }
    // Singer k of a section does not depend on the count.
    for (std::int32_t s = 0; s < 4; ++s)
        for (std::int32_t k = 0; k < 4; ++k)
            EXPECT_TRUE(sameVoice(*a->singerFor(s, k), *four->singerFor(s, k))) << s << "/" << k;

    // 27 per section runs one past the alphabet: k = 25 is still Z, k = 26 falls back to its
    // zero-based number, and position 27 already belongs to the altos.
    const auto many = makeDevelopmentBank(27, kDevelopmentBankSeed);
    EXPECT_EQ(many->singers[25].name, "Soprano_Z");
    EXPECT_EQ(many->singers[26].name, "Soprano_26");
    EXPECT_EQ(many->singers[27].name, "Alto_A");
}

TEST(DevelopmentBank, RecipesKeepTheirOrderingAndTableValues)
{
    const auto bank = makeDevelopmentBank(12, kDevelopmentBankSeed);
    for (const SingerSource& singer : bank->singers)
    {
        // Together with the two limits in the row loop this keeps formants 2 to 5 in rising order.
        // For a fourth formant of 2759.33 Hz, the fifth is at least 3109.33, the third at most
        // 2509.33 and the second at most 2309.33.
        EXPECT_GE(singer.formant5Hz, singer.formant4Hz + 350.0f) << singer.name;
        EXPECT_GE(singer.bandwidthScale, 0.75f);
        EXPECT_LE(singer.bandwidthScale, 1.35f);
        for (std::size_t row = 0; row < singer.formants.size(); ++row)
        {
            const FormantRecipe& recipe = singer.formants[row];
            EXPECT_LE(recipe.formantHz[1], recipe.formantHz[2] - 200.0f) << singer.name << " row " << row;
            EXPECT_LE(recipe.formantHz[2], singer.formant4Hz - 250.0f) << singer.name << " row " << row;
            // Gains are exact copies of the vowel table; they carry no variation per singer.
            EXPECT_EQ(recipe.gainDb, vowelFormants(static_cast<std::int32_t>(row)).gain);
        }
        // Slot 0 is not filled from the table: its level is 0.5, whereas defaultConsonantRecipe(0)
        // returns level 0. The loop over drawn types therefore starts at 1.
        const ConsonantRecipe& unused = singer.consonants[0];
        EXPECT_EQ(unused.centreHz, 6000.0f);
        EXPECT_EQ(unused.level, 0.5f);
        for (std::uint8_t type = 1; type < kNoiseTypeCount; ++type)
        {
            const ConsonantRecipe& drawn = singer.consonants[type];
            const ConsonantRecipe table = defaultConsonantRecipe(type);
            EXPECT_EQ(drawn.bandQ, table.bandQ);
            EXPECT_EQ(drawn.sustained, table.sustained);
            EXPECT_EQ(drawn.throughTract, table.throughTract);
            EXPECT_EQ(drawn.whiteMix, table.whiteMix);
            // Only the presence of a burst is compared, so its length may vary per singer, but a
            // type without a burst must not gain one.
            EXPECT_EQ(drawn.burstMs > 0.0f, table.burstMs > 0.0f);
        }
    }

    // Tenors have a section bandwidth scale of 1, so nasal bandwidths are 2.2 x the voice's scale.
    const float base[5] = {70.0f, 90.0f, 130.0f, 170.0f, 220.0f};
    for (std::int32_t k = 0; k < 12; ++k)
    {
        const SingerSource& tenor = *bank->singerFor(2, k);
        for (std::size_t row = 15; row <= 17; ++row)
        {
            EXPECT_EQ(tenor.formants[row].gainDb, -8.0f);
            // At a voice scale of 1 the first bandwidth is 2.2 x 70 = 154 Hz and the last 2.2 x
            // 220 = 484 Hz. The float comparison tolerates a few units in the last place, since
            // the order of the multiplications affects rounding.
            for (std::size_t i = 0; i < 5; ++i)
                EXPECT_FLOAT_EQ(tenor.formants[row].bandwidthHz[i], 2.2f * tenor.bandwidthScale * base[i]);
        }
    }
}

TEST(DevelopmentBank, ConsonantTableAndGaussianRange)
{
    const ConsonantRecipe s = defaultConsonantRecipe(1);
    EXPECT_EQ(s.centreHz, 7000.0f);
    EXPECT_EQ(s.highPassHz, 3500.0f);
    const ConsonantRecipe h = defaultConsonantRecipe(5);
    EXPECT_EQ(h.throughTract, 1);
    const ConsonantRecipe breath = defaultConsonantRecipe(10);
    EXPECT_EQ(breath.whiteMix, 0.02f);
    EXPECT_EQ(breath.attackMs, 90.0f);
    // A type number without a table entry gives a silent recipe with a valid centre frequency
    // instead of an error.
    const ConsonantRecipe unknown = defaultConsonantRecipe(11);
    EXPECT_EQ(unknown.level, 0.0f);
    EXPECT_EQ(unknown.centreHz, 6000.0f);
    EXPECT_EQ(defaultConsonantRecipe(0).level, 0.0f);

    // A fixed start state makes the statistics below identical on every run. Each call advances
    // the state, so the draws form one stream.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    double sum = 0.0, squares = 0.0;
    constexpr int kDraws = 100000;
    for (int i = 0; i < kDraws; ++i)
    {
        const float g = approxGaussian(state);
        // Unlike a true Gaussian the approximation has hard limits, 2 x sqrt(3) on either side.
        ASSERT_GE(g, -3.4641017f);
        ASSERT_LE(g, 3.4641017f);
        sum += g;
        squares += static_cast<double>(g) * g;
    }
    // The standard error of the mean over 100000 draws is about 0.003, so 0.02 leaves a wide
    // margin. With a mean near zero, the mean square checked next is the variance.
    EXPECT_NEAR(sum / kDraws, 0.0, 0.02);
    EXPECT_NEAR(squares / kDraws, 1.0, 0.03);
}

} // namespace
} // namespace torvalune
