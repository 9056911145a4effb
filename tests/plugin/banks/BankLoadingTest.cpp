/*
 * Checks the path of a bank from folder to processor: setBankFolder accepts or refuses the path at
 * once, the load then runs in the background, and the outcome shows in the bank pointer and the
 * status text. Tests have to wait for the pending flag to clear before they read either of these.
 */
#include "plugin/TorvaluneProcessor.h"

#include "support/PluginTestHost.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

using test::PluginTestHost;
using test::TempFolder;
using test::waitFor;

// The name is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
std::string writeBank(const TempFolder& root, const std::string& folder, const std::string& name)
{
    root.write(folder + "/bank.json", R"({"format": "torvalune-bank-1", "name": ")" + name + R"("})");
    return root.pathFor(folder);
}

// True means only that nothing is pending any more. A failed load ends the wait as well, so
// callers check the bank or the status afterwards.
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

TEST(BankLoading, TheNewerFolderWins)
{
    TempFolder banks;
    const auto first = writeBank(banks, "A", "Bank A");
    const auto second = writeBank(banks, "B", "Bank B");
    PluginTestHost host;
    auto& processor = host.processor();
    EXPECT_TRUE(processor.setBankFolder(first));
    // Sent without waiting for the first load, so whichever way the two overlap, the later request
    // has to decide the final bank.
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
    EXPECT_FALSE(processor.setBankFolder(banks.pathFor("missing")));
    EXPECT_FALSE(processor.setBankFolder(banks.pathFor("empty/readme.txt")));
    // A missing path and a plain file are refused by the call itself and leave no load behind.
    EXPECT_FALSE(processor.isBankPending());

    ASSERT_TRUE(processor.setBankFolder(good));
    ASSERT_TRUE(loaded(processor));
    // An existing folder is accepted even without a bank in it; that is found out only during the
    // load and reported through the status, while the good bank stays in use.
    ASSERT_TRUE(processor.setBankFolder(banks.pathFor("empty")));
    ASSERT_TRUE(loaded(processor));
    EXPECT_EQ(processor.getStatus(),
              juce::String("Bank not loaded: no bank.json and no VSBK bank found in " + banks.pathFor("empty")));
    ASSERT_NE(processor.getBank(), nullptr);
    EXPECT_EQ(processor.getBank()->name, "Good bank");
}

} // namespace
} // namespace torvalune
