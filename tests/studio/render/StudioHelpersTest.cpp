/*
 * Pins the small rules a render leans on: how many threads it takes, how a number is read from a
 * child's id, how seeds are mixed, when a slot counts as filled and how memory checkpoints print.
 * Most tests are tables of inputs and results with the edge cases in them. The last one fixes the
 * defaults of the job, progress and result records, which other code may rely on without setting
 * them.
 */
#include "studio/render/StudioHelpers.h"

#include "engine/prerender/PhraseCache.h"
#include "studio/StudioJob.h"
#include "studio/StudioResult.h"
#include "studio/pool/ParallelFor.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

namespace torvalune::studio {
namespace {

TEST(StudioWorkerCount, FollowsTheCoreCount)
{
    struct Case
    {
        int cores;
        int normal;
        int fast;
    };
    // The normal count stays at 1 up to 5 cores and stops at 3 from 8 cores on. The fast count is
    // two less than the cores, held between 1 and 6: 5 cores give 3, 7 give 5, 128 give 6.
    const Case cases[] = {
        {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 2},  {5, 1, 3},  {6, 2, 4},
        {7, 2, 5}, {8, 3, 6}, {9, 3, 6}, {10, 3, 6}, {12, 3, 6}, {16, 3, 6}, {128, 3, 6},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(studioWorkerCount(c.cores), c.normal) << c.cores << " cores";
        EXPECT_EQ(studioFastWorkerCount(c.cores), c.fast) << c.cores << " cores";
    }
    // hardware_concurrency may return 0 when the count is unknown; the first row of the table
    // covers that with one worker.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_EQ(studioWorkerCount(), studioWorkerCount(cores));
    EXPECT_EQ(studioFastWorkerCount(), studioFastWorkerCount(cores));
}

TEST(StudioWorkerCount, RenderThreadsFromTheJobOrTheFastWorkerFlag)
{
    StudioJob job;
    EXPECT_EQ(renderThreadCount(job), studioWorkerCount());
    std::atomic<bool> stopped{true};
    // The job holds a pointer to the flag, so its value counts at the moment of the call: the same
    // job gets the fast count while it is true and the normal one once it is false.
    job.hostStopped = &stopped;
    EXPECT_EQ(renderThreadCount(job), studioFastWorkerCount());
    stopped = false;
    EXPECT_EQ(renderThreadCount(job), studioWorkerCount());
    // A count set in the job wins over both worker counts.
    job.threads = 5;
    EXPECT_EQ(renderThreadCount(job), 5);
}

TEST(StudioHelpers, ChildIdNumber)
{
    struct Case
    {
        const char* id;
        int number;
    };
    // Reading starts after seven characters and goes as atoi would: a space or a minus may lead,
    // letters end the number, no digit gives 0 ("_12") and a huge number stops at the largest int.
    // An id without the exact lower-case "child_" or as short as "child_b3" gives 10.
    const Case cases[] = {
        {"child_b_12", 0},    {"child_b12xx", 12}, {"child_b3", 10},          {"adult_x_045", 10},
        {"child_g 7abc", 7},  {"child_g-42x", -42}, {"child_b99999999999999", 2147483647},
        {"Child_b12xx", 10},  {"", 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(childIdNumber(c.id), c.number) << c.id;
}

TEST(StudioHelpers, SplitmixSeedIsOddAndMixes)
{
    EXPECT_EQ(splitmixSeed(0), 0xe220a8397b1dcdafull);
    // The last input wraps around in 64 bits, which is well defined for unsigned numbers.
    for (std::uint64_t x : {0ull, 1ull, 0x6b2f94d7ull, 0xffffffffffffffffull, 0x9E3779B97F4A7C15ull * 0xffff})
        EXPECT_EQ(splitmixSeed(x) & 1u, 1u) << x;
    EXPECT_NE(splitmixSeed(1), splitmixSeed(2));
}

TEST(StudioHelpers, SlotHasAudio)
{
    PhraseCache cache;
    // Filled with zeros on purpose: a slot has audio when its buffer is not empty, however quiet
    // it is.
    cache.slots[3].assign(10, 0.0f);
    cache.slots[95].assign(1, 0.0f);
    EXPECT_TRUE(slotHasAudio(cache, 3));
    EXPECT_TRUE(slotHasAudio(cache, 95));
    // 96 is one past the last slot. -93 would land on the filled slot 3 if a negative index
    // wrapped around by 96, so it must be refused before any indexing.
    for (int slot : {0, 4, 96, -1, -93})
        EXPECT_FALSE(slotHasAudio(cache, slot)) << slot;
}

TEST(StudioHelpers, CheckpointPrintsOnlyWithTheProfileVariable)
{
    test::ScopedEnvironment environment;
    environment.set("TORVALUNE_STUDIO_PROFILE", std::nullopt);
    testing::internal::CaptureStdout();
    studioCheckpoint("start");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // An empty value is enough; only an unset variable keeps the checkpoint quiet.
    environment.set("TORVALUNE_STUDIO_PROFILE", "");
    testing::internal::CaptureStdout();
    studioCheckpoint("parts prepared");
    studioCheckpoint("done");
    const std::string out = testing::internal::GetCapturedStdout();
    // Names are padded so that the numbers line up: 14 letters plus 14 spaces and 4 letters plus
    // 24 spaces both make 28. regex_match needs the whole output to fit, so the line break before
    // the closing quote is part of the pattern.
    const std::regex line(R"(  memory parts prepared {14} \d+\.\d\d GB \(most so far \d+\.\d\d GB\)
  memory done {24} \d+\.\d\d GB \(most so far \d+\.\d\d GB\)
)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    EXPECT_GT(residentMemoryBytes(), 0u);
}

TEST(StudioRecords, Defaults)
{
    // Zero threads and a null hostStopped together give the normal worker count in
    // renderThreadCount.
    const StudioJob job;
    EXPECT_EQ(job.sampleRate, 48000.0);
    EXPECT_FALSE(job.onPhrases);
    EXPECT_EQ(job.aiSungParts, 0);
    EXPECT_EQ(job.threads, 0);
    EXPECT_EQ(job.timeSigNumerator, 4);
    EXPECT_EQ(job.timeSigDenominator, 4);
    EXPECT_EQ(job.hostStopped, nullptr);
    EXPECT_EQ(job.leadContent, nullptr);

    StudioProgress progress;
    progress.storeProgress(0.25f);
    progress.storeReadyUpTo(3.5);
    EXPECT_EQ(progress.progress.load(), 0.25f);
    EXPECT_EQ(progress.readyUpToSeconds.load(), 3.5);
    EXPECT_FALSE(progress.cancel.load());

    const StudioResult result;
    EXPECT_EQ(result.phrases, nullptr);
    EXPECT_TRUE(result.error.empty());
    EXPECT_TRUE(result.singers.empty());
    EXPECT_EQ(SlotSinger{}.tract, 1.0f);
}

} // namespace
} // namespace torvalune::studio
