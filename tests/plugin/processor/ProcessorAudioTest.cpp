/*
 * Drives the processor's audio callback with a scripted host transport and checks what it records,
 * what it publishes to other threads and what it hands to the engine. A test builds a
 * PluginTestHost, prepares it, and in many cases stores a learn or align state straight into the
 * processor, so the callback starts from that state without the calls or worker jobs that normally
 * lead to it. It then processes blocks and reads the published values or copies the recorded audio
 * back. Transport time and input audio are independent: the transport is set for each process
 * call, while the input function is asked for samples by a running index.
 */
#include "support/PluginTestHost.h"

#include "support/AllocationCounter.h"
#include "support/EngineTestAccess.h"
#include "support/LockCounter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace torvalune {
namespace {

using test::HostTransport;
using test::PluginTestHost;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

// The quarter position is derived from the sample time at 24000 samples per quarter, which is 120
// bpm at 48 kHz: time 48000 gives ppq 2.0. A test that needs another relation overwrites ppq
// afterwards.
HostTransport playingAt(std::int64_t time)
{
    HostTransport t;
    t.playing = true;
    t.timeSamples = time;
    t.ppq = static_cast<double>(time) / (kRate * 0.5);
    return t;
}

// Keeps the time and ppq of the playing transport, so a stop can follow a played block without
// also looking like a position jump.
HostTransport stoppedAt(std::int64_t time)
{
    auto t = playingAt(time);
    t.playing = false;
    return t;
}

// The argument is the index of the input sample counted over all process calls of one host, not
// the transport time. A recorded sample can therefore be traced back to the block it came from.
float sine(std::int64_t n) { return 0.3f * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(n) / kRate); }

// The offsets wrap at the block size, so events 512 to 599 share sample positions 0 to 87 with
// earlier ones. The cap thus applies to the number of events, not to distinct positions, and the
// 88 events over it must leave the audio buffer's length unchanged.
TEST(AudioCallback, HandsAtMost512EventsToTheEngine)
{
    PluginTestHost host;
    host.prepare(kRate, kBlock);
    juce::MidiBuffer midi;
    for (int i = 0; i < 600; ++i)
        midi.addEvent(juce::MidiMessage::noteOn(1, 40 + i % 40, static_cast<juce::uint8>(100)), i % kBlock);
    host.process(kBlock, stoppedAt(0), midi);
    EXPECT_EQ(host.processor().lastBlockEventCount(), 512u);
    EXPECT_EQ(host.lastBuffer().getNumSamples(), kBlock);
}

// Capture rules: the host's transport decides what is recorded and when the capture ends.
TEST(AudioCallback, CaptureFollowsTheHostTransport)
{
    struct Step
    {
        // Longer than the prepared block in some steps: 20000 and 24001 samples.
        int samples;
        HostTransport transport;
        // Where this is kLearnEnded, kLearnFinished is accepted too, because the worker can move
        // the state on before the test reads it.
        std::int32_t stateAfter;
        // The running total after the step, not the samples added by it.
        std::int32_t countAfter;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        // Transport time of the first captured sample, which is not the time of the first block if
        // that block was stopped.
        std::int64_t captureStart;
        std::int64_t firstInput; // input sample index of the first captured sample
    };
    // The first two cases bracket half a second, 24000 samples: a stop after 20000 leaves the
    // capture open, a stop after 24001 ends it. The jump cases bracket the tolerance for a
    // discontinuity: after a block of 512 at 1000 the next time is 1512, so 1514 still continues
    // while 1515 ends the capture. The block that reveals the end is not recorded, so the count
    // stays where it was.
    const std::vector<Case> cases = {
        {"stopped after 20000 samples continues",
         {{20000, playingAt(96000), kLearnCapturing, 20000}, {kBlock, stoppedAt(116000), kLearnCapturing, 20000}},
         96000, 0},
        {"stopped after 24001 samples ends",
         {{24001, playingAt(0), kLearnCapturing, 24001}, {kBlock, stoppedAt(24001), kLearnEnded, 24001}},
         0, 0},
        {"a jump of 3 samples ends",
         {{kBlock, playingAt(1000), kLearnCapturing, kBlock}, {kBlock, playingAt(1000 + kBlock + 3), kLearnEnded, kBlock}},
         1000, 0},
        {"a jump of 2 samples continues",
         {{kBlock, playingAt(1000), kLearnCapturing, kBlock},
          {kBlock, playingAt(1000 + kBlock + 2), kLearnCapturing, 2 * kBlock}},
         1000, 0},
        {"stopped before anything was captured records nothing",
         {{kBlock, stoppedAt(5000), kLearnCapturing, 0}, {kBlock, playingAt(7000), kLearnCapturing, kBlock}},
         7000, kBlock},
    };
    for (const auto& c : cases)
    {
        // A new host for each case restarts the input index at 0, which firstInput relies on.
        PluginTestHost host;
        host.prepare(kRate, kBlock);
        auto& processor = host.processor();
        // The worker answers an ended capture by posting the learn job, which would consume the
        // capture under the test; it may already have marked the capture finished.
        processor.setJobHandler(JobKind::learnCaptured, [](JobKind) {});
        // Arms the capture directly. From here on only the transport given to the callback decides
        // when recording starts and ends.
        processor.learnState.store(kLearnCapturing);
        for (const auto& step : c.steps)
        {
            host.process(step.samples, step.transport, {}, sine);
            // Read once, so that both comparisons and the failure message see the same value even
            // if the worker changes the state meanwhile.
            const auto state = processor.learnState.load();
            if (step.stateAfter == kLearnEnded)
                EXPECT_TRUE(state == kLearnEnded || state == kLearnFinished) << c.name << ": " << state;
            else
                EXPECT_EQ(state, step.stateAfter) << c.name;
            EXPECT_EQ(processor.capturedCount.load(), step.countAfter) << c.name;
        }
        EXPECT_EQ(processor.captureStart.load(), c.captureStart) << c.name;
        const auto captured = processor.copyCapture();
        // Fatal on a mismatch, since the check below indexes into the copy.
        ASSERT_EQ(captured.size(), static_cast<std::size_t>(processor.capturedCount.load())) << c.name;
        if (!captured.empty())
        {
            // Index 1 is used because the sine is 0 at index 0, where an unwritten buffer would
            // match as well. In the last case the expected value is sine(513), which shows that
            // the stopped block of 512 was skipped and not stored.
            EXPECT_NEAR(captured[1], sine(c.firstInput + 1), 1e-6f) << c.name; // the mono mix of the input
        }
    }
}

// The lead is the mean of the main input's pair, except where one channel is digital silence for
// the whole block: a host that feeds a mono track into the first pin only (Ardour) leaves the
// other silent, and the lead keeps its own level.
TEST(AudioCallback, TheLeadOfAOneSidedPairIsItsSoundingChannel)
{
    struct Case
    {
        const char* name;
        float left, right; // gains of the sine on each channel
        // A plain mean would give 0.5 for the one-sided cases. The expected 1.0 shows that the
        // silent channel is left out, while gains of 1.0 and 0.5, both sounding, give 0.75.
        float lead;        // gain of the sine in the captured lead
    };
    const Case cases[] = {
        {"both channels", 1.0f, 1.0f, 1.0f},
        {"left only", 1.0f, 0.0f, 1.0f},
        {"right only", 0.0f, 1.0f, 1.0f},
        {"unequal channels are averaged", 1.0f, 0.5f, 0.75f},
    };
    for (const auto& c : cases)
    {
        // The host's input function takes only a sample index and cannot give the two channels
        // different gains, so this test fills a buffer and calls processBlock itself.
        PluginTestHost host;
        host.prepare(kRate, kBlock);
        auto& processor = host.processor();
        processor.setJobHandler(JobKind::learnCaptured, [](JobKind) {});
        test::ScriptedPlayHead playHead;
        playHead.transport = playingAt(0);
        processor.setPlayHead(&playHead);
        processor.learnState.store(kLearnCapturing);
        // Processing is in place, so the buffer needs room for whichever is larger, all input
        // channels or all output channels.
        juce::AudioBuffer<float> buffer(std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()),
                                        kBlock);
        // Channels beyond the first pair must not hold leftover values, because only the pair is
        // filled below.
        buffer.clear();
        for (int k = 0; k < kBlock; ++k)
            buffer.setSample(0, k, c.left * sine(k)), buffer.setSample(1, k, c.right * sine(k));
        juce::MidiBuffer midi;
        processor.processBlock(buffer, midi);
        const auto captured = processor.copyCapture();
        ASSERT_EQ(captured.size(), static_cast<std::size_t>(kBlock)) << c.name;
        // Index 0 is left out, as the sine is 0 there for any gain.
        for (const int k : {1, 50, 300})
            EXPECT_NEAR(captured[static_cast<std::size_t>(k)], c.lead * sine(k), 1e-6f) << c.name << " at " << k;
    }
}

// Starts 100 samples short of a full buffer instead of feeding three minutes of audio. The seeded
// count, start 0 and transport time size - 100 agree with each other, so the block counts as
// contiguous and only the capacity can end the capture. Of its 512 samples, 100 fit, and the count
// must stop exactly at the capacity of 180 s, 8640000 samples.
TEST(AudioCallback, CaptureEndsWhenTheBufferIsFull)
{
    PluginTestHost host;
    host.prepare(kRate, kBlock);
    auto& processor = host.processor();
    const auto size = static_cast<std::int32_t>(processor.captureCapacity());
    ASSERT_EQ(size, static_cast<std::int32_t>(180 * kRate));
    processor.learnState.store(kLearnCapturing);
    processor.capturedCount.store(size - 100);
    processor.captureStart.store(0);
    host.process(kBlock, playingAt(size - 100), {}, sine);
    EXPECT_EQ(processor.learnState.load(), kLearnEnded);
    EXPECT_EQ(processor.capturedCount.load(), size);
}

// Covers two ways of having no transport: a plugin whose play head is removed, and the standalone
// wrapper, whose play head is ignored. In both, the stopped time 777 must have no effect: two
// blocks give 1024 samples and a start of 0, where a plugin with a stopped transport would record
// nothing.
TEST(AudioCallback, WithoutTransportACaptureRecordsFromItsFirstSample)
{
    for (const bool standalone : {false, true})
    {
        // JUCE applies this type to the next processor constructed on this thread, so it has to be
        // set before the host is built.
        if (standalone)
            juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        PluginTestHost host;
        // Reset at once, or processors built later on this thread could be created as standalone
        // too.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        host.prepare(kRate, kBlock);
        auto& processor = host.processor();
        if (!standalone)
            host.removePlayHead();
        processor.learnState.store(kLearnCapturing);
        // The standalone player reports a stopped time; it counts as no transport.
        host.process(kBlock, stoppedAt(777), {}, sine);
        host.process(kBlock, stoppedAt(777), {}, sine);
        EXPECT_EQ(processor.learnState.load(), kLearnCapturing) << standalone;
        EXPECT_EQ(processor.capturedCount.load(), 2 * kBlock) << standalone;
        EXPECT_EQ(processor.captureStart.load(), 0) << standalone;
        EXPECT_TRUE(processor.hostStopped.load());
        EXPECT_EQ(processor.listeningPosition.load(), 0);
    }
}

// While the position lies inside the loop, the loop's start is found by going back from the
// current sample by the distance in quarters. With the host at quarter 6 and a loop from 4 to 8
// that is 2 * 24000 = 48000 samples back, so 252000. The start belongs to the loop and the end
// does not; outside the loop the host's own position is published.
TEST(AudioCallback, ListeningPositionIsTheLoopStartWhileLooping)
{
    struct Case
    {
        bool looping;
        double loopStart, loopEnd;
        std::int64_t expected;
    };
    // At 120 bpm a quarter note is 24000 samples; the host is at quarter 6, sample 300000.
    const Case cases[] = {
        {true, 4.0, 8.0, 300000 - 48000},
        {true, 6.0, 8.0, 300000},
        {true, 7.0, 9.0, 300000},  // outside the loop
        {true, 2.0, 6.0, 300000},  // the loop's end is outside
        {false, 4.0, 8.0, 300000},
    };
    PluginTestHost host;
    host.prepare(kRate, kBlock);
    for (const auto& c : cases)
    {
        auto t = playingAt(300000);
        // playingAt would give quarter 12.5 for this sample. Setting 6 separates the two, so the
        // result must come from the difference in quarters and not from an assumption that the
        // song's tempo never changed.
        t.ppq = 6.0;
        t.looping = c.looping;
        t.loopPpq = std::make_pair(c.loopStart, c.loopEnd);
        host.process(kBlock, t);
        EXPECT_EQ(host.processor().listeningPosition.load(), c.expected) << c.loopStart << ".." << c.loopEnd;
        EXPECT_FALSE(host.processor().hostStopped.load());
    }
}

// Tempo and time are published as a set. When the second block reports 1 bpm, which is rejected,
// the time must stay at 48000 along with the 90 bpm, since a new time beside an old tempo would
// describe a beat grid the host never reported.
TEST(AudioCallback, PublishesTheHostTempoOnlyWhenItIsUsable)
{
    PluginTestHost host;
    host.prepare(kRate, kBlock);
    auto& processor = host.processor();
    auto t = playingAt(48000);
    t.bpm = 90.0;
    t.ppq = 1.5;
    t.barStartPpq = 0.0;
    t.numerator = 0; // raised to 1
    host.process(kBlock, t);
    EXPECT_EQ(processor.hostBpm.load(), 90.0);
    EXPECT_EQ(processor.hostTime.load(), 48000);
    EXPECT_EQ(processor.hostNumerator.load(), 1);
    EXPECT_EQ(EngineTestAccess::beatGrid(processor.getEngine()).bpm, 90.0);

    t.bpm = 1.0;
    t.timeSamples = 96000;
    host.process(kBlock, t);
    EXPECT_EQ(processor.hostBpm.load(), 90.0);
    EXPECT_EQ(processor.hostTime.load(), 48000);
}

// Muting is observed in the settings passed to the engine: the choir level becomes -60 dB in place
// of the user's 3 dB. A capture mutes only while it is recording; with kLearnEnded the choir is
// audible again.
TEST(AudioCallback, MutesTheChoirWhileBypassedCapturingOrAligning)
{
    struct Case
    {
        bool bypass;
        std::int32_t learn;
        std::int32_t align;
        bool muted;
    };
    const Case cases[] = {
        {false, kLearnIdle, kAlignNone, false},
        {true, kLearnIdle, kAlignNone, true},
        {false, kLearnCapturing, kAlignNone, true},
        {false, kLearnEnded, kAlignNone, false},
        {false, kLearnIdle, kAlignWaiting, true},
    };
    for (const auto& c : cases)
    {
        PluginTestHost host;
        host.prepare(kRate, kBlock);
        auto& processor = host.processor();
        processor.setParameter("choirlevel", 3.0f);
        processor.setParameter("bypass", c.bypass ? 1.0f : 0.0f);
        processor.learnState.store(c.learn);
        processor.alignState.store(c.align);
        host.process(kBlock, playingAt(0));
        EXPECT_EQ(EngineTestAccess::incomingSettings(processor.getEngine()).choirLevelDb, c.muted ? -60.0f : 3.0f)
            << c.bypass << " " << c.learn << " " << c.align;
    }
}

// Renders the same input twice, at index 0 with a stereo and at index 1 with a mono main output,
// and compares them sample by sample. The comparison relies on two new processors producing the
// same choir from the same blocks.
TEST(AudioCallback, MonoMainOutputCarriesHalfTheSumOfTheChoirPair)
{
    std::vector<std::vector<float>> outputs[2];
    for (int mono = 0; mono < 2; ++mono)
    {
        PluginTestHost host;
        // The layout is fixed before prepare, so the processor is prepared for the channel count
        // under test.
        ASSERT_TRUE(host.setLayout(1, mono ? 1 : 2));
        host.prepare(kRate, kBlock);
        host.processor().setParameter("mode", 0.0f); // follow the live input
        host.processor().getEngine().preRenderedOnly = false; // let the live voices sing
        for (int b = 0; b < 200; ++b)
            host.process(kBlock, playingAt(static_cast<std::int64_t>(b) * kBlock), {}, sine);
        outputs[mono] = host.mainOutput();
    }
    ASSERT_EQ(outputs[0].size(), 2u);
    ASSERT_EQ(outputs[1].size(), 1u);
    // The buffer's channel 0 held the input (in place); the mono output replaces it entirely.
    ASSERT_EQ(outputs[1][0].size(), outputs[0][0].size());
    double error = 0.0;
    for (std::size_t k = 0; k < outputs[1][0].size(); ++k)
    {
        const float expected = 0.5f * (outputs[0][0][k] + outputs[0][1][k]);
        // Keeps the largest deviation, so a single wrong sample fails the test instead of
        // vanishing in an average.
        error = std::max(error, static_cast<double>(std::abs(outputs[1][0][k] - expected)));
    }
    EXPECT_LT(error, 1e-5);
}

// The second block starts where the first ended, so the ring holds 1024 samples starting at 10000.
// The third should start at 11024 but reports 50000: earlier audio is dropped, and both the count
// and the start begin again with that block. This keeps one start time valid for the whole
// recording.
TEST(AudioCallback, AlignmentRingRestartsWhenTheAudioIsNotContiguous)
{
    PluginTestHost host;
    host.prepare(kRate, kBlock);
    auto& processor = host.processor();
    processor.alignState.store(kAlignWaiting);
    host.process(kBlock, playingAt(10000), {}, sine);
    host.process(kBlock, playingAt(10000 + kBlock), {}, sine);
    EXPECT_EQ(processor.alignWritten.load(), 2 * kBlock);
    EXPECT_EQ(processor.alignStart.load(), 10000);
    host.process(kBlock, playingAt(50000), {}, sine);
    EXPECT_EQ(processor.alignWritten.load(), kBlock);
    EXPECT_EQ(processor.alignStart.load(), 50000);
    EXPECT_EQ(processor.copyAlignment().size(), static_cast<std::size_t>(kBlock));
    host.process(kBlock, stoppedAt(50000 + kBlock), {}, sine);
    EXPECT_EQ(processor.alignWritten.load(), kBlock); // stopped: nothing written

    // The counter is a running total that may exceed the ring's length, so a reader has to limit
    // it to 24 s, here 1152000 samples.
    processor.alignWritten.store(1'000'000'000); // readers never pass the ring's size
    EXPECT_EQ(processor.copyAlignment().size(), static_cast<std::size_t>(24 * kRate));
}

// The callback, locking and allocating nothing, over blocks that exercise every path: 600 MIDI events, a capture, the alignment
// ring, a lead adoption and a morph.
TEST(AudioCallback, AllocatesAndLocksNothing)
{
    PluginTestHost host;
    host.prepare(kRate, kBlock);
    auto& processor = host.processor();
    processor.setParameter("morph", 0.5f);
    processor.setParameter("morphtarget", 3.0f);
    host.process(kBlock, playingAt(0), {}, sine); // first block outside the scope

    juce::MidiBuffer midi;
    for (int i = 0; i < 600; ++i)
        midi.addEvent(juce::MidiMessage::noteOn(1, 48 + i % 24, static_cast<juce::uint8>(90)), i % kBlock);
    // Twice the prepared block size, so the callback also has to cope with more samples than it
    // was prepared for.
    juce::AudioBuffer<float> buffer(2, 2 * kBlock);
    test::ScriptedPlayHead playHead;
    processor.setPlayHead(&playHead);
    processor.learnState.store(kLearnCapturing);
    // The vector is allocated here, outside the counted scope; the callback only has to take it
    // over.
    processor.leadAudio.publish(std::make_unique<std::vector<float>>(1000, 0.1f));

    std::size_t allocations = 0, frees = 0, locks = 0;
    for (int b = 0; b < 8; ++b)
    {
        // The warm-up block ended at 512 and each block here has 1024 samples, giving 512, 1536,
        // 2560 and so on. Without gaps, neither the capture nor the ring is interrupted by a jump.
        playHead.transport = playingAt(kBlock + b * 2 * kBlock);
        if (b == 4)
        {
            processor.learnState.store(kLearnIdle);
            processor.alignState.store(kAlignWaiting);
        }
        if (b == 6) // the audition of the 1000-sample lead, from 100, looping inside the blocks
        {
            processor.auditionStart.store(100);
            processor.auditionPosition.store(100);
            processor.auditioning.store(true);
        }
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            buffer.setSample(0, k, sine(k)), buffer.setSample(1, k, sine(k));
        // The copy allocates, so it is made before the scopes open. It is also destroyed after
        // them, which keeps its release out of the counts.
        juce::MidiBuffer events(midi);
        test::AllocationScope scope;
        test::LockScope lockScope;
        processor.processBlock(buffer, events);
        allocations += scope.allocations();
        frees += scope.deallocations();
        locks += lockScope.locks();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    if (test::LockScope::available())
    {
        EXPECT_EQ(locks, 0u);
    }
    // These checks show that the capture, ring and audition paths really ran, since zero counts
    // would mean nothing for a path that was skipped.
    EXPECT_GT(processor.capturedCount.load(), 0);
    EXPECT_GT(processor.alignWritten.load(), 0);
    // The audition runs in blocks 6 and 7, 2048 samples in all. Over a lead of 1000 samples that
    // is two full loops and 48 more, so the position ends at 148.
    EXPECT_EQ(processor.auditionPosition.load(), 100 + (2 * 2 * kBlock) % 1000);
    EXPECT_EQ(processor.leadAudio.retiredCount(), 0u); // adopted, nothing was current before
    EXPECT_FALSE(processor.leadAudio.hasPending());
}

// Preparing at a new rate normally resizes the capture buffer to 180 s at that rate, from 8640000
// to 7938000 samples at 44100 Hz. It must not do so while a capture is running, ended or finished,
// nor while learnBusy is set, even if the state is already idle.
TEST(AudioCallback, PrepareKeepsTheBufferOfAPendingCapture)
{
    struct Case
    {
        std::int32_t state;
        bool busy;
        bool keeps;
    };
    const Case cases[] = {
        {kLearnCapturing, false, true}, {kLearnEnded, false, true}, {kLearnFinished, false, true},
        {kLearnIdle, true, true},       {kLearnIdle, false, false},
    };
    for (const auto& c : cases)
    {
        PluginTestHost host;
        host.prepare(kRate, kBlock);
        auto& processor = host.processor();
        processor.learnState.store(kLearnCapturing);
        host.process(4 * kBlock, playingAt(0), {}, sine);
        const auto before = processor.copyCapture();
        processor.learnState.store(c.state);
        processor.learnBusy.store(c.busy);
        host.prepare(44100.0, kBlock);
        EXPECT_EQ(processor.captureCapacity(), static_cast<std::size_t>(180 * (c.keeps ? kRate : 44100.0)))
            << c.state << " " << c.busy;
        if (c.keeps)
        {
            // The capacity alone would not reveal a buffer that was cleared or replaced by one of
            // equal size, so the samples are compared too.
            EXPECT_EQ(processor.copyCapture(), before);
        }
        // Leaves no pending capture or busy flag behind when the host is destroyed at the end of
        // the iteration.
        processor.learnState.store(kLearnIdle);
        processor.learnBusy.store(false);
    }
}

} // namespace
} // namespace torvalune
