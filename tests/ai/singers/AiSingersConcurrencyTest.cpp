// Several threads singing at once. The suites named "Concurrency" use a stand-in model, so a
// ThreadSanitizer pass sees only this system's threads; AiSingersParallel runs the same on the
// real ONNX Runtime.
#include "ai/AiSingers.h"
#include "ai/ContentVecModel.h"

#include "ai/singers/SingerState.h"
#include "ai/singers/SingerTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvalune {
namespace {

namespace fs = std::filesystem;

// Sings one set of parts from four threads through one shared AiSingers and checks that the
// results match a single-threaded run made beforehand. singConcurrently drives this: it renders
// the expected audio without a cache, turns the cache on, lets singEverywhere start the threads,
// then compares samples, counters and cache files. The threads share the singers, the const parts
// and the cache folder, while each writes to its own result and error slots. The dump test uses
// the same thread load to fill a folder with chunk dumps.
constexpr int kThreads = 4;

// Parts 0..5 with seeds 0, 1, 2 twice over: threads sing some of the same chunks at once.
std::vector<AiPrep> parts()
{
    std::vector<AiPrep> made;
    // Parts i and i + 3 have equal length and seed but differ in the last argument: part 1 is
    // makePart(350, 1, 1), part 4 is makePart(350, 1, 0).
    for (int i = 0; i < 6; ++i)
        made.push_back(test::makePart(300 + 50 * (i % 3), static_cast<std::uint64_t>(i % 3), i % 2));
    return made;
}

// Every thread sings every part, in a different order; returns each thread's results in part order.
std::vector<std::vector<std::vector<float>>> singEverywhere(AiSingers& singers, const std::vector<AiPrep>& work)
{
    // The outer vectors get their full size before a thread starts. Each thread then writes under
    // its own index t, so this storage never moves and no lock is needed.
    std::vector<std::vector<std::vector<float>>> results(kThreads, std::vector<std::vector<float>>(work.size()));
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < work.size(); ++k)
            {
                // With six parts, thread 1 goes 1, 2, 3, 4, 5, 0. Storing under p rather than k
                // puts the results back in part order.
                const std::size_t p = (k + static_cast<std::size_t>(t)) % work.size();
                // Alternate between whole parts and chunk-by-chunk streaming.
                if (t % 2 == 0)
                {
                    results[t][p] = singers.singPart(work[p], errors[t]);
                }
                else
                {
                    // Every singNext call gets the same vector, which must hold the whole part
                    // once done() is true. A failure ends this thread early and leaves its later
                    // parts empty.
                    const auto chunker = AiPartChunker::create(singers, work[p], 0);
                    while (!chunker->done())
                        if (!chunker->singNext(results[t][p], errors[t]))
                            return;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& error : errors)
        EXPECT_EQ(error, "");
    return results;
}

std::int32_t chunksOf(AiSingers& singers, const std::vector<AiPrep>& work)
{
    std::int32_t chunks = 0;
    for (const AiPrep& part : work)
        chunks += AiPartChunker::create(singers, part, 0)->chunkCount();
    return chunks;
}

void singConcurrently(AiSingers& singers, const std::string& cache)
{
    singers.setFreeSpaceQuery(test::plentyOfSpace());
    const std::vector<AiPrep> work = parts();
    std::vector<std::vector<float>> expected;
    std::string error;
    for (const AiPrep& part : work)
        expected.push_back(singers.singPart(part, error)); // no cache yet
    singers.setChunkCache(cache, 6442450944ull);
    // The uncached renders above already raised the counters, so the checks below use differences.
    const AiChunkCounters before = singers.chunkCounters();
    const auto results = singEverywhere(singers, work);
    for (int t = 0; t < kThreads; ++t)
        for (std::size_t p = 0; p < work.size(); ++p)
            EXPECT_EQ(results[t][p], expected[p]) << "thread " << t << " part " << p;
    const AiChunkCounters after = singers.chunkCounters();
    // A request for a chunk ends as sung or as taken from the cache. How the two split depends on
    // timing, since two threads may miss the same chunk at once, but the sum is fixed at four
    // times the chunks of one pass.
    EXPECT_EQ((after.sung - before.sung) + (after.fromCache - before.fromCache), kThreads * chunksOf(singers, work));

    // Every file is whole: a later render takes them all.
    for (const auto& entry : fs::directory_iterator(cache))
        EXPECT_TRUE(isChunkFileName(entry.path().filename().string())) << entry.path();
    const AiChunkCounters cachedBefore = singers.chunkCounters();
    for (std::size_t p = 0; p < work.size(); ++p)
        EXPECT_EQ(singers.singPart(work[p], error), expected[p]);
    EXPECT_EQ(singers.chunkCounters().sung, cachedBefore.sung);
}

TEST(AiSingersConcurrency, ThreadsSingingTheSameChunksAgreeAndWriteWholeFiles)
{
    test::ScopedEnvironment env;
    env.set("TORVALUNE_AI_DUMP_CHUNKS", std::nullopt);
    env.set("TORVALUNE_AI_PROFILE", std::nullopt);
    test::TempFolder temp{"torvalune-singers-threads"};
    auto singers = AiSingers::create();
    std::string error;
    ASSERT_TRUE(loadAiSingers(*singers, test::singerFile(temp, {}), std::make_unique<test::StandInSingModel>(150),
                              "ai", error))
        << error;
    singConcurrently(*singers, temp.pathFor("cache"));
}

TEST(AiSingersConcurrency, AtMostEightChunksAreDumpedPerProcess)
{
    test::ScopedEnvironment env;
    env.set("TORVALUNE_AI_PROFILE", std::nullopt);
    test::TempFolder temp{"torvalune-singers-dumps"};
    auto singers = AiSingers::create();
    std::string error;
    ASSERT_TRUE(loadAiSingers(*singers, test::singerFile(temp, {}), std::make_unique<test::StandInSingModel>(150),
                              "ai", error))
        << error;
    const std::vector<AiPrep> work = parts();

    // A folder that cannot be made skips the dump; the part is still sung.
    temp.write("plain-file", "x");
    env.set("TORVALUNE_AI_DUMP_CHUNKS", temp.pathFor("plain-file/dumps"));
    EXPECT_EQ(singers->singPart(work[0], error).size(), work[0].pitch.size() * 480) << error;

    const std::string dumps = temp.pathFor("dumps/deeper");
    env.set("TORVALUNE_AI_DUMP_CHUNKS", dumps);
    singEverywhere(*singers, work);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dumps))
    {
        names.push_back(entry.path().filename().string());
        // The 1028 bytes are c (4) and 256 speaker floats. A frame adds 768 phone floats, one
        // pitch number, 192 noise floats and 480 floats each of sine and output: 3072 + 4 + 768 +
        // 1920 + 1920 = 7684.
        EXPECT_EQ(fs::file_size(entry.path()), 1028u + 7684u * 150u);
    }
    std::sort(names.begin(), names.end());
    // Little-endian c first, then the inputs; the model's output (here the sine plus a small
    // offset) closes the file.
    std::ifstream dump(dumps + "/chunk_0.bin", std::ios::binary);
    std::int32_t c = 0;
    dump.read(reinterpret_cast<char*>(&c), sizeof c);
    EXPECT_EQ(c, 150);
    std::vector<float> sineAndAudio(2 * 150 * 480);
    // Skips the header and the 3844 bytes per frame before the sine, which is 7684 less the two
    // blocks of 1920.
    dump.seekg(1028 + 3844 * 150);
    dump.read(reinterpret_cast<char*>(sineAndAudio.data()), static_cast<std::streamsize>(sineAndAudio.size() * 4));
    ASSERT_TRUE(dump.good());
    const float offset = sineAndAudio[150 * 480] - sineAndAudio[0];
    EXPECT_NEAR(sineAndAudio[150 * 480 + 777] - sineAndAudio[777], offset, 1e-6f);
    // A zero offset would mean that the closing block is just the sine again, not the model's
    // output.
    EXPECT_GT(std::abs(offset), 1e-4f);
    // Numbering starts at 0 although the first render tried to dump and failed, so a failed dump
    // uses up no number. The threads sing 24 parts, at least as many chunks, yet no ninth file
    // appears.
    EXPECT_EQ(names, (std::vector<std::string>{"chunk_0.bin", "chunk_1.bin", "chunk_2.bin", "chunk_3.bin",
                                               "chunk_4.bin", "chunk_5.bin", "chunk_6.bin", "chunk_7.bin"}));
}

TEST(AiSingersParallel, ThreadsOnTheRealRuntimeAgreeAndWriteWholeFiles)
{
    test::ScopedEnvironment env;
    env.set("TORVALUNE_ORT_DIR", test::ortLibraryFolder());
    env.set("TORVALUNE_AI_CPU", std::nullopt);
    env.set("TORVALUNE_AI_DUMP_CHUNKS", std::nullopt);
    env.set("TORVALUNE_AI_PROFILE", std::nullopt);
    test::TempFolder temp{"torvalune-singers-parallel"};
    auto singers = AiSingers::create();
    std::string error;
    ASSERT_TRUE(loadAiSingers(*singers, test::makeAiFolder(temp, {}, "sing150"), error)) << error;
    singConcurrently(*singers, temp.pathFor("cache"));
}

} // namespace
} // namespace torvalune
