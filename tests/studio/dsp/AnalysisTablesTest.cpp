/*
 * Checks the shared analysis tables against closed-form values, so a changed formula or index
 * shows up before the code that reads the tables. Each test fetches one table, asserts its size
 * where later indexing depends on it, then compares entries with numbers worked out by hand. The
 * tests are independent and can run in any order.
 */
#include "studio/dsp/AnalysisTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace torvalune::studio {
namespace {

TEST(AnalysisTables, HannWindowIsPeriodic)
{
    const std::vector<float>& h = hannTable();
    ASSERT_EQ(h.size(), 2048u);
    EXPECT_EQ(h[0], 0.0f);
    EXPECT_FLOAT_EQ(h[1024], 1.0f);
    EXPECT_FLOAT_EQ(h[512], 0.5f);
    for (int m = 1; m < 1024; ++m)
        ASSERT_NEAR(h[m], h[2048 - m], 1e-6f) << m;
}

TEST(AnalysisTables, MelBandsCoverTheSpectrumWithoutGaps)
{
    const MelBandTable& mel = melBandTable();
    EXPECT_EQ(mel.edges.front(), 0.0);
    EXPECT_NEAR(mel.edges.back(), 22050.0, 1e-6);
    // The linear part below 1000 Hz: 15 mel at 1000 Hz, 3/200 mel per Hz.
    const double melMax = 15.0 + 27.0 * std::log(22.05) / std::log(6.4);
    // The 130 edges are equally spaced in mel: 59.99 / 129 is about 0.465 mel, or 31.0 Hz in the
    // linear part.
    EXPECT_NEAR(mel.edges[1], 200.0 / 3.0 * melMax / 129.0, 1e-9);
    for (int b = 0; b < kMelBands; ++b)
    {
        ASSERT_LT(mel.edges[b], mel.edges[b + 1]);
        ASSERT_LE(mel.firstBin[b], mel.lastBin[b]) << "band " << b << " has no bin";
        // Weights outside firstBin..lastBin must be exactly zero, so a sum over that range alone
        // loses nothing.
        for (int l = 0; l < kGridBins; ++l)
        {
            const bool inside = l >= mel.firstBin[b] && l <= mel.lastBin[b];
            ASSERT_TRUE(inside || mel.weight(b, l) == 0.0f) << b << " " << l;
        }
        EXPECT_EQ(mel.bandWidth[b], std::max(mel.edges[b + 2] - mel.edges[b + 1], 1.0));
    }
}

TEST(AnalysisTables, SincKernelCrossesZeroAtWholeSamples)
{
    const std::vector<float>& k = sincKernelTable();
    // 32 zero crossings of 512 steps make 16384 entries, followed by the end point and one more,
    // both zero.
    ASSERT_EQ(k.size(), 16386u);
    EXPECT_EQ(k[0], 1.0f);
    for (int zero = 1; zero < 32; ++zero)
        EXPECT_NEAR(k[static_cast<std::size_t>(zero) * 512], 0.0f, 1e-7f) << zero;
    // sinc(0.5) = 2 / pi, times the Kaiser window near its centre.
    EXPECT_NEAR(k[256], 2.0 / 3.141592653589793 * 0.9990137, 1e-6);
    EXPECT_EQ(k[16384], 0.0f);
    EXPECT_EQ(k[16385], 0.0f);
}

TEST(AnalysisTables, InverseTransformUndoesTheForwardOne)
{
    const FftPlan& plan = gridFftPlan();
    ASSERT_EQ(plan.size, 2048);
    std::vector<float> re(2048), im(2048), original(2048);
    for (int m = 0; m < 2048; ++m)
        original[m] = re[m] = std::sin(0.05f * m) + 0.25f * std::cos(1.3f * m);
    plan.forward(re.data(), im.data());
    // The inverse has to include the 1/2048 scaling, or re would come back 2048 times too large.
    inverseFft(plan, re.data(), im.data());
    for (int m = 0; m < 2048; ++m)
    {
        ASSERT_NEAR(re[m], original[m], 2e-5f) << m;
        ASSERT_NEAR(im[m], 0.0f, 2e-5f) << m;
    }
}

} // namespace
} // namespace torvalune::studio
