#include "settings/dsp/PitchDetector.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace torvalune {
namespace {

constexpr double kPi = 3.14159265358979323846;

// a sin(2 pi t / periodA) + b sin(2 pi t / periodB + 0.3), t in samples.
std::vector<float> twoSines(int n, double periodA, double b, double periodB)
{
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        x[i] = static_cast<float>(std::sin(2.0 * kPi * i / periodA) + b * std::sin(2.0 * kPi * i / periodB + 0.3));
    return x;
}

TEST(PitchDetector, SetupDerivesWindowAndLags)
{
    struct Case
    {
        double rate;
        float minHz, maxHz, windowMs;
        int window, minLag, maxLag;
    };
    const Case cases[] = {
        {8000.0, 62.0f, 1100.0f, 40.0f, 320, 7, 130},
        {11025.0, 62.0f, 1100.0f, 40.0f, 441, 10, 178},
        {16000.0, 60.0f, 1100.0f, 40.0f, 640, 14, 267},
        {16000.0, 62.0f, 1100.0f, 40.0f, 640, 14, 259},
        {44100.0, 62.0f, 1100.0f, 40.0f, 1764, 40, 712},
        {48000.0, 62.0f, 1100.0f, 40.0f, 1920, 43, 775},
        // The window caps the longest lag at half its length.
        {16000.0, 20.0f, 1100.0f, 20.0f, 320, 14, 160},
        // A very high top frequency still leaves a lag of at least 2.
        {16000.0, 60.0f, 20000.0f, 40.0f, 640, 2, 267},
        // 12.52 ms at 44.1 kHz is 552.132 samples.
        {44100.0, 62.0f, 1100.0f, 12.52f, 552, 40, 276},
    };
    for (const Case& c : cases)
    {
        PitchDetector d;
        d.setup(c.rate, c.minHz, c.maxHz, c.windowMs);
        EXPECT_EQ(d.windowSize(), c.window) << c.rate << " " << c.windowMs;
        EXPECT_EQ(d.minLag(), c.minLag) << c.rate;
        EXPECT_EQ(d.maxLag(), c.maxLag) << c.rate;
        EXPECT_EQ(d.previousLag(), 0.0f);
        EXPECT_EQ(d.sampleRate(), c.rate);
    }

    // Defaults before setup.
    PitchDetector fresh;
    EXPECT_EQ(fresh.sampleRate(), 16000.0);
    EXPECT_EQ(fresh.windowSize(), 640);
    EXPECT_EQ(fresh.minLag(), 14);
    EXPECT_EQ(fresh.maxLag(), 258);

    // Detecting before setup has no buffer to work in: an empty result, not a crash.
    const std::vector<float> sine = twoSines(fresh.windowSize(), 80.0, 0.0, 80.0);
    const PitchEstimate e = fresh.detect(sine.data());
    EXPECT_EQ(e.f0, 0.0f);
    EXPECT_EQ(e.clarity, 0.0f);
}

TEST(PitchDetector, SineGivesItsPeriodAndIsRemembered)
{
    PitchDetector d;
    d.setup(16000.0, 60.0f, 1100.0f, 40.0f);
    const std::vector<float> x = twoSines(d.windowSize(), 80.0, 0.0, 80.0);
    const PitchEstimate e = d.detect(x.data());
    EXPECT_NEAR(e.f0, 200.0f, 0.5f);
    EXPECT_GT(e.clarity, 0.98f);
    EXPECT_LE(e.clarity, 1.0f);
    EXPECT_NEAR(d.previousLag(), 80.0f, 0.3f);

    // A non-integer period is refined between lags: 16000 / 71.3 = 224.4 Hz, and the clarity is
    // the refined peak's height, not the height at lag 71.
    const std::vector<float> y = twoSines(d.windowSize(), 71.3, 0.0, 71.3);
    const PitchEstimate ey = d.detect(y.data());
    EXPECT_NEAR(ey.f0, 16000.0f / 71.3f, 0.6f);
    EXPECT_GT(ey.clarity, 0.9998f);

    // The same at 48 kHz with the lead's settings.
    PitchDetector high;
    high.setup(48000.0, 62.0f, 1100.0f, 40.0f);
    const std::vector<float> z = twoSines(high.windowSize(), 48000.0 / 330.0, 0.0, 1.0e9);
    const PitchEstimate eh = high.detect(z.data());
    EXPECT_NEAR(eh.f0, 330.0f, 0.5f);
    EXPECT_GT(eh.clarity, 0.98f);
}

// A sine in growing noise: f0 is reported whatever the clarity, but only a detection clearer
// than 0.5 is remembered.
TEST(PitchDetector, OnlyClearDetectionsAreRemembered)
{
    PitchDetector d;
    d.setup(16000.0, 60.0f, 1100.0f, 40.0f);
    struct Case
    {
        double noise;
        float minClarity, maxClarity;
        bool remembered;
    };
    const Case cases[] = {
        {0.7, 0.65f, 0.85f, true},
        {1.6, 0.25f, 0.45f, false},
    };
    for (const Case& c : cases)
    {
        std::uint32_t state = 12345;
        std::vector<float> x(static_cast<std::size_t>(d.windowSize()));
        for (std::size_t i = 0; i < x.size(); ++i)
        {
            state = state * 1664525u + 1013904223u;
            const double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
            x[i] = static_cast<float>(std::sin(2.0 * kPi * static_cast<double>(i) / 80.0) + c.noise * noise);
        }
        const PitchEstimate e = d.detect(x.data());
        EXPECT_NEAR(e.f0, 200.0f, 1.0f) << c.noise;
        EXPECT_GT(e.clarity, c.minClarity) << c.noise;
        EXPECT_LT(e.clarity, c.maxClarity) << c.noise;
        if (c.remembered)
            EXPECT_NEAR(d.previousLag(), 80.0f, 0.5f) << c.noise;
        else
            EXPECT_EQ(d.previousLag(), 0.0f) << c.noise;
    }
}

TEST(PitchDetector, FailuresClearThePreviousPeriod)
{
    PitchDetector d;
    d.setup(16000.0, 60.0f, 1100.0f, 40.0f);
    const std::vector<float> sine = twoSines(d.windowSize(), 80.0, 0.0, 80.0);

    struct Case
    {
        const char* name;
        std::vector<float> window;
    };
    std::vector<float> nan = sine;
    nan[100] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> inf = sine;
    inf[5] = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"silence", std::vector<float>(static_cast<std::size_t>(d.windowSize()), 0.0f)},
        {"below the energy floor", std::vector<float>(static_cast<std::size_t>(d.windowSize()), 1e-6f)},
        {"NaN sample", nan},
        {"infinite sample", inf},
        // Period 300: after the first zero crossing the function rises all the way to the
        // longest lag (267), so its largest value sits at the edge and is no peak.
        {"rising to the longest lag", twoSines(d.windowSize(), 300.0, 0.0, 300.0)},
        // Period 20000: the function stays positive up to the longest lag.
        {"no zero crossing", twoSines(d.windowSize(), 20000.0, 0.0, 20000.0)},
    };
    for (const Case& c : cases)
    {
        ASSERT_GT(d.detect(sine.data()).clarity, 0.5f);
        ASSERT_GT(d.previousLag(), 0.0f);
        const PitchEstimate e = d.detect(c.window.data());
        EXPECT_EQ(e.f0, 0.0f) << c.name;
        EXPECT_EQ(e.clarity, 0.0f) << c.name;
        EXPECT_EQ(d.previousLag(), 0.0f) << c.name;
    }
}

// Windows of a 200 Hz sine (period 80 at 16 kHz) plus a weaker component of period 160 or 240:
// the square-difference function peaks at 80 with a value that falls as the weaker component
// grows, and at the longer period with a value near 1. Which one wins depends on the previous
// period, the octave check and the weak-choice check.
TEST(PitchDetector, ContinuityAndOctaveRulesDecide)
{
    struct Case
    {
        const char* name;
        double previousPeriod; // 0: no previous detection
        double b, periodB;
        float expectedHz;
    };
    const Case cases[] = {
        // Without a previous period the first peak within 0.93 of the best wins.
        {"fresh, faint octave", 0.0, 0.05, 160.0, 200.0f},
        {"fresh, lag 80 at 0.96", 0.0, 0.14, 160.0, 200.0f},
        {"fresh, lag 80 at 0.92", 0.0, 0.21, 160.0, 100.0f},
        // Previous 160: continuity keeps 160 unless lag 80 is as clear (n = 2).
        {"previous 160, lag 80 as clear", 160.0, 0.05, 160.0, 200.0f},
        {"previous 160, lag 80 at 0.96", 160.0, 0.14, 160.0, 100.0f},
        // Continuity only looks within 12 % of the previous period: 160 is 10 % from 178 and
        // 13.5 % from 185.
        {"previous 178, lag 80 at 0.96", 178.0, 0.14, 160.0, 100.0f},
        {"previous 185, lag 80 at 0.96", 185.0, 0.14, 160.0, 200.0f},
        // Previous 240: gives way to lag 80 by n = 3.
        {"previous 240, lag 80 as clear", 240.0, 0.05, 240.0, 200.0f},
        {"previous 240, lag 80 at 0.96", 240.0, 0.14, 240.0, 16000.0f / 240.0f},
        // Previous 80: continuity keeps 80 while it is not weak ...
        {"previous 80, lag 80 at 0.92", 80.0, 0.21, 160.0, 200.0f},
        // ... and a weak choice (below 0.9) gives way to a clearly better peak at twice its lag.
        {"previous 80, lag 80 at 0.86", 80.0, 0.27, 160.0, 100.0f},
    };
    PitchDetector base;
    base.setup(16000.0, 60.0f, 1100.0f, 40.0f);
    const int n = base.windowSize();
    for (const Case& c : cases)
    {
        PitchDetector d = base;
        if (c.previousPeriod > 0.0)
        {
            const std::vector<float> primer = twoSines(n, c.previousPeriod, 0.0, 1.0);
            d.detect(primer.data());
            ASSERT_NEAR(d.previousLag(), c.previousPeriod, 0.5) << c.name;
        }
        const std::vector<float> x = twoSines(n, 80.0, c.b, c.periodB);
        const PitchEstimate e = d.detect(x.data());
        EXPECT_NEAR(e.f0, c.expectedHz, c.expectedHz * 0.01f) << c.name;
        EXPECT_GT(e.clarity, 0.5f) << c.name;
    }

    // Lag 80 is the first clear peak but weak (below 0.9), and the peaks at both 160 and 240 are
    // clearly better: three times the period is tried before twice, so 240 wins.
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(2.0 * kPi * i / 80.0)
                                                            + 0.18 * std::sin(2.0 * kPi * i / 160.0 + 0.5)
                                                            + 0.18 * std::sin(2.0 * kPi * i / 240.0 + 0.3));
    PitchDetector d = base;
    EXPECT_NEAR(d.detect(x.data()).f0, 16000.0f / 240.0f, 0.7f);
}

TEST(PitchDetector, DetectAllocatesNothing)
{
    PitchDetector d;
    d.setup(48000.0, 62.0f, 1100.0f, 40.0f);
    const std::vector<float> x = twoSines(d.windowSize(), 218.0, 0.3, 436.0);
    const std::vector<float> silence(static_cast<std::size_t>(d.windowSize()), 0.0f);
    test::AllocationScope scope;
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i)
    {
        sum += d.detect(x.data()).f0;
        sum += d.detect(silence.data()).f0;
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_GT(sum, 0.0f);
}

} // namespace
} // namespace torvalune
