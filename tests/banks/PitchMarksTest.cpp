#include "banks/PitchMarks.h"

#include <gtest/gtest.h>

#include <cmath>

namespace torvalune {
namespace {

// A glottal-like pulse train: one narrow raised-cosine pulse per period, plus a weaker echo.
std::vector<float> pulseTrain(std::int32_t n, float period, float sign = 1.0f)
{
    std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
    for (float start = 0.0f; start < static_cast<float>(n); start += period)
        for (int k = 0; k < 24; ++k)
        {
            const auto i = static_cast<std::size_t>(start) + static_cast<std::size_t>(k);
            if (i < x.size())
                x[i] += sign * 0.8f * (0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(k) / 24.0f));
        }
    return x;
}

TEST(PitchMarks, ShortRecordingsAndUnusablePitchesGiveNoMarks)
{
    const std::vector<float> x = pulseTrain(4800, 240.0f);
    EXPECT_TRUE(findPitchMarks(x.data(), 63, 48000.0, 200.0f).empty());
    EXPECT_TRUE(findPitchMarks(x.data(), 4800, 48000.0, 0.0f).empty());
    EXPECT_TRUE(findPitchMarks(x.data(), 4800, 48000.0, -5.0f).empty());
    EXPECT_TRUE(findPitchMarks(x.data(), 4800, 48000.0, NAN).empty());
    EXPECT_TRUE(findPitchMarks(x.data(), 4800, 0.0, 200.0f).empty());
    EXPECT_FALSE(findPitchMarks(x.data(), 64, 48000.0, 2000.0f).empty());
}

TEST(PitchMarks, PulseTrainGetsOneMarkPerPeriod)
{
    struct Case
    {
        float period;
        float sign;
        double rate;
    };
    const Case cases[] = {{240.0f, 1.0f, 48000.0}, {147.0f, -1.0f, 44100.0}, {401.5f, 1.0f, 48000.0}};
    for (const Case& c : cases)
    {
        constexpr std::int32_t n = 24000;
        const std::vector<float> x = pulseTrain(n, c.period, c.sign);
        const float f0 = static_cast<float>(c.rate) / c.period;
        const std::vector<float> marks = findPitchMarks(x.data(), n, c.rate, f0);

        const auto expectedCount = static_cast<std::size_t>(static_cast<float>(n) / c.period);
        EXPECT_GE(marks.size() + 1, expectedCount) << c.period;
        EXPECT_LE(marks.size(), expectedCount + 2) << c.period;
        bool nearMiddle = false;
        for (std::size_t i = 0; i < marks.size(); ++i)
        {
            EXPECT_GE(marks[i], 0.0f);
            EXPECT_LT(marks[i], static_cast<float>(n));
            if (i > 0)
            {
                EXPECT_GT(marks[i], marks[i - 1]);
            }
            nearMiddle = nearMiddle || std::fabs(marks[i] - static_cast<float>(n / 2)) <= c.period;
        }
        // Inside the recording every mark is one period after the last, on the same phase of its
        // pulse; the outermost search windows are cut by the ends, so those two marks may stray.
        for (std::size_t i = 2; i + 1 < marks.size(); ++i)
        {
            EXPECT_NEAR(marks[i] - marks[i - 1], c.period, 1.5f) << c.period << " mark " << i;
            EXPECT_NEAR(std::fmod(marks[i], c.period), std::fmod(marks[1], c.period), 1.5f)
                << c.period << " mark " << i;
        }
        EXPECT_TRUE(nearMiddle) << c.period;
    }
}

// The walk outward from the middle ends where its next search would leave the recording, so no
// mark falls at or past either end whatever the length (a 110-sample recording at 200 Hz and
// 8 kHz, or any length at 20 Hz, once put a mark at or beyond the last sample).
TEST(PitchMarks, EveryMarkLiesInsideTheRecordingAtAnyLength)
{
    struct Case
    {
        float period; // samples at 8 kHz: 200 Hz and 20 Hz
        std::int32_t shortest;
        std::int32_t longest;
    };
    const Case cases[] = {{40.0f, 64, 480}, {400.0f, 64, 2400}};
    for (const Case& c : cases)
    {
        const std::vector<float> x = pulseTrain(c.longest, c.period);
        for (std::int32_t n = c.shortest; n <= c.longest; ++n)
        {
            const std::vector<float> marks = findPitchMarks(x.data(), n, 8000.0, 8000.0f / c.period);
            ASSERT_FALSE(marks.empty()) << c.period << " length " << n;
            for (std::size_t i = 0; i < marks.size(); ++i)
            {
                ASSERT_GE(marks[i], 0.0f) << c.period << " length " << n;
                ASSERT_LT(marks[i], static_cast<float>(n)) << c.period << " length " << n;
                if (i > 0)
                {
                    ASSERT_GT(marks[i], marks[i - 1]) << c.period << " length " << n;
                }
            }
        }
    }
}

SampleData sampleWithMarks(std::size_t count, float spacing, float level, std::size_t length)
{
    SampleData sample;
    sample.samples.assign(length, level);
    for (std::size_t i = 0; i < count; ++i)
        sample.marks.push_back(static_cast<float>(i) * spacing + 0.25f);
    return sample;
}

TEST(PitchMarks, FinaliseChoosesAndClampsTheSustainRegion)
{
    SampleData fromMarks = sampleWithMarks(40, 100.0f, 0.2f, 4000);
    finaliseSampleData(fromMarks);
    EXPECT_EQ(fromMarks.sustainStart, 1000); // trunc(marks[10])
    EXPECT_EQ(fromMarks.sustainEnd, 3400);   // trunc(marks[34])
    EXPECT_NEAR(fromMarks.rms, 0.2f, 1e-6f);
    EXPECT_EQ(fromMarks.markEnvelope.size(), 40u);

    // The region is measured only when it is longer than 256 samples.
    SampleData stepped = sampleWithMarks(0, 0.0f, 0.1f, 4000);
    std::fill(stepped.samples.begin() + 1000, stepped.samples.begin() + 1300, 0.5f);
    SampleData shortRegion = stepped;
    shortRegion.sustainStart = 1000;
    shortRegion.sustainEnd = 1200;
    finaliseSampleData(shortRegion);
    EXPECT_NEAR(shortRegion.rms, std::sqrt((300 * 0.25f + 3700 * 0.01f) / 4000.0f), 1e-6f);
    SampleData longRegion = stepped;
    longRegion.sustainStart = 1000;
    longRegion.sustainEnd = 1300;
    finaliseSampleData(longRegion);
    EXPECT_NEAR(longRegion.rms, 0.5f, 1e-6f);
    EXPECT_TRUE(longRegion.marks.empty());
    EXPECT_TRUE(longRegion.markEnvelope.empty());

    SampleData beyond = stepped;
    beyond.sustainStart = 3000;
    beyond.sustainEnd = 900000;
    finaliseSampleData(beyond);
    EXPECT_EQ(beyond.sustainEnd, 4000);
    EXPECT_NEAR(beyond.rms, 0.1f, 1e-6f);

    SampleData silent = sampleWithMarks(0, 0.0f, 0.0f, 100);
    finaliseSampleData(silent);
    EXPECT_EQ(silent.rms, 1e-5f);

    // Marks from the source pitch when the file gave none.
    SampleData pitched;
    pitched.samples = pulseTrain(9600, 240.0f);
    pitched.sourcePitch = 200.0f;
    finaliseSampleData(pitched);
    EXPECT_GE(pitched.marks.size(), 38u);
    EXPECT_LT(pitched.sustainStart, pitched.sustainEnd);
    EXPECT_EQ(pitched.markEnvelope.size(), pitched.marks.size());
}

TEST(PitchMarks, EnvelopeCorrectsQuietAndLoudPeriods)
{
    struct Case
    {
        float level;
        float gain;
    };
    const Case cases[] = {
        {0.05f, std::pow(2.0f, 0.75f)}, // half the RMS
        {0.025f, 2.0f},                 // a quarter: the limit
        {0.4f, 0.5f},                   // four times: the lower limit
        {0.1f, 1.0f},
    };
    for (const Case& c : cases)
    {
        SampleData sample = sampleWithMarks(20, 100.0f, c.level, 2000);
        sample.rms = 0.1f;
        sample.sustainStart = 0; // every mark from sample 1 on gets the full correction
        sample.sustainEnd = 2000;
        computeMarkEnvelope(sample);
        ASSERT_EQ(sample.markEnvelope.size(), 20u);
        // Mark 0 lies at 0.25, so it gets smoothstep(0.25) of the correction.
        EXPECT_NEAR(sample.markEnvelope[0], 1.0f + 0.15625f * (c.gain - 1.0f), 1e-4f) << c.level;
        for (std::size_t j = 1; j < 20; ++j)
            EXPECT_NEAR(sample.markEnvelope[j], c.gain, 1e-4f) << c.level << " mark " << j;
    }

    // Before half the sustain start the gain stays 1, then it fades in along a smoothstep.
    SampleData fading = sampleWithMarks(20, 100.0f, 0.05f, 2000);
    fading.rms = 0.1f;
    fading.sustainStart = 1000;
    fading.sustainEnd = 2000;
    computeMarkEnvelope(fading);
    const float full = std::pow(2.0f, 0.75f);
    EXPECT_FLOAT_EQ(fading.markEnvelope[4], 1.0f);      // mark 400.25
    const float e = 200.25f / 500.0f; // mark 700.25, half the start 500
    EXPECT_NEAR(fading.markEnvelope[7], 1.0f + e * e * (3.0f - 2.0f * e) * (full - 1.0f), 1e-4f);
    EXPECT_FLOAT_EQ(fading.markEnvelope[12], full);     // after the sustain start

    SampleData few = sampleWithMarks(7, 100.0f, 0.05f, 2000);
    few.sustainEnd = 2000;
    computeMarkEnvelope(few);
    EXPECT_TRUE(few.markEnvelope.empty());
    SampleData noRegion = sampleWithMarks(20, 100.0f, 0.05f, 2000);
    computeMarkEnvelope(noRegion);
    EXPECT_TRUE(noRegion.markEnvelope.empty());

    // Silent periods keep gain 1; marks that run past the samples are measured within them.
    SampleData silent = sampleWithMarks(20, 200.0f, 0.0f, 2000);
    silent.rms = 0.1f;
    silent.sustainEnd = 2000;
    computeMarkEnvelope(silent);
    for (const float gain : silent.markEnvelope)
        EXPECT_EQ(gain, 1.0f);
}

} // namespace
} // namespace torvalune
