/*
 * Drives a whole processor through a test host and checks what a plugin host sees of it: latency,
 * bus layouts, names and defaults, the bank found at start, and an orderly shutdown. Each host
 * owns one processor, and the live processor count follows their construction and destruction.
 * Several tests therefore depend on what is set up before the host is made, such as the wrapper
 * type or the files in its home folder.
 */
#include "support/PluginTestHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace torvalune {
namespace {

using test::PluginTestHost;

TEST(Processor, ReportsTheEngineLatencyForRateAndBlock)
{
    struct Case
    {
        double rate;
        int block;
        int latency;
    };
    // In these rows the last part is 0.09 times the rate, and the middle part is 128, or 256 at 96
    // kHz. The first part is what the block lacks to reach the middle part, or 0 for a larger
    // block: 128 - 64 = 64 at 44.1 kHz, which gives 64 + 128 + 3969 = 4161.
    const Case cases[] = {
        {48000.0, 512, 4448},  // 0 + 128 + 4320
        {44100.0, 64, 4161},   // 64 + 128 + 3969
        {96000.0, 128, 9024},  // 128 + 256 + 8640
        {48000.0, 8, 4560},    // a block of 8 counts as 16: 112 + 128 + 4320
        {22050.0, 512, 2113},  // 0.09 x 22050 = 1984.5 rounds away from zero: 0 + 128 + 1985
    };
    // One processor is prepared again for every row, so the latency has to follow each new rate
    // and block and not keep the first one.
    PluginTestHost host;
    for (const auto& c : cases)
    {
        host.prepare(c.rate, c.block);
        EXPECT_EQ(host.processor().getLatencySamples(), c.latency) << c.rate << " Hz, block " << c.block;
    }
}

TEST(Processor, AcceptsTheBusLayoutsItCanRender)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set mainIn, mainOut, side, room;
        bool accepted;
        bool acceptedInVst3; // the VST3 wrapper silences hosts that pass two channels on a mono bus
    };
    // The accepted rows have a mono or stereo main output, and a stereo input is never folded down
    // to mono. The room bus is either off or stereo. Under VST3 a mono main bus on either side is
    // refused, while a mono sidechain is still allowed.
    const Case cases[] = {
        {Set::stereo(), Set::stereo(), Set::disabled(), Set::disabled(), true, true},
        {Set::stereo(), Set::mono(), Set::disabled(), Set::disabled(), false, false},
        {Set::mono(), Set::mono(), Set::disabled(), Set::disabled(), true, false},
        {Set::disabled(), Set::mono(), Set::disabled(), Set::disabled(), true, false},
        {Set::mono(), Set::stereo(), Set::mono(), Set::stereo(), true, false},
        {Set::disabled(), Set::stereo(), Set::mono(), Set::stereo(), true, true},
        {Set::stereo(), Set::disabled(), Set::disabled(), Set::disabled(), false, false},
        {Set::quadraphonic(), Set::stereo(), Set::disabled(), Set::disabled(), false, false},
        {Set::stereo(), Set::stereo(), Set::quadraphonic(), Set::disabled(), false, false},
        {Set::stereo(), Set::stereo(), Set::disabled(), Set::mono(), false, false},
        {Set::stereo(), Set::create5point1(), Set::disabled(), Set::disabled(), false, false},
    };
    for (const bool vst3 : {false, true})
    {
        // The wrapper type is read once, when the processor is made.
        juce::AudioProcessor::setTypeOfNextNewPlugin(vst3 ? juce::AudioProcessor::wrapperType_VST3
                                                          : juce::AudioProcessor::wrapperType_Undefined);
        PluginTestHost host;
        // The type is a static setting, so it is put back at once; otherwise processors made later
        // would also take themselves for VST3.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        for (const auto& c : cases)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add(c.mainIn);
            layout.inputBuses.add(c.side);
            layout.outputBuses.add(c.mainOut);
            // Output 0 is the main bus, added above. Of the six that follow, number 5 is the room,
            // the same position as in the list of bus names in the next test.
            for (int i = 1; i <= 6; ++i)
                layout.outputBuses.add(i == 5 ? c.room : Set::disabled());
            EXPECT_EQ(host.processor().checkBusesLayoutSupported(layout), vst3 ? c.acceptedInVst3 : c.accepted)
                << (vst3 ? "VST3: " : "") << c.mainIn.getDescription() << " -> " << c.mainOut.getDescription()
                << ", side " << c.side.getDescription() << ", room " << c.room.getDescription();
        }
    }
}

TEST(Processor, DeclaresItsBusesAndHostSurface)
{
    PluginTestHost host;
    auto& processor = host.processor();
    EXPECT_EQ(processor.getName(), "Vornhale Halvestra");
    EXPECT_EQ(processor.getTailLengthSeconds(), 8.0);
    EXPECT_TRUE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    ASSERT_EQ(processor.getBusCount(true), 2);
    ASSERT_EQ(processor.getBusCount(false), 7);
    const char* outputs[] = {"Choir", "Soprano", "Alto", "Tenor", "Bass", "Room", "Lead"};
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_EQ(processor.getBus(false, i)->getName(), outputs[i]);
        // Only the main output starts enabled; the other six wait for the host to switch them on.
        EXPECT_EQ(processor.getBus(false, i)->isEnabled(), i == 0);
    }
    EXPECT_EQ(processor.getBus(true, 1)->getName(), "Sidechain");
    EXPECT_FALSE(processor.getBus(true, 1)->isEnabled());
    EXPECT_EQ(processor.getParameters().getParameter("quality")->getValue(), 1.0f); // STUDIO
    EXPECT_EQ(processor.getStatus(), "Ready. Development bank active.");
    EXPECT_EQ(processor.getSeed(), 0x6b2f94d7u);
    EXPECT_TRUE(processor.getEngine().acceptsPositionMatch);
    EXPECT_TRUE(processor.getEngine().preRenderedOnly);
    // Holds only while no other processor is alive, so a processor left over from another test
    // would fail here.
    EXPECT_EQ(TorvaluneProcessor::liveProcessors.load(), 1);
}

TEST(Processor, ScansTheBanksFolderForTheFirstFolderWithABankFileIgnoringCase)
{
    const auto banks = [](const test::TempFolder& home) { return home.path() / ".config/Vornhale/Torvalune/Banks"; };
    {
        // Folder "0" sorts first but its bank.json is itself a folder, so it does not count. Of
        // the two real banks, "A" comes before "b".
        PluginTestHost host([&](const test::TempFolder& home) {
            home.write(banks(home) / "b/bank.json", "{}");
            home.write(banks(home) / "A/bank.json", "{}");
            home.write(banks(home) / "0/bank.json/inner", "a folder, not a file");
        });
        EXPECT_TRUE(host.processor().getPendingBankFolder().endsWith("/Banks/A"))
            << host.processor().getPendingBankFolder();
    }
    {
        // A bank variable naming a file sets no bank and skips the scan.
        PluginTestHost host([&](const test::TempFolder& home) {
            // With a usable bank in place, an empty result can only be the work of the variable.
            home.write(banks(home) / "A/bank.json", "{}");
            const auto file = home.write("not-a-folder.txt", "x");
            ::setenv("TORVALUNE_AUTOLOAD_BANK", file.c_str(), 1);
        });
        EXPECT_TRUE(host.processor().getPendingBankFolder().isEmpty());
    }
    {
        PluginTestHost host;
        EXPECT_TRUE(host.processor().getPendingBankFolder().isEmpty());
    }
}

// A job that outlasts any fixed time limit would be killed by a forced stop; the processor asks
// the worker to stop and waits, so the job finishes and sees the request.
TEST(Processor, DestructionWaitsForTheRunningJobInsteadOfKillingIt)
{
    // The flags are declared outside the block so that they outlive the processor and can be read
    // after its destructor has returned.
    std::atomic<bool> started{false}, sawStop{false}, finished{false};
    {
        PluginTestHost host;
        auto& processor = host.processor();
        processor.setJobHandler(JobKind::learnCaptured, [&](JobKind) {
            started.store(true);
            // Keeps the worker busy until destruction asks it to stop, since nothing else ends
            // this loop.
            while (!processor.workerShouldStop())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Read once, straight after the stop is seen, so the cancel flag has to be raised no
            // later than the stop request itself.
            sawStop.store(processor.getStudioProgress().cancel.load());
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a stage that cannot poll
            finished.store(true);
        });
        processor.postJob(JobKind::learnCaptured);
        // Without this wait the block could end before the job had begun, and the destructor would
        // have no running job to wait for.
        while (!started.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(sawStop.load());
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(TorvaluneProcessor::liveProcessors.load(), 0);
}

} // namespace
} // namespace torvalune
