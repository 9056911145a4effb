#include "plugin/TorvaluneProcessor.h"

#include "support/PluginTestHost.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace torvalune {
namespace {

using test::PluginTestHost;
using test::TempFolder;
using test::waitFor;

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A processor that reports into a status file of its own.
struct StatusFixture
{
    TempFolder folder{"torvalune-status"};
    std::string path = folder.pathFor("status.txt");
    std::unique_ptr<PluginTestHost> host;
    std::atomic<int> runs{0};

    StatusFixture()
    {
        // The host clears the variable and restores it when it goes; set it in between.
        host = std::make_unique<PluginTestHost>(
            [this](const TempFolder&) { ::setenv("TORVALUNE_STATUS_FILE", path.c_str(), 1); });
        processor().setJobHandler(JobKind::updateArrangement, [this](JobKind) { runs.fetch_add(1); });
    }
    TorvaluneProcessor& processor() { return host->processor(); }
    // Runs a stand-in job and waits for the idle pass after it.
    std::string afterJob()
    {
        const int before = runs.load();
        processor().postJob(JobKind::updateArrangement);
        EXPECT_TRUE(waitFor([&] { return runs.load() > before && !processor().jobsArePending(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return readBytes(path);
    }
};

TEST(StatusFile, NothingIsWrittenWithoutWork)
{
    StatusFixture f;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(std::filesystem::exists(f.path));
}

TEST(StatusFile, FourteenLinesEndedByCrLf)
{
    StatusFixture f;
    f.processor().setStatus("one\r\ntwo");
    EXPECT_EQ(f.afterJob(),
              "ready=0\r\nstyle=4\r\nseed=1798280407\r\narrangement=\r\ntimeline=\r\n"
              "bank=TORVALUNE Development Bank [DEVELOPMENT ONLY] - synthetic singers, 12 per section\r\n"
              "studio=none\r\nstudioStart=0\r\nstudioTrim=0\r\nstudioLength=0\r\nstudioKey=0\r\nstudioRender=0\r\n"
              "kept=0\r\nmessage=one  two\r\n");

    f.processor().setStatus("one\ntwo");
    const auto bytes = f.afterJob();
    EXPECT_TRUE(bytes.ends_with("\r\nmessage=one\r\ntwo\r\n")) << bytes;
}

TEST(StatusFile, ReadyOnlyOnceArrangedAndNeverWhileAJobRunsOrABankLoads)
{
    StatusFixture f;
    auto& processor = f.processor();
    // The performance asks for a studio render; it is not what this test looks at.
    processor.setJobHandler(JobKind::studioRender, [](JobKind) {});
    processor.setPerformance(performanceFromTypedLyrics("la la", 48000.0, processor.makeArrangementRequest()));
    f.afterJob();
    // The worker's idle pass after the last job writes the ready file.
    EXPECT_TRUE(waitFor([&] { return readBytes(f.path).starts_with("ready=1\r\n"); }));

    // A job that reads the file while it runs, and a bank loader writing beside it.
    TempFolder banks;
    banks.write("A/bank.json", R"({"format": "torvalune-bank-1", "name": "A"})");
    banks.write("B/bank.json", R"({"format": "torvalune-bank-1", "name": "B"})");
    std::atomic<int> readyWhileBusy{0}, readyWhilePending{0}, reads{0};
    processor.setJobHandler(JobKind::studioRender, [&](JobKind) {
        for (int i = 0; i < 200; ++i)
        {
            if (readBytes(f.path).starts_with("ready=1"))
                readyWhileBusy.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    for (int round = 0; round < 20; ++round)
    {
        processor.setBankFolder(banks.pathFor(round % 2 == 0 ? "A" : "B"));
        processor.postJob(JobKind::studioRender);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (processor.isBankPending() && readBytes(f.path).starts_with("ready=1"))
            readyWhilePending.fetch_add(1);
    }
    ASSERT_TRUE(waitFor([&] { return !processor.jobsArePending() && !processor.isBankPending(); }));
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(readyWhileBusy.load(), 0);
    EXPECT_EQ(readyWhilePending.load(), 0);
}

} // namespace
} // namespace torvalune
