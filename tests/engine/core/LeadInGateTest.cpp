#include "engine/core/LeadInGate.h"

#include "EngineHarness.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <cmath>

namespace torvalune {
namespace {

using Access = EngineTestAccess;

TEST(LeadInGate, OpensAfterMostOfItsSwingAndShutsWithHysteresis)
{
    // One 128-sample step at 48 kHz; a full swing takes 150 ms = 56.25 steps.
    const float swing = 128.0f / (48000.0f * 0.15f);
    float gate = 0.0f;
    bool open = false;
    int steps = 0;
    while (!open && steps < 1000)
    {
        stepLeadInGate(gate, open, true, swing);
        ++steps;
    }
    EXPECT_EQ(steps, 40) << "0.7 x 150 ms of quiet steps, and one more";
    for (int i = 0; i < 100; ++i)
        stepLeadInGate(gate, open, true, swing);
    EXPECT_EQ(gate, 1.0f);

    // The live lead returns: the gate stays open until it falls below 0.3.
    steps = 0;
    while (open && steps < 1000)
    {
        stepLeadInGate(gate, open, false, swing);
        ++steps;
        if (open)
        {
            EXPECT_GE(gate, 0.3f - 1e-6f);
        }
    }
    EXPECT_EQ(steps, 40);
    // Between the thresholds it keeps its state in both directions.
    for (int i = 0; i < 10; ++i)
        stepLeadInGate(gate, open, true, swing);
    EXPECT_GT(gate, 0.3f);
    EXPECT_LT(gate, 0.7f);
    EXPECT_FALSE(open);
    for (int i = 0; i < 200; ++i)
        stepLeadInGate(gate, open, false, swing);
    EXPECT_EQ(gate, 0.0f);
}

TEST(LeadInGate, MovesOnlyWhereTheTakeSingsClearly)
{
    struct Case
    {
        float clarity;
        float takeLevel;
        float liveLevel;
        LeadInGateMove move;
    };
    // The take's voiced level is 0.05: frames below 0.005 do not count.
    for (const Case& c : {Case{0.39f, 0.1f, 0.0f, LeadInGateMove::None}, Case{0.9f, 0.0049f, 0.0f, LeadInGateMove::None},
                          Case{0.9f, 0.1f, 0.0029f, LeadInGateMove::Quiet}, Case{0.9f, 0.1f, 0.0031f, LeadInGateMove::Live},
                          Case{0.4f, 0.0051f, 0.0f, LeadInGateMove::Quiet}})
    {
        AnalysisFrame take;
        take.clarity = c.clarity;
        take.rms = c.takeLevel;
        PitchRecord live;
        live.level = c.liveLevel;
        EXPECT_EQ(leadInGateMove(take, live, 0.05f), c.move) << c.clarity << " " << c.takeLevel << " " << c.liveLevel;
    }
}

// The whole road: the learned-take scheduler lays the take's frames into the frame ring, the step
// compares them with the live input, and the gate opens while the singer is silent where the take
// sings and shuts once the live lead returns.
TEST(LeadInGate, OpensThroughTheLearnedTakeWhileTheLiveInputIsQuiet)
{
    test::EngineHarness harness;
    harness.settings.source = 1;
    harness.settings.voiceSource = 1;
    harness.engine->setPerformance(test::sungTake(4.0));
    std::vector<float> silence(static_cast<std::size_t>(0.5 * 48000), 0.0f);
    harness.run(silence, 512);
    ASSERT_TRUE(harness.engine->performance()->bandLevelsPresent);
    EXPECT_TRUE(Access::leadInGateOpen(*harness.engine)) << "gate " << Access::leadInGate(*harness.engine);
    EXPECT_EQ(Access::leadInGate(*harness.engine), 1.0f);

    std::vector<float> lead(static_cast<std::size_t>(0.5 * 48000));
    for (std::size_t i = 0; i < lead.size(); ++i)
        lead[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(i) / 48000.0));
    harness.run(lead, 512);
    EXPECT_FALSE(Access::leadInGateOpen(*harness.engine));
    EXPECT_EQ(Access::leadInGate(*harness.engine), 0.0f);
}

TEST(LeadInGate, EngineMarksTheLeadAndKeepsTheGateShutWithoutATake)
{
    test::EngineHarness harness;
    harness.settings.source = 1; // CAPTURED, but no performance with pitched frames
    std::vector<float> lead(48000);
    for (std::size_t i = 0; i < lead.size(); ++i)
        lead[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(i) / 48000.0));
    harness.run(lead, 512);

    const LeadInput& input = Access::leadInput(*harness.engine);
    EXPECT_EQ(input.written, 48000 - 48000 % 128) << "the whole steps so far";
    ASSERT_GE(input.lastRecord, 0) << "the analyser's frames reach the lead input";
    EXPECT_NEAR(input.pitchAt(static_cast<double>(input.lastRecord * input.hop)).pitchHz, 220.0f, 3.0f);
    std::int64_t voiced = 0;
    for (std::int64_t m = 0; m < input.marksWritten; ++m)
        voiced += input.marks[static_cast<std::size_t>(m)].voiced ? 1 : 0;
    EXPECT_GT(voiced, 150);
    EXPECT_FALSE(Access::leadInGateOpen(*harness.engine));
    EXPECT_EQ(Access::leadInGate(*harness.engine), 0.0f);

    harness.engine->resetEngine();
    EXPECT_EQ(Access::leadInput(*harness.engine).written, 0);
    EXPECT_EQ(Access::leadInput(*harness.engine).marksWritten, 0);
    EXPECT_EQ(Access::frameRing(*harness.engine).lastIndex, -1);
}

} // namespace
} // namespace torvalune
