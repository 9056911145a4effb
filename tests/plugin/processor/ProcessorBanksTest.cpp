/*
 * Checks how a processor loads a voice bank from a folder on disk. Each test writes small bank
 * folders into a temporary directory, passes one to setBankFolder, waits for the pending flag to
 * drop and then compares the bank, its name or the status text. The wait comes first because the
 * load runs in the background: setBankFolder's result says whether the request was taken, not
 * whether a bank was found. The tests cover sharing between processors, closing during a load, two
 * requests in a row and folders that yield no bank.
 */
#include "plugin/TorvaluneProcessor.h"

#include "banks/BankDirectoryLoader.h"

#include "support/PluginTestHost.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace torvalune {
namespace {

using test::PluginTestHost;
using test::TempFolder;
using test::waitFor;

// The name goes into the JSON unescaped, so it must hold no quotes or backslashes. The returned
// path is the folder's, which is what setBankFolder takes, not that of bank.json.
std::string writeBank(const TempFolder& root, const std::string& folder, const std::string& name)
{
    root.write(folder + "/bank.json", R"({"format": "torvalune-bank-1", "name": ")" + name + R"("})");
    return root.pathFor(folder);
}

// True means that no load is pending, not that one succeeded: a failed load ends the wait as well,
// so callers check getBank or the status afterwards.
bool loaded(TorvaluneProcessor& processor)
{
    return waitFor([&] { return !processor.isBankPending(); });
}

TEST(BankLoading, TwoProcessorsShareOneLoadedBank)
{
    TempFolder banks;
    const auto folder = writeBank(banks, "Choir One", "Shared bank");
    PluginTestHost a;
    PluginTestHost b;
    EXPECT_TRUE(a.processor().setBankFolder(folder));
    EXPECT_TRUE(b.processor().setBankFolder(folder));
    ASSERT_TRUE(loaded(a.processor()) && loaded(b.processor()));
    const auto bank = a.processor().getBank();
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank, b.processor().getBank()); // one object: read from disk once
    EXPECT_EQ(bank->name, "Shared bank");
    EXPECT_EQ(a.processor().getStatus(), "The singers are ready.");
    EXPECT_EQ(b.processor().getStatus(), "The singers are ready.");
    EXPECT_EQ(a.processor().getBankText(), juce::String(bank->describe()));
}

// A processor that waits for another one's load of the same folder still closes at once.
TEST(BankLoading, ClosingWhileAnotherProcessorLoadsTheFolderDoesNotWaitForIt)
{
    TempFolder banks;
    const auto folder = writeBank(banks, "Slow", "Slow bank");
    // Declared before the host because the loader lambda holds references to both flags: locals
    // are destroyed in reverse order, so the processor goes first.
    std::atomic<bool> reading{false}, release{false};
    PluginTestHost a;
    a.processor().readBankFolder = [&](const std::string& dir, std::string& error, const std::function<bool()>& cancelled) {
        reading.store(true);
        // Polling cancelled() as well lets the loader thread end if a failed assertion leaves the
        // test before release is set.
        while (!release.load() && !cancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return loadBankDirectory(dir, error, cancelled);
    };
    ASSERT_TRUE(a.processor().setBankFolder(folder));
    ASSERT_TRUE(waitFor([&] { return reading.load(); }));
    {
        // Held by pointer so that reset() runs the whole destruction between the two clock
        // readings.
        auto b = std::make_unique<PluginTestHost>();
        ASSERT_TRUE(b->processor().setBankFolder(folder));
        std::this_thread::sleep_for(std::chrono::milliseconds(150)); // b's loader is waiting now
        EXPECT_TRUE(b->processor().isBankPending());
        const auto start = std::chrono::steady_clock::now();
        b.reset();
        // Far below the loader's 4 s stop limit, and a's load is still held.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // Released after b is gone, so the checks below also show that b's closing did not cancel the
    // load a had started.
    release.store(true);
    ASSERT_TRUE(loaded(a.processor()));
    ASSERT_NE(a.processor().getBank(), nullptr);
    EXPECT_EQ(a.processor().getBank()->name, "Slow bank");
}

TEST(BankLoading, TheNewerFolderWins)
{
    TempFolder banks;
    const auto first = writeBank(banks, "A", "Bank A");
    const auto second = writeBank(banks, "B", "Bank B");
    PluginTestHost host;
    auto& processor = host.processor();
    EXPECT_TRUE(processor.setBankFolder(first));
    // Requested without waiting for the first load, so A may still be in progress; whichever
    // finishes first, B must be the bank left once nothing is pending.
    EXPECT_TRUE(processor.setBankFolder(second));
    ASSERT_TRUE(loaded(processor));
    ASSERT_NE(processor.getBank(), nullptr);
    EXPECT_EQ(processor.getBank()->name, "Bank B");
}

TEST(BankLoading, AFolderWithoutABankKeepsThePreviousOne)
{
    TempFolder banks;
    const auto good = writeBank(banks, "good", "Good bank");
    banks.write("empty/readme.txt", "no bank here");
    PluginTestHost host;
    auto& processor = host.processor();
    // A missing path and a plain file are refused at once, with nothing left pending. The existing
    // folder without a bank further down is accepted instead, and its failure shows up later in
    // the status.
    EXPECT_FALSE(processor.setBankFolder(banks.pathFor("missing")));
    EXPECT_FALSE(processor.setBankFolder(banks.pathFor("empty/readme.txt")));
    EXPECT_FALSE(processor.isBankPending());

    ASSERT_TRUE(processor.setBankFolder(good));
    ASSERT_TRUE(loaded(processor));
    ASSERT_TRUE(processor.setBankFolder(banks.pathFor("empty")));
    ASSERT_TRUE(loaded(processor));
    EXPECT_EQ(processor.getStatus(),
              juce::String("Bank not loaded: no bank.json and no VSBK bank found in " + banks.pathFor("empty")));
    ASSERT_NE(processor.getBank(), nullptr);
    EXPECT_EQ(processor.getBank()->name, "Good bank");
}

} // namespace
} // namespace torvalune
