/*
 * Tests an in-place forward FFT on separate real and imaginary arrays, whose size and tables come
 * from init. Known spectra and a direct double-precision sum check the values within a tolerance,
 * while a plain scalar version using the same tables checks the exact bits. As forward overwrites
 * its input, each reference is computed or copied from the data before the call.
 */
#include "settings/dsp/FftPlan.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace torvalune {
namespace {

constexpr double kTwoPi = 6.283185307179586;

TEST(FftPlan, TablesForSmallSizes)
{
    FftPlan plan;
    plan.init(0);
    EXPECT_EQ(plan.size, 1);
    EXPECT_TRUE(plan.cosTable.empty());
    EXPECT_TRUE(plan.sinTable.empty());
    // One point needs no butterfly, hence no twiddles, but the permutation still has its single
    // entry.
    EXPECT_EQ(plan.bitReversal, (std::vector<std::int32_t>{0}));

    plan.init(3);
    EXPECT_EQ(plan.size, 8);
    // Each index with its three bits mirrored: 1 = 001 becomes 100 = 4, and 3 = 011 becomes 110 =
    // 6.
    EXPECT_EQ(plan.bitReversal, (std::vector<std::int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    ASSERT_EQ(plan.cosTable.size(), 4u);
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_FLOAT_EQ(plan.cosTable[k], static_cast<float>(std::cos(k * kTwoPi / 8)));
        EXPECT_FLOAT_EQ(plan.sinTable[k], static_cast<float>(std::sin(k * kTwoPi / 8)));
    }

    // Only the low five bits of n count.
    plan.init(32 + 2);
    EXPECT_EQ(plan.size, 4);
}

TEST(FftPlan, SmallTransformsWithKnownResults)
{
    FftPlan plan;
    plan.init(0);
    float re1[] = {0.25f};
    float im1[] = {-3.0f};
    plan.forward(re1, im1);
    EXPECT_EQ(re1[0], 0.25f);
    EXPECT_EQ(im1[0], -3.0f);

    plan.init(1);
    float re2[] = {1.0f, 0.0f};
    float im2[] = {0.0f, 0.0f};
    plan.forward(re2, im2);
    EXPECT_EQ(re2[0], 1.0f);
    EXPECT_EQ(re2[1], 1.0f);
    EXPECT_EQ(im2[0], 0.0f);
    EXPECT_EQ(im2[1], 0.0f);

    for (int n : {2, 3, 6, 10})
    {
        plan.init(n);
        const int size = plan.size;
        std::vector<float> re(size, 0.0f), im(size, 0.0f);
        re[0] = 1.0f;
        plan.forward(re.data(), im.data());
        for (int k = 0; k < size; ++k)
        {
            EXPECT_NEAR(re[k], 1.0f, 1e-6f) << "impulse at 0, bin " << k;
            EXPECT_NEAR(im[k], 0.0f, 1e-6f) << "impulse at 0, bin " << k;
        }

        // An impulse at index 1 fixes the sign convention: X[k] = cos(2 pi k / N) - i sin(...).
        std::fill(re.begin(), re.end(), 0.0f);
        // Both arrays still hold the previous spectrum, so the imaginary part must be cleared as
        // well.
        std::fill(im.begin(), im.end(), 0.0f);
        re[1] = 1.0f;
        plan.forward(re.data(), im.data());
        for (int k = 0; k < size; ++k)
        {
            // For N = 4, bin 1 is a quarter turn: the real part is 0 and the imaginary part -1.
            EXPECT_NEAR(re[k], std::cos(kTwoPi * k / size), 1e-5) << "impulse at 1, N " << size << ", bin " << k;
            EXPECT_NEAR(im[k], -std::sin(kTwoPi * k / size), 1e-5) << "impulse at 1, N " << size << ", bin " << k;
        }
    }
}

TEST(FftPlan, MatchesADirectTransform)
{
    FftPlan plan;
    plan.init(6);
    const int size = plan.size;
    std::vector<float> re(size), im(size);
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly; dividing by 2^23 and subtracting
        // 1 gives values in [-1, 1). The fixed seed repeats the same input on every run.
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    };
    for (int i = 0; i < size; ++i)
    {
        re[i] = next();
        im[i] = next();
    }
    // Starts at zero and sums 64 x 64 terms in double, so the reference's own rounding is far
    // below the 1e-4 tolerance.
    std::vector<std::complex<double>> expected(size);
    for (int k = 0; k < size; ++k)
        for (int m = 0; m < size; ++m)
            expected[k] += std::complex<double>(re[m], im[m]) * std::polar(1.0, -kTwoPi * k * m / size);

    plan.forward(re.data(), im.data());
    for (int k = 0; k < size; ++k)
    {
        EXPECT_NEAR(re[k], expected[k].real(), 1e-4) << k;
        EXPECT_NEAR(im[k], expected[k].imag(), 1e-4) << k;
    }
}

TEST(FftPlan, RealCosineLandsInItsTwoBinsWithoutAllocating)
{
    FftPlan plan;
    plan.init(13);
    const int size = plan.size;
    ASSERT_EQ(size, 8192);
    // A whole number of periods fits the window, so the energy falls into bins 37 and 8192 - 37 =
    // 8155, each N / 2 = 4096 high, and the other bins hold only rounding error.
    const int bin = 37;
    std::vector<float> re(size), im(size, 0.0f);
    for (int i = 0; i < size; ++i)
        re[i] = static_cast<float>(std::cos(kTwoPi * bin * i / size));

    {
        test::AllocationScope scope;
        plan.forward(re.data(), im.data());
        EXPECT_EQ(scope.allocations(), 0u);
    }

    EXPECT_NEAR(re[bin], size / 2.0f, 0.05f);
    EXPECT_NEAR(re[size - bin], size / 2.0f, 0.05f);
    EXPECT_NEAR(im[bin], 0.0f, 0.05f);
    EXPECT_NEAR(im[size - bin], 0.0f, 0.05f);
    float leakage = 0.0f;
    for (int k = 0; k < size; ++k)
        if (k != bin && k != size - bin)
            leakage = std::max(leakage, std::hypot(re[k], im[k]));
    EXPECT_LT(leakage, 0.05f);

    // A plan copy is independent of the original.
    FftPlan copy = plan;
    // Shrinking the original to 4 points would show up in the copy if they shared tables.
    plan.init(2);
    EXPECT_EQ(copy.size, 8192);
    EXPECT_EQ(copy.bitReversal.size(), 8192u);
}

// The butterflies one at a time with the twiddles read from the plan's full tables: the stages
// that run four at a time must give these bits exactly (the studio relies on equal renders).
void scalarTransform(const FftPlan& plan, float* re, float* im)
{
    const std::int32_t n = plan.size;
    // Swapping only when i < j handles each pair once; without the test, the second visit would
    // undo the first. For N = 8 this swaps 1 with 4 and 3 with 6.
    for (std::int32_t i = 0; i < n; ++i)
        if (const std::int32_t j = plan.bitReversal[static_cast<std::size_t>(i)]; i < j)
        {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    for (std::int32_t half = 1; half < n; half <<= 1)
        for (std::int32_t s = 0; s < n; s += 2 * half)
            for (std::int32_t j = 0; j < half; ++j)
            {
                // The stride n / (2 * half) picks this stage's angles from the full table: with N
                // = 8, half = 2 and j = 1 the index is 2, a quarter turn.
                const float c = plan.cosTable[static_cast<std::size_t>(j * (n / (2 * half)))];
                const float sn = plan.sinTable[static_cast<std::size_t>(j * (n / (2 * half)))];
                float& r0 = re[s + j];
                float& i0 = im[s + j];
                float& r1 = re[s + j + half];
                float& i1 = im[s + j + half];
                // Multiplies the lower input by c - i sn. Both parts go into temporaries because
                // each needs the old r1 and i1, and the differences are stored before r0 and i0
                // change.
                const float tr = r1 * c + i1 * sn;
                const float ti = i1 * c - r1 * sn;
                r1 = r0 - tr;
                i1 = i0 - ti;
                r0 = r0 + tr;
                i0 = i0 + ti;
            }
}

TEST(FftPlan, SameBitsAsOneButterflyAtATime)
{
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / 8388608.0f;
    };
    // Covers sizes 1 to 8192, including those too small for a group of four. The generator state
    // carries over, so each size gets new data.
    for (int bits = 0; bits <= 13; ++bits)
    {
        FftPlan plan;
        plan.init(bits);
        std::vector<float> re(static_cast<std::size_t>(plan.size)), im(re.size());
        for (std::size_t i = 0; i < re.size(); ++i)
        {
            re[i] = next();
            im[i] = i % 3 == 0 ? 0.0f : next() * 1e-30f; // tiny values too
        }
        std::vector<float> wantRe = re, wantIm = im;
        scalarTransform(plan, wantRe.data(), wantIm.data());
        plan.forward(re.data(), im.data());
        // Comparing bytes is stricter than ==, which would accept -0 for +0.
        EXPECT_EQ(std::memcmp(re.data(), wantRe.data(), re.size() * sizeof(float)), 0) << "N " << plan.size;
        EXPECT_EQ(std::memcmp(im.data(), wantIm.data(), im.size() * sizeof(float)), 0) << "N " << plan.size;
    }
}

} // namespace
} // namespace torvalune
