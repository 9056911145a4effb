/*
 * Checks what happens when a captured performance is installed in a processor, and the peak bins
 * computed from its audio. The peakBins tests call the function directly with samples whose result
 * can be worked out by hand or by a plain scan. The others build a performance from audio, typed
 * lyrics or an earlier analysis, hand it to setPerformance and read back hashes, the generation
 * counter and the summary. The last one covers the singer offsets, which are set by slot index and
 * read as a copy.
 */
#include "plugin/TorvaluneProcessor.h"

#include "support/PluginTestHost.h"
#include "support/SungLine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace torvalune {
namespace {

using test::PluginTestHost;

using test::sungLine;

TEST(InstallPerformance, PeakBinsTakeTheLargestMagnitudeOfTheirSamples)
{
    std::vector<float> samples(100);
    // Values run -1, 2, -3, 4 and so on, so half of the peaks come out right only if the sign is
    // dropped.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i % 2 == 0 ? -1.0f : 1.0f) * static_cast<float>(i + 1);
    const auto peaks = peakBins(samples);
    ASSERT_EQ(peaks.size(), 1200u);
    // With fewer samples than bins, sample i lands in bin i * 1200 / 100 = 12 * i and the bins
    // between stay 0. Bin 24 holds sample 2, which is -3, so its peak is 3.
    for (std::size_t b = 0; b < peaks.size(); ++b)
        EXPECT_EQ(peaks[b], b % 12 == 0 ? static_cast<float>(b / 12 + 1) : 0.0f) << b;

    // More samples than bins: the last bin takes the tail.
    const auto many = peakBins(std::vector<float>(2401, 0.5f));
    EXPECT_EQ(many.front(), 0.5f);
    EXPECT_EQ(many.back(), 0.5f);
    // Empty input still gives the full 1200 bins, all zero, not an empty vector.
    EXPECT_EQ(peakBins({}), std::vector<float>(1200, 0.0f));
}

// Bins long enough for the wide path and its tail: the loudest magnitude wins wherever it sits,
// and NaN samples are passed over.
TEST(InstallPerformance, PeakBinsMatchAPlainScanOverLongBins)
{
    // 44405 samples do not divide evenly by 1200, so bins hold 37 or 38 samples and their edges
    // drift from multiples of 37.
    std::vector<float> samples(1200 * 37 + 5);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * std::sin(0.37f * static_cast<float>(i)) * (i % 3 == 0 ? -1.0f : 1.0f);
    samples[100] = std::nanf("");
    samples[37 * 5 + 36] = -3.0f; // last sample of bin 5
    samples[37 * 9] = std::nanf("");
    const auto n = samples.size();
    std::vector<float> expected(1200, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
    {
        // Multiplying before the integer division keeps the bin exact: sample 221 gives 265200 /
        // 44405 = 5.
        auto& peak = expected[i * 1200 / n];
        // The argument order matters: std::max returns its first argument when the comparison is
        // false, as it is with NaN, so the running peak survives.
        peak = std::max(peak, std::abs(samples[i]));
    }
    const auto peaks = peakBins(samples);
    ASSERT_EQ(peaks.size(), expected.size());
    for (std::size_t b = 0; b < peaks.size(); ++b)
        EXPECT_EQ(peaks[b], expected[b]) << b;
    EXPECT_EQ(peaks[5], 3.0f);
}

TEST(InstallPerformance, SameInstallGivesSameHashesAndCountsTwice)
{
    PluginTestHost host;
    auto& processor = host.processor();
    const auto samples = sungLine(48000.0);
    const auto request = processor.makeArrangementRequest();
    const auto made = performanceFromAudio(samples.data(), static_cast<int>(samples.size()), 48000.0, request);
    ASSERT_NE(made, nullptr);

    const auto before = processor.getPerformanceGeneration();
    // Installs a copy, since setPerformance takes the pointer over and made is needed again for
    // the second install and for its analysis below.
    processor.setPerformance(std::make_unique<CapturedPerformance>(*made), &samples);
    const auto arrangement = processor.getArrangementHash();
    const auto timeline = processor.getTimelineHash();
    processor.setPerformance(std::make_unique<CapturedPerformance>(*made), &samples);
    // The generation counts installs, not changes: it rises even though the hashes stay the same.
    EXPECT_EQ(processor.getPerformanceGeneration(), before + 2);
    EXPECT_EQ(processor.getArrangementHash(), arrangement);
    EXPECT_EQ(processor.getTimelineHash(), timeline);
    EXPECT_EQ(timeline, "cbf29ce484222325"); // no kept analysis yet
    EXPECT_FALSE(arrangement.isEmpty());
    EXPECT_EQ(processor.leadLength.load(), static_cast<std::int64_t>(samples.size()));

    const auto summary = processor.copySummary();
    EXPECT_TRUE(summary.keyText.endsWith(" MAJOR") || summary.keyText.endsWith(" MINOR")) << summary.keyText;
    EXPECT_EQ(summary.peaks.size(), 1200u);
    EXPECT_NE(processor.studioKey(), 0u);

    // Another seed arranges other takes.
    auto reseeded = request;
    reseeded.seed ^= 0x12345;
    // The style changes along with the seed. The modulo keeps it below 14, and a step of 3 cannot
    // land on the same style: 12 becomes 15 % 14 = 1.
    reseeded.style = static_cast<std::uint8_t>((request.style + 3) % 14);
    processor.setPerformance(performanceFromAnalysis(made->analysis, reseeded, false), nullptr);
    EXPECT_NE(processor.getArrangementHash(), arrangement);
}

TEST(InstallPerformance, KeyTextStaysEmptyWithoutSungNotes)
{
    PluginTestHost host;
    auto& processor = host.processor();
    const auto request = processor.makeArrangementRequest();
    processor.setPerformance(performanceFromTypedLyrics("la la la", 48000.0, request));
    EXPECT_TRUE(processor.copySummary().keyText.isEmpty());
    EXPECT_TRUE(processor.copySummary().typed);

    const std::vector<float> silence(48000, 0.0f);
    // Silence goes through the audio path, unlike the typed lyrics above: there is no key to name,
    // yet the scale text is still filled in.
    processor.setPerformance(performanceFromAudio(silence.data(), 48000, 48000.0, request), &silence);
    EXPECT_TRUE(processor.copySummary().keyText.isEmpty());
    EXPECT_FALSE(processor.copySummary().keyScaleText.isEmpty());
}

TEST(InstallPerformance, SingerOffsetsOutsideTheSlotsChangeNothing)
{
    PluginTestHost host;
    auto& processor = host.processor();
    processor.setSingerOffset(5, 0.5f, -0.25f);
    processor.setSingerOffset(96, 1.0f, 1.0f);
    processor.setSingerOffset(-1, 1.0f, 1.0f);
    auto offsets = processor.copySingerOffsets();
    EXPECT_EQ(offsets[5], std::make_pair(0.5f, -0.25f));
    // Clears slot 5 in the local copy alone, so the loop can demand zero everywhere and catch a
    // write from index 96 or -1 that landed in another slot. The processor keeps its own offset
    // until the reset below.
    offsets[5] = {0.0f, 0.0f};
    for (const auto& offset : offsets)
        EXPECT_EQ(offset, std::make_pair(0.0f, 0.0f));
    processor.resetSingerOffsets();
    EXPECT_EQ(processor.copySingerOffsets()[5], std::make_pair(0.0f, 0.0f));
}

} // namespace
} // namespace torvalune
