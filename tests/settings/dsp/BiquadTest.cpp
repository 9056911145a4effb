/*
 * Measures designed low-pass and high-pass filters by evaluating their transfer function at single
 * frequencies, then checks frequency limits and what happens to the delay state.
 */
#include "settings/dsp/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace torvalune {
namespace {

float gainAt(const Biquad& b, float hz, float rate)
{
    // This is the unit delay, z^-1, on the unit circle: at 0 Hz it is 1, so the gain becomes |(b0
    // + b1 + b2) / (1 + a1 + a2)|.
    const std::complex<float> z = std::polar(1.0f, -2.0f * std::numbers::pi_v<float> * hz / rate);
    return std::abs((b.b0 + b.b1 * z + b.b2 * z * z) / (1.0f + b.a1 * z + b.a2 * z * z));
}

TEST(Biquad, DesignsPassAndStopTheirBands)
{
    Biquad low;
    designLowPass(low, 1000.0f, 0.707f, 48000.0f);
    EXPECT_NEAR(gainAt(low, 0.0f, 48000.0f), 1.0f, 1e-4f);
    EXPECT_NEAR(gainAt(low, 1000.0f, 48000.0f), 0.707f, 0.01f);
    EXPECT_LT(gainAt(low, 10000.0f, 48000.0f), 0.02f);

    Biquad high;
    designHighPass(high, 1000.0f, 0.707f, 48000.0f);
    EXPECT_LT(gainAt(high, 0.0f, 48000.0f), 1e-4f);
    EXPECT_NEAR(gainAt(high, 1000.0f, 48000.0f), 0.707f, 0.01f);
    EXPECT_NEAR(gainAt(high, 20000.0f, 48000.0f), 1.0f, 0.01f);
}

TEST(Biquad, FrequencyIsClampedAndStateKept)
{
    Biquad a, b;
    designLowPass(a, 1.0f, 0.707f, 48000.0f);
    designLowPass(b, 5.0f, 0.707f, 48000.0f);
    // Equal coefficients mean 1 Hz was raised to the 5 Hz design; below, 40000 Hz exceeds Nyquist
    // (24000) and must match 23520 Hz.
    EXPECT_EQ(a.b0, b.b0);
    EXPECT_EQ(a.a1, b.a1);
    designHighPass(a, 40000.0f, 0.707f, 48000.0f);
    designHighPass(b, 0.49f * 48000.0f, 0.707f, 48000.0f);
    EXPECT_EQ(a.b1, b.b1);
    EXPECT_EQ(a.a2, b.a2);

    Biquad s;
    s.z1 = 0.25f;
    // Far above the denormal range of a float, yet small enough that flushState must zero it.
    s.z2 = 1e-25f;
    designLowPass(s, 500.0f, 0.707f, 48000.0f);
    EXPECT_EQ(s.z1, 0.25f);
    s.flushState();
    EXPECT_EQ(s.z1, 0.25f);
    EXPECT_EQ(s.z2, 0.0f);
}

} // namespace
} // namespace torvalune
