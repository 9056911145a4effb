/*
 * Tests sample rate conversion of a whole signal and of a range of its output. The whole
 * conversion is checked for length and against a tone generated directly at the target rate. It
 * then serves as the reference for the range version, which must reproduce any stretch of it bit
 * for bit, so that output made in pieces joins without a seam.
 */
#include "studio/dsp/Resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace torvalune::studio {
namespace {

constexpr double kPi = 3.141592653589793;

// Two partials, the second at 3.1 times the first, so 440 Hz comes with 1364 Hz and the waveform
// does not repeat every period of hz.
std::vector<float> tone(double hz, double rate, std::size_t count)
{
    std::vector<float> x(count);
    for (std::size_t i = 0; i < count; ++i)
        x[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * hz * i / rate) + 0.2 * std::sin(2.0 * kPi * 3.1 * hz * i / rate));
    return x;
}

TEST(Resample, Lengths)
{
    struct Case
    {
        std::size_t samples;
        double from;
        double to;
        std::size_t expected;
    };
    const Case cases[] = {
        {48000, 48000.0, 48000.0, 48000},
        {48000, 48000.0, 48000.0000001, 48000}, // within 1e-6: a copy
        {48000, 48000.0, 44100.0, 44100},
        {44100, 44100.0, 48000.0, 48001},       // ceil of 48000.00000000001
        {1, 16000.0, 48000.0, 3},
        {44100, 44100.0, 16000.0, 16000},
        {0, 44100.0, 48000.0, 0},
        {100, 0.0, 48000.0, 0},                 // no usable rate
        {100, 44100.0, -1.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resampleAudio(std::vector<float>(c.samples, 0.25f), c.from, c.to).size(), c.expected)
            << c.samples << " samples " << c.from << " -> " << c.to;

    const std::vector<float> x = tone(440.0, 48000.0, 500);
    EXPECT_EQ(resampleAudio(x, 48000.0, 48000.0), x);
}

TEST(Resample, KeepsATone)
{
    const std::vector<float> x = tone(440.0, 48000.0, 48000);
    const std::vector<float> y = resampleAudio(x, 48000.0, 44100.0);
    // Generated at the new rate from time zero, so a delay or a gain error in the conversion fails
    // as well as a wrong pitch.
    const std::vector<float> expected = tone(440.0, 44100.0, y.size());
    // Away from the edges, where the kernel reaches past the signal.
    for (std::size_t i = 100; i + 100 < y.size(); ++i)
        ASSERT_NEAR(y[i], expected[i], 2e-3f) << i;
}

TEST(Resample, RangeIsBitIdenticalToTheWholeConversion)
{
    const double pairs[][2] = {{48000.0, 44100.0}, {44100.0, 48000.0}, {44100.0, 16000.0},
                               {48000.0, 16000.0}, {16000.0, 48000.0}, {96000.0, 44100.0}};
    const std::vector<float> x = tone(300.0, 48000.0, 20011);
    for (const auto& pair : pairs)
    {
        const std::vector<float> whole = resampleAudio(x, pair[0], pair[1]);
        const std::int64_t n = static_cast<std::int64_t>(whole.size());
        // Starts at the beginning, one sample in, a third in and 37 samples before the end; the
        // last gets a count of 37 instead of 5000.
        for (std::int64_t first : {std::int64_t{0}, std::int64_t{1}, n / 3, n - 37})
        {
            const std::int64_t count = std::min<std::int64_t>(5000, n - first);
            const std::vector<float> part = resampleRange(x.data(), static_cast<std::int64_t>(x.size()), pair[0], pair[1], first, count);
            ASSERT_EQ(part.size(), static_cast<std::size_t>(count));
            // memcmp rather than a tolerance: even a last-bit difference, or -0 against +0, counts
            // as a failure.
            EXPECT_EQ(std::memcmp(part.data(), whole.data() + first, sizeof(float) * static_cast<std::size_t>(count)), 0)
                << pair[0] << " -> " << pair[1] << " from " << first;
        }
    }
}

TEST(Resample, RangeAtEqualRatesCopiesAndPads)
{
    const std::vector<float> x = {1.0f, 2.0f, 3.0f};
    // Positions outside the input read as zero on both sides: starting at 1, four samples give 2,
    // 3, 0, 0, and starting at -1, two give 0, 1.
    EXPECT_EQ(resampleRange(x.data(), 3, 16000.0, 16000.0, 1, 4), (std::vector<float>{2.0f, 3.0f, 0.0f, 0.0f}));
    EXPECT_EQ(resampleRange(x.data(), 3, 16000.0, 16000.0, -1, 2), (std::vector<float>{0.0f, 1.0f}));
    EXPECT_TRUE(resampleRange(x.data(), 3, 16000.0, 48000.0, 0, 0).empty());
}

} // namespace
} // namespace torvalune::studio
