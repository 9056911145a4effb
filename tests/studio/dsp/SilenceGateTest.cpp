/*
 * Tests the gate that cuts silence around a recording, both as a one-call trim and fed piece by
 * piece. The gate slides a 10 ms window over the signal and remembers the first and last positions
 * where it was loud; the kept audio runs from `lead` samples before the first to `tail` samples
 * after the last. When streaming, init comes first, then scan and appendKept alternate on the
 * growing signal.
 */
#include "studio/dsp/SilenceGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace torvalune::studio {
namespace {

constexpr double kRate = 48000.0;

TEST(SilenceGate, InitAt48k)
{
    SilenceGate gate;
    gate.init(kRate);
    EXPECT_EQ(gate.window, 480);
    // The limit is on the sum of squares over the window: 480 * 1e-5, a mean square of 1e-5 or -50
    // dB.
    EXPECT_DOUBLE_EQ(gate.threshold, 0.0048);
    EXPECT_EQ(gate.lead, 24000);
    EXPECT_EQ(gate.tail, 48000);
    EXPECT_EQ(gate.position, 0);
    // -1 means that no loud window has been found yet.
    EXPECT_EQ(gate.first, -1);
    EXPECT_EQ(gate.last, -1);
}

TEST(SilenceGate, TrimKeepsHalfASecondBeforeAndOneAfter)
{
    struct Case
    {
        const char* name;
        std::int64_t length;
        std::int64_t loudFrom; // loud samples [loudFrom, loudTo)
        std::int64_t loudTo;
        std::int64_t first;
        std::int64_t last;
    };
    const Case cases[] = {
        // A single loud sample stays in the window for 10 ms.
        {"single sample", 200000, 100000, 100001, 100000, 100479},
        {"loud from the start", 100000, 0, 30000, 0, 30478},
        // The drain lets `last` reach n + window - 2.
        {"loud to the end", 100000, 60000, 100000, 60000, 100478},
    };
    for (const Case& c : cases)
    {
        std::vector<float> x(static_cast<std::size_t>(c.length), 0.0f);
        for (std::int64_t i = c.loudFrom; i < c.loudTo; ++i)
            x[static_cast<std::size_t>(i)] = 0.5f;
        // A junk value, to show that trimSilence sets start itself.
        std::int64_t start = 12345;
        const std::vector<float> kept = trimSilence(x.data(), c.length, kRate, start);
        // start may be negative: sound from sample 0 gives -24000, and the samples before the
        // signal are filled with zeros, as are those past its end.
        EXPECT_EQ(start, c.first - 24000) << c.name;
        ASSERT_EQ(static_cast<std::int64_t>(kept.size()), c.last + 48000 + 1 - start) << c.name;
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(kept.size()); ++k)
        {
            const std::int64_t i = start + k;
            const float expected = i >= 0 && i < c.length ? x[static_cast<std::size_t>(i)] : 0.0f;
            ASSERT_EQ(kept[static_cast<std::size_t>(k)], expected) << c.name << " at " << k;
        }
    }
}

TEST(SilenceGate, QuietBufferIsKeptWhole)
{
    // -60 dB noise stays below the threshold.
    std::vector<float> x(30000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = (i % 2 ? 1e-3f : -1e-3f);
    std::int64_t start = -1;
    // The window sum is 480 * 1e-6 = 0.00048, a tenth of the threshold. With nothing loud the trim
    // returns everything and start 0.
    EXPECT_EQ(trimSilence(x.data(), static_cast<std::int64_t>(x.size()), kRate, start), x);
    EXPECT_EQ(start, 0);
    EXPECT_TRUE(trimSilence(nullptr, 0, kRate, start).empty());
    EXPECT_EQ(start, 0);

    // The streamed gate differs here: without a loud window it appends nothing.
    SilenceGate gate;
    gate.init(kRate);
    gate.scan(x.data(), static_cast<std::int64_t>(x.size()));
    std::vector<float> out;
    gate.appendKept(out, x.data(), static_cast<std::int64_t>(x.size()));
    EXPECT_TRUE(out.empty());
}

TEST(SilenceGate, StreamedKeptAudioIsAPrefixOfTheTrim)
{
    // Bursts near the threshold (the exact-sum path) and well above it, with quiet between.
    const std::int64_t n = 300000;
    std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
    std::uint32_t noise = 12345;
    for (std::int64_t i = 0; i < n; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        const float r = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        const bool nearThreshold = i >= 40000 && i < 41000;
        const bool loud = (i >= 90000 && i < 120000) || i >= 299500;
        // The 0.011 burst has a mean square of 0.011² / 12, which over 480 samples sums to about
        // 0.00484, right at the limit of 0.0048.
        x[static_cast<std::size_t>(i)] = r * (loud ? 0.6f : nearThreshold ? 0.011f : 0.0005f);
    }
    std::int64_t start = 0;
    // The last burst reaches the end, so the trim adds a zero tail past n that the streamed output
    // does not have to contain; hence a prefix and not equality.
    const std::vector<float> trimmed = trimSilence(x.data(), n, kRate, start);

    for (std::int64_t piece : {std::int64_t{1}, std::int64_t{480}, std::int64_t{4096}, std::int64_t{77777}})
    {
        SilenceGate gate;
        gate.init(kRate);
        std::vector<float> out;
        for (std::int64_t have = 0; have < n;)
        {
            have = std::min(n, have + piece);
            // The pointer stays at the start of the signal and `have` is the total so far, not the
            // size of the new piece.
            gate.scan(x.data(), have);
            const std::size_t before = out.size();
            gate.appendKept(out, x.data(), have);
            // out only grows, so checking what each call appended checks all of it.
            ASSERT_LE(out.size(), trimmed.size()) << piece;
            ASSERT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                                   trimmed.begin() + static_cast<std::ptrdiff_t>(before)))
                << "piece " << piece << " at " << have;
        }
        EXPECT_GT(out.size(), 0u);
        EXPECT_EQ(gate.first - gate.lead, start) << piece;
    }
}

} // namespace
} // namespace torvalune::studio
