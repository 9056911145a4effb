/*
 * Compares the encoder's numeric routines with slow, plainly written references on random data
 * from fixed seeds. The blocked matrix product must match its reference bit for bit on each path
 * the processor offers, since both add their terms in the same order. The general product, the
 * convolution and the attention are held to a small tolerance against sums in double precision.
 * Normalisation, activation and softmax use inputs whose results are known or follow from a
 * formula.
 */
#include "ai/kernels/EncoderKernels.h"

#include "ai/kernels/MatMulPaths.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace torvalune {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Repeatable for a given seed. About zeroShare of the values become zeros, half of them negative,
// so that code which skips zero factors meets both signs; the default of 0 replaces none.
std::vector<float> randomValues(std::size_t count, std::uint32_t seed, float zeroShare = 0.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_real_distribution<float> chance(0.0f, 1.0f);
    std::vector<float> out(count);
    for (float& v : out)
        v = chance(rng) < zeroShare ? (chance(rng) < 0.5f ? 0.0f : -0.0f) : value(rng);
    return out;
}

VoiceTensor tensor(std::vector<std::int32_t> shape, std::vector<float> data)
{
    return VoiceTensor{std::move(shape), std::move(data)};
}

// The product in the required order, written as plainly as possible.
std::vector<float> plainProduct(const std::vector<float>& a, const std::vector<float>& b, int m, int n, int k)
{
    std::vector<float> c(static_cast<std::size_t>(m) * n, 0.0f);
    for (int r = 0; r < m; ++r)
        for (int col = 0; col < n; ++col)
        {
            // The sum stays in float and runs through kk upwards. Double precision or another
            // order would round differently and break the bitwise comparison.
            float sum = 0.0f;
            for (int kk = 0; kk < k; ++kk)
            {
                const float av = a[static_cast<std::size_t>(r) * k + kk];
                // True for a NaN, which must spread into the sum, and false for both zeros.
                if (av != 0.0f)
                {
                    // Multiply and add are kept as two steps; a fused multiply-add rounds once and
                    // can differ in the last bit.
                    const float product = av * b[static_cast<std::size_t>(kk) * n + col];
                    sum += product;
                }
            }
            c[static_cast<std::size_t>(r) * n + col] = sum;
        }
    return c;
}

bool sameBits(float x, float y)
{
    return (std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

TEST(EncoderKernels, BlockedProductIsBitIdenticalOnEveryPath)
{
    // Sizes that are not multiples of the 8 x 256 blocks or the vector tiles; the zeros exercise
    // the skipped terms, the infinities what a skipped 0 x infinity would otherwise make.
    const struct
    {
        int m, n, k;
        float zeroShare;
    } sizes[] = {{19, 531, 45, 0.0f}, {19, 531, 45, 0.2f}, {1, 7, 3, 0.0f}, {9, 17, 300, 0.05f}, {16, 256, 1, 0.5f}};
    using kernels::MatMulPath;
    for (const auto& s : sizes)
    {
        std::vector<float> a = randomValues(static_cast<std::size_t>(s.m) * s.k, 1, s.zeroShare);
        std::vector<float> b = randomValues(static_cast<std::size_t>(s.k) * s.n, 2);
        b[0] = kInf;
        // For the 9 x 17 x 300 case this is element 2550, row 150 of column 0, the column that
        // also holds the positive infinity. Where both left factors have the same sign, infinity
        // minus infinity makes the expected value NaN, hence the NaN rule in sameBits.
        b[b.size() / 2] = -kInf;
        const std::vector<float> expected = plainProduct(a, b, s.m, s.n, s.k);
        for (MatMulPath path : {MatMulPath::Scalar, MatMulPath::Avx2, MatMulPath::Avx512})
        {
            // A path that this processor cannot run is passed over, so the paths covered depend on
            // the machine.
            if (!kernels::matMulPathAvailable(path))
                continue;
            // Starting from NaN exposes an element that a path leaves unwritten or adds to instead
            // of overwriting.
            std::vector<float> c(expected.size(), kNaN);
            kernels::matMulBlockedOn(path, a.data(), b.data(), c.data(), s.m, s.n, s.k);
            for (std::size_t i = 0; i < c.size(); ++i)
                ASSERT_TRUE(sameBits(c[i], expected[i]))
                    << "path " << static_cast<int>(path) << " size " << s.m << "x" << s.n << "x" << s.k << " at " << i
                    << ": " << c[i] << " vs " << expected[i];
        }
    }
}

TEST(EncoderKernels, ProductMatchesDoubleReference)
{
    const struct
    {
        int m, n, k;
        // When set, b is stored as n rows of k values, one row for each output column, instead of
        // k rows of n.
        bool transpose;
        float alpha, beta;
    } cases[] = {{13, 300, 37, false, 1.0f, 0.0f}, {13, 300, 37, true, 1.0f, 0.0f}, {33, 9, 70, true, 0.125f, 0.0f},
                 {10, 260, 5, false, 2.0f, -0.5f}, {257, 3, 12, true, 1.0f, 1.0f}};
    for (const auto& c : cases)
    {
        const std::vector<float> a = randomValues(static_cast<std::size_t>(c.m) * c.k, 3);
        const std::vector<float> b = randomValues(static_cast<std::size_t>(c.k) * c.n, 4);
        std::vector<float> out = randomValues(static_cast<std::size_t>(c.m) * c.n, 5);
        // matMul writes over out, yet the reference needs the old contents for the beta term.
        const std::vector<float> before = out;
        matMul(a.data(), b.data(), out.data(), c.m, c.n, c.k, c.transpose, c.alpha, c.beta);
        for (int r = 0; r < c.m; ++r)
            for (int col = 0; col < c.n; ++col)
            {
                // Checks alpha * (a * b) + beta * before for each element. With alpha 2 and beta
                // -0.5, a sum of 3 over an old value of 1 should give 5.5.
                double sum = 0.0;
                for (int kk = 0; kk < c.k; ++kk)
                    sum += static_cast<double>(a[static_cast<std::size_t>(r) * c.k + kk])
                           * (c.transpose ? b[static_cast<std::size_t>(col) * c.k + kk] : b[static_cast<std::size_t>(kk) * c.n + col]);
                const std::size_t i = static_cast<std::size_t>(r) * c.n + col;
                ASSERT_NEAR(out[i], c.alpha * sum + c.beta * before[i], 1e-4) << r << "," << col;
            }
    }
}

TEST(EncoderKernels, ProductEdgeCases)
{
    std::vector<float> c = {kNaN, 1.0f, -3.0f};
    // With K = 0 there are no factors to read, so null pointers are allowed and only the beta term
    // remains.
    matMul(nullptr, nullptr, c.data(), 1, 3, 0, false, 1.0f, 0.0f);
    EXPECT_EQ(c, (std::vector<float>{0.0f, 0.0f, 0.0f})); // K = 0, beta 0: NaNs do not survive
    c = {1.0f, 2.5f, -3.0f};
    matMul(nullptr, nullptr, c.data(), 1, 3, 0, false, 1.0f, 2.0f);
    EXPECT_EQ(c, (std::vector<float>{2.0f, 5.0f, -6.0f}));

    // A zero left factor skips its term: 0 x infinity adds nothing; a NaN is not zero.
    const std::vector<float> a = {0.0f, 1.0f, -0.0f, 2.0f, kNaN, 1.0f};
    const std::vector<float> b = {kInf, kNaN, 3.0f, 4.0f};
    std::vector<float> out(6, 7.0f);
    // Row 0 skips the infinity and NaN and gives 1 * 3 and 1 * 4; row 1 skips them through -0.0
    // and gives 2 * 3 and 2 * 4. Row 2 starts with a NaN, which has to reach the result. With beta
    // 0 the old sevens must not show.
    matMul(a.data(), b.data(), out.data(), 3, 2, 2, false, 1.0f, 0.0f);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 4.0f);
    EXPECT_EQ(out[2], 6.0f);
    EXPECT_EQ(out[3], 8.0f);
    EXPECT_TRUE(std::isnan(out[4]));
}

TEST(EncoderKernels, ProductKeepsItsScratchBetweenCalls)
{
    const std::vector<float> a = randomValues(40 * 64, 6);
    const std::vector<float> b = randomValues(64 * 300, 7);
    std::vector<float> c(40 * 300);
    // Made before the counting starts, so this call may allocate its scratch memory. The repeat
    // and the call with half the rows must then manage with what is there.
    matMul(a.data(), b.data(), c.data(), 40, 300, 64, true, 0.5f, 0.0f);
    test::AllocationScope scope;
    matMul(a.data(), b.data(), c.data(), 40, 300, 64, true, 0.5f, 0.0f);
    matMul(a.data(), b.data(), c.data(), 20, 300, 64, true, 2.0f, 1.0f);
    EXPECT_EQ(scope.allocations(), 0u);
}

TEST(EncoderKernels, ConvolutionFramesAndValues)
{
    const struct
    {
        int frames, groups, groupInputs, groupOutputs, taps, stride, padding;
    } cases[] = {
        {9, 2, 2, 3, 3, 2, 1},    // grouped, strided, padded
        {5000, 1, 1, 3, 3, 2, 0}, // 2499 output frames: two unfolding chunks
        {40, 4, 3, 2, 7, 1, 3},
    };
    std::int32_t outFrames = -1;
    for (const auto& c : cases)
    {
        const int channels = c.groups * c.groupInputs, outputs = c.groups * c.groupOutputs;
        const std::vector<float> input = randomValues(static_cast<std::size_t>(c.frames) * channels, 8);
        // Weights are ordered by output, then by input within the group, then by tap, which is the
        // order the reference indexes below.
        const VoiceTensor weight = tensor({outputs, c.groupInputs, c.taps},
                                          randomValues(static_cast<std::size_t>(outputs) * c.groupInputs * c.taps, 9));
        const VoiceTensor bias = tensor({outputs}, randomValues(static_cast<std::size_t>(outputs), 10));
        const std::vector<float> out =
            conv1d(input.data(), c.frames, channels, weight, &bias, c.stride, c.padding, c.groups, outFrames);
        // The first case gives (9 + 2 - 3) / 2 + 1 = 5 frames, the division rounding down.
        ASSERT_EQ(outFrames, (c.frames + 2 * c.padding - c.taps) / c.stride + 1);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(outFrames) * outputs);
        for (int t = 0; t < outFrames; ++t)
            for (int o = 0; o < outputs; ++o)
            {
                // An output sees only its own group's inputs. In the first case output 4 belongs
                // to group 4 / 3 = 1 and reads channels 2 and 3.
                const int group = o / c.groupOutputs;
                double sum = bias.data[o];
                for (int i = 0; i < c.groupInputs; ++i)
                    for (int j = 0; j < c.taps; ++j)
                    {
                        // Position of the tap in the unpadded input. In the first case frame 0
                        // starts at -1, which is padding and adds nothing, and frame 4 reaches 9,
                        // just past the end.
                        const int q = t * c.stride - c.padding + j;
                        if (q >= 0 && q < c.frames)
                            sum += static_cast<double>(weight.data[(o * c.groupInputs + i) * c.taps + j])
                                   * input[q * channels + group * c.groupInputs + i];
                    }
                ASSERT_NEAR(out[t * outputs + o], sum, 1e-5) << c.frames << ": " << t << "," << o;
            }
    }

    const struct
    {
        int frames, taps, padding, expected;
    } counts[] = {{5, 5, 0, 1}, {200, 128, 64, 201}, {1, 128, 64, 2}, {4, 5, 0, 0}};
    // These check only the number of frames, without a bias. An input shorter than the kernel, 4
    // frames against 5 taps, must give zero frames and an empty result.
    for (const auto& c : counts)
    {
        const std::vector<float> x = randomValues(static_cast<std::size_t>(c.frames), 11);
        const VoiceTensor w = tensor({1, 1, c.taps}, randomValues(static_cast<std::size_t>(c.taps), 12));
        const std::vector<float> y = conv1d(x.data(), c.frames, 1, w, nullptr, 1, c.padding, 1, outFrames);
        EXPECT_EQ(outFrames, c.expected);
        EXPECT_EQ(y.size(), static_cast<std::size_t>(c.expected));
    }
}

TEST(EncoderKernels, NormalisationActivationAndSoftmax)
{
    std::vector<float> row(16, 3.25f);
    const VoiceTensor gain = tensor({16}, randomValues(16, 13));
    const VoiceTensor bias = tensor({16}, randomValues(16, 14));
    // The mean of sixteen values of 3.25 is exact in float, so each deviation is zero and the gain
    // has nothing to scale. The epsilon keeps the zero variance from causing 0 / 0.
    layerNorm(row.data(), 1, 16, gain, bias, 1e-5f);
    EXPECT_EQ(row, bias.data); // a constant row gives the bias

    // The large values test the tails: positive ones must come through unchanged, and negative
    // ones must end at or just below zero without overflow or NaN. 0.5 and -1.5 are checked
    // against the formula with erf.
    std::vector<float> x = {0.0f, 20.0f, 1e30f, -20.0f, -1e30f, 0.5f, -1.5f};
    const std::vector<float> input = x;
    gelu(x.data(), x.size());
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_EQ(x[1], 20.0f);
    EXPECT_EQ(x[2], 1e30f);
    EXPECT_LE(x[3], 0.0f);
    EXPECT_GT(x[3], -1e-30f);
    EXPECT_LE(x[4], 0.0f);
    for (std::size_t i = 5; i < x.size(); ++i)
        EXPECT_NEAR(x[i], 0.5 * input[i] * (1.0 + std::erf(input[i] / std::sqrt(2.0))), 1e-6);

    std::vector<float> rows = {2.0f, 2.0f, 2.0f, 2.0f, 0.0f, 1000.0f, -3.0f, 1.0f};
    // Each row is handled alone. In the second, exp(1000) would overflow, so the scores must be
    // taken relative to the largest: 0 - 1000 then underflows to 0, and the 1000 itself gives 1.
    softmaxRows(rows.data(), 2, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rows[i], 0.25f);
    EXPECT_EQ(rows[5], 1.0f);
    EXPECT_EQ(rows[4], 0.0f);
    EXPECT_EQ(rows[6], 0.0f);
}

TEST(EncoderKernels, AttentionMatchesDoubleReference)
{
    const int frames = 300, channels = 8, heads = 2, size = 4; // two query blocks
    const std::vector<float> q = randomValues(frames * channels, 15);
    const std::vector<float> k = randomValues(frames * channels, 16);
    const std::vector<float> v = randomValues(frames * channels, 17);
    std::vector<float> out(frames * channels, kNaN);
    multiHeadAttention(q.data(), k.data(), v.data(), out.data(), frames, channels, heads);
    for (int h = 0; h < heads; ++h)
        for (int t = 0; t < frames; t += 37)
        {
            std::vector<double> weights(frames);
            double largest = -1e300, total = 0.0;
            for (int s = 0; s < frames; ++s)
            {
                double dot = 0.0;
                for (int j = 0; j < size; ++j)
                    dot += static_cast<double>(q[t * channels + h * size + j]) * k[s * channels + h * size + j];
                // The factor 0.5 is 1 / sqrt(4), the usual scaling by the size of one head.
                weights[s] = dot * 0.5;
                largest = std::max(largest, weights[s]);
            }
            // Replaces each score by its exponential and adds it to the total in one expression.
            // Subtracting the largest score keeps the exponentials at 1 or below and cancels out
            // in the division by the total.
            for (double& w : weights)
                total += w = std::exp(w - largest);
            for (int j = 0; j < size; ++j)
            {
                double sum = 0.0;
                for (int s = 0; s < frames; ++s)
                    sum += weights[s] / total * v[s * channels + h * size + j];
                EXPECT_NEAR(out[t * channels + h * size + j], sum, 1e-5) << h << "," << t << "," << j;
            }
        }
}

} // namespace
} // namespace torvalune
