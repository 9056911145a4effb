#include "settings/dsp/LpcAnalyser.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace torvalune {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A pulse train (period 100 samples) through one two-pole resonator per formant (80 Hz
// bandwidth), after the filters have settled.
std::vector<float> resonances(double rate, int n, const std::vector<double>& formants)
{
    const int settle = 2000;
    std::vector<double> x(static_cast<std::size_t>(n + settle), 0.0);
    for (std::size_t i = 0; i < x.size(); i += 100)
        x[i] = 1.0;
    for (double f : formants)
    {
        const double r = std::exp(-kPi * 80.0 / rate);
        const double a1 = 2.0 * r * std::cos(2.0 * kPi * f / rate);
        const double a2 = -r * r;
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x)
        {
            const double y = v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    std::vector<float> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(0.01 * x[static_cast<std::size_t>(i + settle)]);
    return out;
}

TEST(LpcAnalyser, SetupDerivesWindowAndOrder)
{
    struct Case
    {
        double rate;
        float windowMs;
        int window, order;
    };
    const Case cases[] = {
        {8000.0, 25.0f, 200, 10},   {11025.0, 25.0f, 276, 13}, {16000.0, 25.0f, 400, 18},
        {44100.0, 25.0f, 1103, 18}, {48000.0, 25.0f, 1200, 18}, {4000.0, 25.0f, 100, 10},
        {12000.0, 10.0f, 120, 14},
    };
    for (const Case& c : cases)
    {
        LpcAnalyser a;
        a.setup(c.rate, c.windowMs);
        EXPECT_EQ(a.windowSize(), c.window) << c.rate;
        EXPECT_EQ(a.order(), c.order) << c.rate;
    }
    LpcAnalyser fresh;
    EXPECT_EQ(fresh.windowSize(), 400);
    EXPECT_EQ(fresh.order(), 16);

    // Analysing before setup has no buffers to work in: an empty result, not a crash.
    const std::vector<float> x = resonances(16000.0, fresh.windowSize(), {700, 1200, 2500});
    EXPECT_EQ(fresh.analyse(x.data()).valid, 0);
    EXPECT_EQ(fresh.analyse(x.data()).F1, 0.0f);
}

TEST(LpcAnalyser, FormantRulesOnSyntheticResonances)
{
    struct Case
    {
        const char* name;
        double rate;
        std::vector<double> formants;
        float f1, f2, f3; // expected; 0 = exactly zero
        int valid, f3Measured;
        bool f3Exact;
    };
    const Case cases[] = {
        {"three formants", 16000.0, {730, 1090, 2440}, 730, 1090, 2440, 1, 1, false},
        {"close front vowel", 16000.0, {300, 2300, 3000}, 300, 2300, 3000, 1, 1, false},
        // A third peak above 4300 Hz is not taken: F3 = max(F2 + 700, 2500).
        {"third peak too high", 16000.0, {700, 1100, 4600}, 700, 1100, 2500, 1, 0, true},
        // A peak below 220 Hz is never F1.
        {"low peak skipped", 16000.0, {180, 700, 1200, 2500}, 700, 1200, 2500, 1, 1, false},
        {"peak at 200 Hz skipped", 16000.0, {200, 700, 1200, 2500}, 700, 1200, 2500, 1, 1, false},
        // F2 lies at least 180 Hz above F1, F3 at least 250 Hz above F2: the peaks near 790 and
        // 1450 Hz are passed over.
        {"second peak too close", 16000.0, {600, 750, 1600, 2600}, 600, 1600, 2600, 1, 1, false},
        {"third peak too close", 16000.0, {500, 1300, 1450, 2600}, 500, 1300, 2600, 1, 1, false},
        // No third peak: F3 = F2 + 700 when that is above 2500 Hz.
        {"third peak missing", 16000.0, {500, 2000, 4700}, 500, 2000, 2700, 1, 0, false},
        // The first peak lies above 1150 Hz: nothing is reported.
        {"first peak too high", 16000.0, {1500}, 0, 0, 0, 0, 0, true},
        {"first peaks too high", 16000.0, {1500, 2500}, 0, 0, 0, 0, 0, true},
        // F2 above 3200 Hz: F1 is kept, the result is not valid.
        {"second peak too high", 16000.0, {500, 3500}, 500, 0, 0, 0, 0, true},
    };
    for (const Case& c : cases)
    {
        LpcAnalyser a;
        a.setup(c.rate, 25.0f);
        const std::vector<float> x = resonances(c.rate, a.windowSize(), c.formants);
        const FormantEstimate e = a.analyse(x.data());
        auto expectFormant = [&](float actual, float expected, const char* which) {
            if (expected == 0.0f)
                EXPECT_EQ(actual, 0.0f) << c.name << " " << which;
            else
                EXPECT_NEAR(actual, expected, 60.0f) << c.name << " " << which;
        };
        expectFormant(e.F1, c.f1, "F1");
        expectFormant(e.F2, c.f2, "F2");
        if (c.f3Exact)
            EXPECT_EQ(e.F3, c.f3) << c.name;
        else
            expectFormant(e.F3, c.f3, "F3");
        EXPECT_EQ(e.valid, c.valid) << c.name;
        EXPECT_EQ(e.f3Measured, c.f3Measured) << c.name;
        if (e.valid == 1 && e.f3Measured == 0)
        {
            EXPECT_EQ(e.F3, std::max(e.F2 + 700.0f, 2500.0f)) << c.name;
        }
    }
}

TEST(LpcAnalyser, EmptyResultForFramesWithoutUsableEnergy)
{
    LpcAnalyser a;
    a.setup(16000.0, 25.0f);
    const std::size_t n = static_cast<std::size_t>(a.windowSize());
    std::vector<float> nan = resonances(16000.0, a.windowSize(), {700, 1200, 2500});
    nan[200] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> frames[] = {
        std::vector<float>(n, 0.0f),
        // A constant is removed by the pre-emphasis except for 3 % of it.
        std::vector<float>(n, 1e-5f),
        nan,
    };
    for (const std::vector<float>& frame : frames)
    {
        const FormantEstimate e = a.analyse(frame.data());
        EXPECT_EQ(e.F1, 0.0f);
        EXPECT_EQ(e.F2, 0.0f);
        EXPECT_EQ(e.F3, 0.0f);
        EXPECT_EQ(e.valid, 0);
        EXPECT_EQ(e.f3Measured, 0);
    }

    // A zero-length window analyses nothing (and reads no sample).
    LpcAnalyser empty;
    empty.setup(16000.0, 0.0f);
    EXPECT_EQ(empty.windowSize(), 0);
    EXPECT_EQ(empty.analyse(nullptr).valid, 0);
}

TEST(LpcAnalyser, AnalyseAllocatesNothing)
{
    LpcAnalyser a;
    a.setup(48000.0, 25.0f);
    const std::vector<float> x = resonances(48000.0, a.windowSize(), {640, 1190, 2390});
    test::AllocationScope scope;
    int valid = 0;
    for (int i = 0; i < 4; ++i)
        valid += a.analyse(x.data()).valid;
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(valid, 4);
}

} // namespace
} // namespace torvalune
