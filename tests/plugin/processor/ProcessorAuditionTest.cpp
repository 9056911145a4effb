/*
 * Checks the audition, in which the standalone program plays the learned lead through the engine
 * as if a host transport were running. The helpers build a standalone host and teach it a sung
 * line by a real capture and learn job. The tests then start the audition, process blocks of
 * silent input and follow auditionPosition, listeningPosition and hostStopped, which the callback
 * updates. The learn step has to finish before startAudition, which refuses to start without a
 * learned lead. Sound is measured on the lead's output pair; since the input is silent, energy
 * there has to come from the stored lead.
 */
#include "plugin/TorvaluneProcessor.h"

#include "settings/dsp/WavFile.h"

#include "support/EngineTestAccess.h"
#include "support/PluginTestHost.h"
#include "support/SungLine.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace torvalune {
namespace {

using test::HostTransport;
using test::PluginTestHost;

constexpr double kRate = 48000.0;
constexpr int kBlock = 480;

// The standalone program's processor (its play head never counts as a transport), prepared.
std::unique_ptr<PluginTestHost> standaloneHost()
{
    // Read when the processor is constructed, so it is set just before and reset just after;
    // processors built later are then not affected.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    auto host = std::make_unique<PluginTestHost>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    // No studio render: its status would replace the learn status these tests wait for.
    host->processor().setJobHandler(JobKind::studioRender, [](JobKind) {});
    host->setLayout(2, 2, 0, 6);
    host->prepare(kRate, kBlock);
    return host;
}

// Learns a captured line (one second of silence, then the sung line) as the standalone does, so
// the learned lead starts where the trim put it, not at 0.
void learnCapturedLine(PluginTestHost& host)
{
    // Built once and shared by all tests. Being static, it can also be used by the input function
    // below without a capture.
    static const auto line = test::sungLine(kRate);
    auto& processor = host.processor();
    processor.startLearning();
    ASSERT_EQ(processor.learnState.load(), kLearnCapturing);
    // The index counts from the host's first block, so the helper expects a host that has
    // processed nothing yet. Index 48000 gives the line's first sample; before it and past the
    // line's end the input is silent.
    const auto input = [](std::int64_t i) {
        const auto k = i - static_cast<std::int64_t>(kRate);
        return k >= 0 && k < static_cast<std::int64_t>(line.size()) ? line[static_cast<std::size_t>(k)] : 0.0f;
    };
    // 500 blocks of 480 samples, which is 5 s including the leading second of silence.
    for (int b = 0; b < static_cast<int>(kRate) * 5 / kBlock; ++b)
        host.process(kBlock, HostTransport{}, {}, input);
    processor.stopLearning();
    ASSERT_TRUE(test::waitFor(
        [&] { return processor.getStatus().startsWith("Learned: captured vocal.") && !processor.learnBusy.load(); },
        std::chrono::seconds(60)))
        << processor.getStatus();
    ASSERT_TRUE(processor.hasLearnedVocal());
}

// Sum of squares over both channels, not a mean, so it grows with the number of blocks added up.
// The pair is located through its output bus because the buffer holds the channels of all buses
// one after another.
double leadPairEnergy(const juce::AudioBuffer<float>& buffer, TorvaluneProcessor& processor)
{
    const int first = processor.getChannelIndexInProcessBlockBuffer(false, 6, 0);
    double sum = 0.0;
    for (int c = first; c < first + 2; ++c)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            sum += static_cast<double>(buffer.getSample(c, k)) * buffer.getSample(c, k);
    return sum;
}

TEST(Audition, PlaysTheLearnedLeadFromWhereItWasLearnedAndLoops)
{
    auto host = standaloneHost();
    learnCapturedLine(*host);
    auto& processor = host->processor();
    const auto lead = processor.copyLearnedVocal();
    const auto start = processor.getLearnedStart();
    const auto length = static_cast<std::int64_t>(lead.size());
    // With a start of 0, a position counted from the lead's start could not be told from one
    // counted from 0.
    ASSERT_GT(start, 0);

    ASSERT_TRUE(processor.startAudition());
    EXPECT_TRUE(processor.auditioning.load());
    EXPECT_EQ(processor.auditionPosition.load(), start);

    // The engine follows a valid, playing transport through the learned take: its position in
    // the take is the audition's distance from the lead's start (less one engine step).
    double energy = 0.0;
    // Samples auditioned so far, across loops; the remainder by the lead's length is the place
    // inside the lead.
    std::int64_t played = 0;
    int followed = 0;
    // Ten blocks more than the lead's length, so the run passes the loop point and goes on after
    // it.
    while (played < length + 10 * kBlock)
    {
        const auto& buffer = host->process(kBlock, HostTransport{}); // silent input
        EXPECT_FALSE(processor.hostStopped.load());
        // The listening position is where the processed block began, while auditionPosition,
        // checked below, has already moved on to the next block.
        EXPECT_EQ(processor.listeningPosition.load(), start + played % length) << played;
        // True if the block crosses the lead's end. With a length of 1200, the block from 960 to
        // 1440 has quotients 0 and 1, so it wraps, and the next position is start + 240.
        const bool wrapped = (played + kBlock) / length != played / length;
        played += kBlock;
        EXPECT_EQ(processor.auditionPosition.load(), start + played % length) << played;
        energy += leadPairEnergy(buffer, processor);
        // Read on the thread that runs the callback.
        const auto& engine = processor.getEngine();
        EXPECT_TRUE(EngineTestAccess::takePlaying(engine)) << played;
        // The tolerance of 0.01 s is one block of 480 samples. The wrapping block is left out,
        // because the take position jumps back within it.
        if (!wrapped
            && std::abs(EngineTestAccess::takePosSeconds(engine) - static_cast<double>(played % length) / kRate) < 0.01)
            ++followed;
    }
    EXPECT_TRUE(processor.auditioning.load());
    // Each block has to be followed except the one that wraps.
    EXPECT_GE(followed, static_cast<int>(played / kBlock) - 1);
    EXPECT_GT(energy, 1.0); // the lead reaches the engine, not the silent input

    processor.stopAudition();
    EXPECT_FALSE(processor.auditioning.load());
    EXPECT_EQ(processor.auditionPosition.load(), 0);
    double after = 0.0;
    // Half a second of blocks, in which the engine may still fade out; their total energy must
    // stay below a thousandth of what the audition produced.
    for (int b = 0; b < 50; ++b)
        after += leadPairEnergy(host->process(kBlock, HostTransport{}), processor);
    EXPECT_TRUE(processor.hostStopped.load());
    EXPECT_EQ(processor.auditionPosition.load(), 0);
    EXPECT_LT(after, energy * 1e-3);
}

// The second host is refused only while the capture state is set and accepted once it is idle
// again. This shows that its lead was usable and the capture alone was the reason.
TEST(Audition, NeedsALearnedLeadAndNoCaptureRunning)
{
    auto fresh = standaloneHost();
    EXPECT_FALSE(fresh->processor().startAudition());
    EXPECT_FALSE(fresh->processor().auditioning.load());

    auto host = standaloneHost();
    learnCapturedLine(*host);
    auto& processor = host->processor();
    processor.learnState.store(kLearnCapturing);
    EXPECT_FALSE(processor.startAudition());
    processor.learnState.store(kLearnIdle);
    EXPECT_TRUE(processor.startAudition());
}

// LEARN, CLEAR, a new learned lead and the lead's end without looping stop the audition and put
// its position back to 0; a re-arrangement keeps it playing.
TEST(Audition, StopsForLearnClearAndANewLeadButNotForARearrangement)
{
    struct Case
    {
        const char* name;
        std::function<void(PluginTestHost&)> action;
        bool keepsPlaying;
    };
    // Also waits until no job is pending, so later checks do not race with the worker. Callers
    // empty the status first, or a message left from an earlier job could satisfy the prefix at
    // once.
    const auto waitForStatus = [](TorvaluneProcessor& processor, const char* prefix) {
        return test::waitFor([&] { return processor.getStatus().startsWith(prefix) && !processor.jobsArePending(); },
                             std::chrono::seconds(60));
    };
    const std::vector<Case> cases = {
        {"LEARN", [](PluginTestHost& h) { h.processor().startLearning(); }, false},
        {"CLEAR", [](PluginTestHost& h) { h.processor().clearLearnedVocal(); }, false},
        {"a new lead from a file",
         [&](PluginTestHost& h) {
             const auto file = h.home().pathFor("take.wav");
             ASSERT_TRUE(writeWavMono(file, test::sungLine(kRate), kRate));
             h.processor().setStatus({});
             ASSERT_TRUE(h.processor().loadVocalFile(file));
             ASSERT_TRUE(waitForStatus(h.processor(), "Learned: take.wav."));
         },
         false},
        {"a restored state",
         [](PluginTestHost& h) {
             // Saves and restores within the same processor: the lead has the same content, yet it
             // counts as a new one and stops the audition.
             juce::MemoryBlock state;
             h.processor().getStateInformation(state);
             h.processor().setStateInformation(state.getData(), static_cast<int>(state.getSize()));
         },
         false},
        {"the lead's end without looping",
         [](PluginTestHost& h) {
             // Puts the position 100 samples before the lead's end. The next block of 480 runs
             // past it, and with looping off that ends the audition.
             h.processor().auditionLoop.store(false);
             h.processor().auditionPosition.store(h.processor().auditionStart.load()
                                                  + static_cast<std::int64_t>(h.processor().copyLearnedVocal().size())
                                                  - 100);
             h.process(kBlock, HostTransport{});
         },
         false},
        {"a re-arrangement",
         [&](PluginTestHost& h) {
             h.processor().setStatus({});
             h.processor().postJob(JobKind::updateArrangement);
             ASSERT_TRUE(waitForStatus(h.processor(), "Arrangement updated"));
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto host = standaloneHost();
        learnCapturedLine(*host);
        auto& processor = host->processor();
        ASSERT_TRUE(processor.startAudition());
        // Moves the position on by 1440 samples, so the audition is well under way when the action
        // comes.
        for (int b = 0; b < 3; ++b)
            host->process(kBlock, HostTransport{});
        c.action(*host);
        const auto before = processor.auditionPosition.load();
        // One more callback, as it is the callback that takes over a changed lead and updates
        // hostStopped. If the audition goes on, this block moves the position by exactly 480 from
        // where the action left it.
        host->process(kBlock, HostTransport{});
        EXPECT_EQ(processor.auditioning.load(), c.keepsPlaying);
        // A running audition counts as a playing transport; once it ends, the standalone has none
        // and reports stopped.
        EXPECT_EQ(processor.hostStopped.load(), !c.keepsPlaying);
        if (c.keepsPlaying)
        {
            EXPECT_EQ(processor.auditionPosition.load(), before + kBlock);
        }
        else
        {
            EXPECT_EQ(processor.auditionPosition.load(), 0);
        }
    }
}

// A restored state hands its lead to the callback, so the audition plays it.
TEST(Audition, PlaysALeadRestoredFromASavedState)
{
    juce::MemoryBlock state;
    auto learnedHost = standaloneHost(); // keeps the saved lead's folder
    learnCapturedLine(*learnedHost);
    learnedHost->processor().getStateInformation(state);

    auto host = standaloneHost();
    auto& processor = host->processor();
    // This host has never captured anything, so the lead can only come from the restored state.
    processor.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    ASSERT_TRUE(processor.hasLearnedVocal());
    ASSERT_TRUE(processor.startAudition());
    double energy = 0.0;
    // 400 blocks are 4 s of silent input.
    for (int b = 0; b < 400; ++b)
        energy += leadPairEnergy(host->process(kBlock, HostTransport{}), processor);
    EXPECT_TRUE(processor.auditioning.load());
    EXPECT_GT(energy, 1.0);
}

} // namespace
} // namespace torvalune
