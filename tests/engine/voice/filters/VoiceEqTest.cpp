/*
 * Checks the voice equaliser from its preset rows through the coefficient design to the running
 * cascade. Designed sections are judged by their frequency response, computed from the
 * coefficients alone, and that same response then predicts the level of a sine filtered by the
 * whole cascade. Applying a preset sets the sections and their count, while the filter memories
 * live on in the cascade until they are cleared or flushed.
 */
#include "engine/voice/filters/VoiceEq.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace torvalune {
namespace {

// Evaluates the transfer function on the unit circle, where z stands for a delay of one sample.
// The leading denominator coefficient is taken as 1 and the feedback terms carry a plus sign. At 0
// Hz z is 1, so the gain is (b0 + b1 + b2) / (1 + a1 + a2).
double gainAt(const BiquadSection& s, double hz, double rate)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    const double b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
    return std::abs((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
}

TEST(VoiceEq, PresetRowsByToneAndVoiceClass)
{
    struct Case
    {
        std::uint8_t tone, voiceClass;
        std::int32_t count;
        EqBandKind firstKind;
        float firstHz, firstDb, formantFactor, breathFactor;
    };
    // Tone 7 has no row and gives the same neutral preset as tone 0: no bands, factors of 1 and a
    // first band left at 1000 Hz and 0 dB. For tones 3 and 4, class 1 has its own first band;
    // classes 0 and 2 share theirs under tone 3.
    const Case cases[] = {
        {0, 1, 0, EqBandKind::Peaking, 1000.0f, 0.0f, 1.0f, 1.0f},
        {7, 0, 0, EqBandKind::Peaking, 1000.0f, 0.0f, 1.0f, 1.0f},
        {1, 1, 4, EqBandKind::LowShelf, 420.0f, -4.3f, 0.95f, 0.6f},
        {2, 0, 4, EqBandKind::LowShelf, 500.0f, -4.6f, 1.04f, 0.5f},
        {3, 1, 4, EqBandKind::LowShelf, 234.0f, -8.4f, 1.02f, 0.6f},
        {3, 0, 4, EqBandKind::LowShelf, 244.0f, -8.3f, 1.02f, 0.6f},
        {3, 2, 4, EqBandKind::LowShelf, 244.0f, -8.3f, 1.02f, 0.6f},
        {4, 1, 4, EqBandKind::Peaking, 260.0f, 2.0f, 1.0f, 0.7f},
        {4, 2, 4, EqBandKind::Peaking, 300.0f, 2.0f, 1.0f, 0.7f},
    };
    for (const Case& c : cases)
    {
        // The casts make the 8-bit values print as numbers instead of characters.
        SCOPED_TRACE(testing::Message() << "tone " << int(c.tone) << " class " << int(c.voiceClass));
        const VoiceEqPreset p = voiceEqPreset(c.tone, c.voiceClass);
        EXPECT_EQ(p.count, c.count);
        EXPECT_EQ(p.bands[0].kind, c.firstKind);
        EXPECT_FLOAT_EQ(p.bands[0].frequency, c.firstHz);
        EXPECT_FLOAT_EQ(p.bands[0].gainDb, c.firstDb);
        EXPECT_FLOAT_EQ(p.formantFactor, c.formantFactor);
        EXPECT_FLOAT_EQ(p.breathFactor, c.breathFactor);
    }

    // The peak bands take their Q from the row; the shelves use 0.7071.
    const VoiceEqPreset belt = voiceEqPreset(2, 1);
    EXPECT_EQ(belt.bands[2].kind, EqBandKind::Peaking);
    EXPECT_FLOAT_EQ(belt.bands[2].frequency, 3462.0f);
    EXPECT_FLOAT_EQ(belt.bands[2].gainDb, 7.9f);
    EXPECT_FLOAT_EQ(belt.bands[2].q, 1.14f);
    EXPECT_EQ(belt.bands[3].kind, EqBandKind::HighShelf);
    EXPECT_FLOAT_EQ(belt.bands[3].frequency, 7588.0f);
    EXPECT_FLOAT_EQ(belt.bands[3].q, 0.7071f);
}

TEST(VoiceEq, ZeroDecibelBandsAreIdentities)
{
    // The range runs past half the sample rate, 24000 Hz. With a numerator equal to the
    // denominator the section passes every frequency unchanged, so the test needs no response
    // measurement.
    for (const float hz : {5.0f, 300.0f, 5000.0f, 30000.0f})
    {
        BiquadSection s[3];
        peakingCoefficients(s[0], hz, 1.3f, 0.0f, 48000.0f);
        lowShelfCoefficients(s[1], hz, 0.0f, 48000.0f);
        shelfCoefficients(s[2], hz, 0.0f, 48000.0f);
        for (const BiquadSection& b : s)
        {
            EXPECT_EQ(b.b0, 1.0f);
            EXPECT_EQ(b.b1, b.a1);
            EXPECT_EQ(b.b2, b.a2);
        }
    }
}

TEST(VoiceEq, GainsAtCentreDcAndNyquistMatchTheBandGain)
{
    const double rate = 44100.0;
    for (const float db : {-12.0f, -4.3f, 3.0f, 8.1f, 15.0f})
    {
        SCOPED_TRACE(db);
        // Decibels of amplitude become a factor: -12 dB is about 0.251 and 15 dB about 5.62. The
        // tolerance scales with it, so cuts are checked as strictly as boosts.
        const double expected = std::pow(10.0, db / 20.0);
        BiquadSection peak, low, high;
        peakingCoefficients(peak, 2732.0f, 1.25f, db, static_cast<float>(rate));
        lowShelfCoefficients(low, 420.0f, db, static_cast<float>(rate));
        shelfCoefficients(high, 6380.0f, db, static_cast<float>(rate));
        EXPECT_NEAR(gainAt(peak, 2732.0, rate), expected, 1e-4 * expected);
        // A shelf reaches its full gain at the end of the spectrum and not at its corner, so the
        // low one is read at 0 Hz and the high one at half the rate.
        EXPECT_NEAR(gainAt(low, 0.0, rate), expected, 1e-4 * expected);
        EXPECT_NEAR(gainAt(high, rate / 2.0, rate), expected, 1e-4 * expected);
    }
}

TEST(VoiceEq, ApplyLimitsBandsBelowTheNyquistFrequency)
{
    BiquadCascade cascade;
    applyVoiceEq(cascade, 1, 0, 22050.0); // OPERATIC women: a 12000 Hz high shelf
    ASSERT_EQ(cascade.count, 4);
    BiquadSection expected;
    // 12000 Hz lies above half of 22050 Hz, so the band is designed at 0.49 x 22050 = 10804.5 Hz,
    // with its gain unchanged.
    shelfCoefficients(expected, 10804.5f, -1.4f, 22050.0f);
    EXPECT_FLOAT_EQ(cascade.sections[3].b0, expected.b0);
    EXPECT_FLOAT_EQ(cascade.sections[3].b1, expected.b1);
    EXPECT_FLOAT_EQ(cascade.sections[3].a1, expected.a1);
    EXPECT_FLOAT_EQ(cascade.sections[3].a2, expected.a2);

    // NATURAL designs nothing and keeps the memories.
    cascade.sections[0].z1 = 0.5f;
    applyVoiceEq(cascade, 0, 0, 48000.0);
    EXPECT_EQ(cascade.count, 0);
    EXPECT_EQ(cascade.sections[0].z1, 0.5f);
}

TEST(VoiceEq, CascadeFiltersBySectionProductAndFlushesMemories)
{
    const double rate = 48000.0;
    BiquadCascade cascade;
    applyVoiceEq(cascade, 2, 1, rate);
    // Sections in series multiply their gains, so the product at 1139 Hz is the amplitude a unit
    // sine should leave with.
    double expected = 1.0;
    for (int j = 0; j < 4; ++j)
        expected *= gainAt(cascade.sections[static_cast<std::size_t>(j)], 1139.0, rate);

    std::vector<float> x(9600);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 1139.0 * static_cast<double>(i) / rate));
    {
        test::AllocationScope scope;
        for (std::size_t i = 0; i < x.size(); i += 32)
            cascade.process(x.data() + i, 32);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    double power = 0.0;
    // The first 4800 samples, 0.1 s, are left out so that the onset transient has died away. Twice
    // the mean power of a sine is its squared amplitude, hence the factor 2 under the root.
    for (std::size_t i = 4800; i < x.size(); ++i)
        power += static_cast<double>(x[i]) * x[i];
    EXPECT_NEAR(std::sqrt(power / 4800.0 * 2.0), expected, 0.01 * expected);

    float silence[8] = {};
    // Clearing first removes what the sine left behind, so just the two seeded values remain. No
    // separate flush is called: process has to zero them itself.
    cascade.clearState();
    cascade.sections[1].z1 = 1e-25f;
    cascade.sections[2].z2 = -3e-21f;
    cascade.process(silence, 8);
    EXPECT_EQ(cascade.sections[1].z1, 0.0f);
    EXPECT_EQ(cascade.sections[2].z2, 0.0f);
}

TEST(VoiceEq, SmoothStepClampsItsInput)
{
    EXPECT_EQ(smoothStep(-1.0f), 0.0f);
    EXPECT_EQ(smoothStep(0.5f), 0.5f);
    // 3t² - 2t³ at 0.25 is 0.1875 - 0.03125 = 0.15625.
    EXPECT_FLOAT_EQ(smoothStep(0.25f), 0.15625f);
    EXPECT_EQ(smoothStep(3.0f), 1.0f);
}

} // namespace
} // namespace torvalune
