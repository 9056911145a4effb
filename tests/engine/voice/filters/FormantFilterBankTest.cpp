/*
 * Checks when a formant bank takes on a new vowel design, which coefficients the design yields and
 * what the filter then does to a signal. The tests set a vowel and read the recorded pitch,
 * formants and glide counter directly, or run samples through process to follow the glide and
 * measure power. A bank is prepared at its sample rate before its first design.
 */
#include "engine/voice/filters/FormantFilterBank.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace torvalune {
namespace {

FormantFilterBank preparedBank(double rate = 48000.0)
{
    FormantFilterBank bank;
    bank.prepare(rate);
    return bank;
}

TEST(FormantFilterBank, RedesignsOnlyPastThePitchAndFormantThresholds)
{
    FormantFilterBank bank = preparedBank();
    bank.setVowel(1, 1, 1.0f, 110.0f);
    EXPECT_EQ(bank.glideLeft, 0); // the first design after preparing jumps
    EXPECT_FLOAT_EQ(bank.lastPitch, 110.0f);

    // Requests are compared with the last accepted design, so lastPitch stays at 110 Hz when 112.2
    // Hz is asked for. At 114.4 Hz, 4 % away, a redesign starts and becomes the new reference.
    bank.setVowel(1, 1, 1.0f, 110.0f);
    bank.setVowel(1, 1, 1.0f, 110.0f * 1.02f);
    bank.setVowel(1, 1, 1.01f, 110.0f); // formants 1 % away
    EXPECT_EQ(bank.glideLeft, 0);
    EXPECT_FLOAT_EQ(bank.lastPitch, 110.0f);

    bank.setVowel(1, 1, 1.0f, 110.0f * 1.04f);
    EXPECT_EQ(bank.glideLeft, 240); // 5 ms at 48 kHz
    EXPECT_FLOAT_EQ(bank.lastPitch, 110.0f * 1.04f);

    bank.setVowel(1, 1, 1.02f, 110.0f * 1.04f);
    EXPECT_FLOAT_EQ(bank.lastFormants[1], 1044.0f * 1.02f);
    // Pitch and formant factor are unchanged here, so the new kind alone has to cause the
    // redesign.
    bank.setVowel(2, 1, 1.02f, 110.0f * 1.04f);
    EXPECT_EQ(bank.lastKind, 2u);
    EXPECT_FLOAT_EQ(bank.levelDb, -2.0f);

    // Kind 0 leaves everything as it is.
    bank.setVowel(0, 0, 1.3f, 500.0f);
    EXPECT_EQ(bank.lastKind, 2u);
}

TEST(FormantFilterBank, FirstFormantFollowsHighPitchesExceptForAHum)
{
    FormantFilterBank bank = preparedBank();
    // The first formant is lifted to 1.05 times the pitch: 700 Hz gives 735 and 900 Hz gives 945,
    // while the second is not lifted. Kind 4 keeps 250 Hz although 1.05 x 400 would be 420.
    bank.setVowel(1, 1, 1.0f, 700.0f);
    EXPECT_FLOAT_EQ(bank.lastFormants[0], 735.0f);
    EXPECT_FLOAT_EQ(bank.lastFormants[1], 1044.0f);
    bank.setVowel(2, 1, 1.0f, 900.0f);
    EXPECT_FLOAT_EQ(bank.lastFormants[0], 945.0f);
    EXPECT_FLOAT_EQ(bank.lastFormants[1], 1195.0f);
    bank.setVowel(4, 1, 1.0f, 400.0f);
    EXPECT_FLOAT_EQ(bank.lastFormants[0], 250.0f);
}

TEST(FormantFilterBank, ChildVoiceScalesTheWomensTable)
{
    const double rate = 48000.0;
    FormantFilterBank bank = preparedBank(rate);
    bank.setVowel(3, 2, 1.0f, 220.0f);
    const float x = 1.1367522f;
    const SingOnFormantRow& women = SingOnFormantTable[1][2];
    for (std::size_t k = 0; k < 5; ++k)
    {
        EXPECT_FLOAT_EQ(bank.lastFormants[k], women.formantHz[k] * x);
        // Frequencies scale by x but bandwidths by its square root, about 1.066; the pole radius
        // follows from the scaled bandwidth.
        const double r = std::exp(-std::numbers::pi * women.bandwidthHz[k] * std::sqrt(x) / rate);
        EXPECT_NEAR(bank.resonators[k].targetA2, -r * r, 1e-6);
        EXPECT_NEAR(bank.resonators[k].targetA1,
                    2.0 * r * std::cos(2.0 * std::numbers::pi * women.formantHz[k] * x / rate), 1e-6);
    }
    EXPECT_EQ(bank.lastClass, 2u);

    // Formants stay below 0.45 fs at a low rate.
    FormantFilterBank low = preparedBank(8000.0);
    low.setVowel(1, 0, 1.5f, 200.0f);
    EXPECT_FLOAT_EQ(low.lastFormants[4], 3600.0f);
    EXPECT_FLOAT_EQ(low.lastFormants[3], 3400.0f);
}

TEST(FormantFilterBank, GlideEndsExactlyOnTheTarget)
{
    FormantFilterBank bank = preparedBank();
    bank.setVowel(1, 0, 1.0f, 220.0f);
    bank.setVowel(2, 0, 1.0f, 220.0f);
    ASSERT_EQ(bank.glideLeft, 240);
    // Holds the target of the running glide. After 120 of its 240 samples a1 must still differ
    // from this value, which shows that the coefficients move gradually.
    const float midway = bank.resonators[0].targetA1;
    for (int i = 0; i < 120; ++i)
        bank.process(0.0f);
    EXPECT_NE(bank.resonators[0].a1, midway);
    for (int i = 0; i < 120; ++i)
        bank.process(0.0f);
    EXPECT_EQ(bank.glideLeft, 0);
    for (const FormantFilterBank::Resonator& r : bank.resonators)
    {
        // Equality is exact on purpose: a sum of 240 rounded steps could end slightly off the
        // target.
        EXPECT_EQ(r.b0, r.targetB0);
        EXPECT_EQ(r.a1, r.targetA1);
        EXPECT_EQ(r.a2, r.targetA2);
    }
}

// Unit-amplitude harmonics of the design pitch come out with the power they went in with, for
// every vowel: the normaliser evens out the vowels' loudness.
TEST(FormantFilterBank, NormaliserGivesHarmonicsUnitMeanPower)
{
    const double rate = 48000.0;
    const double pitch = 200.0;
    for (std::uint32_t kind = 1; kind <= 4; ++kind)
    {
        SCOPED_TRACE(kind);
        FormantFilterBank bank = preparedBank(rate);
        bank.setVowel(kind, 0, 1.0f, static_cast<float>(pitch));
        bank.reset();
        int harmonics = 0;
        // At 200 Hz this counts 59 harmonics, as the 60th would lie on 12000 Hz itself. Each unit
        // cosine has mean power 0.5, so 29.5 is expected.
        while ((harmonics + 1) * pitch < 12000.0)
            ++harmonics;

        double power = 0.0;
        const int settle = 24000;
        // 24000 samples hold exactly 100 periods of 200 Hz, so products of different harmonics
        // average out of the measured power.
        const int measure = 24000;
        test::AllocationScope scope;
        for (int i = 0; i < settle + measure; ++i)
        {
            double x = 0.0;
            for (int h = 1; h <= harmonics; ++h)
                x += std::cos(2.0 * std::numbers::pi * h * pitch * i / rate);
            const float y = bank.process(static_cast<float>(x));
            if (i >= settle)
                power += static_cast<double>(y) * y;
            if (i % 32 == 31)
                bank.flushDenormals();
        }
        EXPECT_EQ(scope.allocations(), 0u);
        EXPECT_NEAR(power / measure, 0.5 * harmonics, 0.02 * 0.5 * harmonics);
    }
}

TEST(FormantFilterBank, FlushClearsTinyMemories)
{
    FormantFilterBank bank = preparedBank();
    bank.resonators[2].y1 = 1e-25f;
    // The negative value checks that the flush goes by magnitude.
    bank.resonators[4].y2 = -1e-21f;
    bank.preState = 2e-22f;
    bank.x1 = 0.25f;
    bank.flushDenormals();
    EXPECT_EQ(bank.resonators[2].y1, 0.0f);
    EXPECT_EQ(bank.resonators[4].y2, 0.0f);
    EXPECT_EQ(bank.preState, 0.0f);
    EXPECT_EQ(bank.x1, 0.25f);
}

} // namespace
} // namespace torvalune
