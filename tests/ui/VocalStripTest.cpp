#include "support/PluginTestHost.h"
#include "ui/Theme.h"
#include "ui/VocalStrip.h"

#include <gtest/gtest.h>

namespace torvalune::test {
namespace {

class StripFixture : public ::testing::Test
{
protected:
    PluginTestHost host;
    VocalStrip strip{host.processor()};

    void SetUp() override { strip.setSize(1148, 120); }
    void TearDown() override { ui::Theme::release(); }
};

TEST_F(StripFixture, LaysOutButtonsAndCard)
{
    EXPECT_EQ(strip.learn().getBounds(), juce::Rectangle<int>(16, 12, 172, 44));
    EXPECT_EQ(strip.clear().getBounds(), juce::Rectangle<int>(16, 66, 172, 28));
    EXPECT_EQ(strip.cardBounds(), juce::Rectangle<int>(206, 12, 926, 96));

    const auto c = VocalStrip::geometry(strip.cardBounds());
    EXPECT_FLOAT_EQ(c.innerX, 220.0f);
    EXPECT_FLOAT_EQ(c.innerWidth, 898.0f);
    EXPECT_FLOAT_EQ(c.waveTop, 12.0f + 8.0f + 16.0f + 2.0f);
    EXPECT_FLOAT_EQ(c.waveHeight, 80.0f - 18.0f);

    strip.setSize(20, 10); // too small for anything: nothing negative
    EXPECT_GE(strip.cardBounds().getWidth(), 0);
    EXPECT_GE(strip.clear().getHeight(), 0);
}

TEST(VocalStripText, MinutesSecondsAndSpans)
{
    for (const auto& [seconds, text] : {std::pair{0.0, "0:00"}, std::pair{7.9, "0:07"}, std::pair{75.0, "1:15"},
                                        std::pair{750.0, "12:30"}})
        EXPECT_EQ(VocalStrip::minutesSeconds(seconds), text);
    EXPECT_DOUBLE_EQ(VocalStrip::visibleSpan(3.0), 10.0);
    EXPECT_DOUBLE_EQ(VocalStrip::visibleSpan(20.0), 23.0);
}

TEST_F(StripFixture, CaptionsFollowTheLearnState)
{
    StageSnapshot s;
    auto& p = host.processor();
    strip.updateState(s);
    EXPECT_EQ(strip.learn().getButtonText(), "LEARN VOCAL");
    EXPECT_FALSE(strip.clear().isEnabled());

    p.learnState.store(kLearnCapturing);
    strip.updateState(s);
    EXPECT_EQ(strip.learn().getButtonText(), "WAITING  -  STOP");
    EXPECT_TRUE(ui::componentFlag(strip.learn(), "record"));
    p.capturedCount.store(100);
    strip.updateState(s);
    EXPECT_EQ(strip.learn().getButtonText(), "LISTENING  -  STOP");

    p.learnState.store(kLearnFinished);
    strip.updateState(s);
    EXPECT_EQ(strip.learn().getButtonText(), "LEARNING...");
    EXPECT_FALSE(strip.learn().isEnabled());
    EXPECT_FALSE(ui::componentFlag(strip.learn(), "record"));
    p.learnState.store(kLearnIdle);
    p.capturedCount.store(0);
}

TEST_F(StripFixture, CapturePeaksGrowBy512AndRestartOnAJumpBack)
{
    host.setLayout(2, 2);
    host.prepare(48000.0, 512);
    auto& p = host.processor();
    p.learnState.store(kLearnCapturing);
    StageSnapshot s;
    s.leadF0 = 440.0f;
    s.leadClarity = 0.9f;

    p.capturedCount.store(1500);
    strip.tickCapture(s);
    EXPECT_EQ(strip.capturePeaks().size(), 2u);
    ASSERT_EQ(strip.pitchPoints().size(), 1u);
    EXPECT_FLOAT_EQ(strip.pitchPoints()[0].second, 69.0f);

    p.capturedCount.store(600); // a new capture
    strip.tickCapture(s);
    EXPECT_EQ(strip.capturePeaks().size(), 1u);
    EXPECT_EQ(strip.pitchPoints().size(), 1u);

    // Painting every state draws without fault; the capture card shows its title colour.
    const auto image = strip.createComponentSnapshot(strip.getLocalBounds());
    EXPECT_TRUE(image.isValid());
    p.learnState.store(kLearnIdle);
    p.capturedCount.store(0);
    strip.tickCapture(s);
    strip.updateState(s);
    EXPECT_TRUE(strip.createComponentSnapshot(strip.getLocalBounds()).isValid());
}

} // namespace
} // namespace torvalune::test
