// The on-disk chunk cache: keys, hits, writes only with room, damaged files, pruning, dumps.
#include "ai/AiSingers.h"

#include "ai/singers/SingerState.h"
#include "ai/singers/SingerTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace torvalune {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 6442450944ull;

std::set<std::string> chunkFiles(const std::string& folder)
{
    // The iterator throws if the folder is missing, so setChunkCache, which creates it, must have
    // run before.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class ChunkCacheTest : public testing::Test
{
protected:
    void SetUp() override
    {
        env_.set("TORVALUNE_ORT_DIR", test::ortLibraryFolder());
        env_.set("TORVALUNE_AI_CPU", std::nullopt);
        env_.set("TORVALUNE_AI_DUMP_CHUNKS", std::nullopt);
        env_.set("TORVALUNE_AI_PROFILE", std::nullopt);
        cache_ = temp_.pathFor("cache/chunks");
    }

    // Singers on the real runtime with the 150-frame model.
    std::unique_ptr<AiSingers> realSingers()
    {
        auto singers = AiSingers::create();
        std::string error;
        EXPECT_TRUE(loadAiSingers(*singers, aiFolder_, error)) << error;
        singers->setFreeSpaceQuery(test::plentyOfSpace());
        singers->setChunkCache(cache_, kLimit);
        return singers;
    }

    // model is handed back as a plain pointer so that a test can change the model after loading.
    // The singers own the object, so the pointer is valid no longer than they are.
    std::unique_ptr<AiSingers> standInSingers(test::StandInSingModel*& model)
    {
        auto singers = AiSingers::create();
        auto owned = std::make_unique<test::StandInSingModel>(150);
        model = owned.get();
        std::string error;
        EXPECT_TRUE(loadAiSingers(*singers, test::singerFile(temp_, {}), std::move(owned), "ai", error)) << error;
        singers->setFreeSpaceQuery(test::plentyOfSpace());
        singers->setChunkCache(cache_, kLimit);
        return singers;
    }

    test::ScopedEnvironment env_;
    test::TempFolder temp_{"torvalune-chunk-cache"};
    // Built from temp_, so it must stay declared after it: members are initialised in declaration
    // order, before SetUp runs.
    std::string aiFolder_ = test::makeAiFolder(temp_, {}, "sing150");
    std::string cache_;
};

TEST_F(ChunkCacheTest, ASecondRenderTakesEveryChunkFromTheCache)
{
    const AiPrep part = test::makePart(400); // 6 chunks
    auto singers = realSingers();
    EXPECT_TRUE(singers->hasChunkCache());
    std::string error;
    const std::vector<float> first = singers->singPart(part, error);
    ASSERT_EQ(first.size(), 400u * 480u) << error;
    EXPECT_EQ(singers->chunkCounters().sung, 6);
    const std::set<std::string> files = chunkFiles(cache_);
    ASSERT_EQ(files.size(), 6u);
    for (const std::string& name : files)
    {
        EXPECT_TRUE(isChunkFileName(name)) << name;
        // A file is the bare samples with no header: 150 frames x 480 floats x 4 bytes = 288000.
        EXPECT_EQ(fs::file_size(cache_ + "/" + name), 150u * 480u * 4u);
    }

    // Another singers object (as in a later process): the same inputs give the same keys.
    auto again = realSingers();
    EXPECT_EQ(again->singPart(part, error), first);
    // The counters start from zero in the new object, so 6 means every chunk of this render.
    EXPECT_EQ(again->chunkCounters().fromCache, 6);
    EXPECT_EQ(again->chunkCounters().sung, 0);
    EXPECT_EQ(chunkFiles(cache_), files);

    // A new part seed changes "noise" and "sine", so every key.
    AiPrep reseeded = part;
    reseeded.seed = 12;
    EXPECT_EQ(again->singPart(reseeded, error).size(), first.size());
    EXPECT_EQ(again->chunkCounters().fromCache, 6);
    EXPECT_EQ(again->chunkCounters().sung, 6);
    EXPECT_EQ(chunkFiles(cache_).size(), 12u);
}

TEST_F(ChunkCacheTest, ChunksAreWrittenOnlyWithMoreThanFourGibibytesFree)
{
    struct Row
    {
        const char* what;
        FreeSpaceQuery query;
        std::size_t files;
    };
    // More than 4 GiB must be free: 4294967296 bytes write nothing, one byte more writes both
    // chunks. The failed query reports a huge figure but returns false, so the figure must not be
    // used.
    const Row rows[] = {
        {"exactly 4 GiB", test::spaceOf(4294967296ull), 0},
        {"a byte more", test::spaceOf(4294967297ull), 2},
        {"failed query", [](const std::string&, std::uint64_t& available) {
             available = std::numeric_limits<std::uint64_t>::max();
             return false;
         }, 0},
    };
    const AiPrep part = test::makePart(200);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Files left by the row before would be hits and bring sung below 2. standInSingers makes
        // the folder again.
        fs::remove_all(cache_);
        test::StandInSingModel* model = nullptr;
        auto singers = standInSingers(model);
        singers->setFreeSpaceQuery(row.query);
        std::string error;
        EXPECT_EQ(singers->singPart(part, error).size(), 200u * 480u) << error;
        EXPECT_EQ(singers->chunkCounters().sung, 2);
        EXPECT_EQ(chunkFiles(cache_).size(), row.files);
    }
}

TEST_F(ChunkCacheTest, TheRealFreeSpaceQueryDecides)
{
    auto singers = AiSingers::create();
    std::string error;
    ASSERT_TRUE(loadAiSingers(*singers, aiFolder_, error)) << error;
    singers->setChunkCache(cache_, kLimit);
    // fs::space needs an existing path, so this must follow setChunkCache.
    const bool room = fs::space(cache_).available > 4294967296ull;
    EXPECT_EQ(singers->singPart(test::makePart(150), error).size(), 150u * 480u) << error;
    EXPECT_EQ(chunkFiles(cache_).size(), room ? 1u : 0u);
}

TEST_F(ChunkCacheTest, FailedChunksCacheNothing)
{
    test::StandInSingModel* model = nullptr;
    auto singers = standInSingers(model);
    // One missing sample fails the chunk: singPart gives an empty vector, and not even a temporary
    // file may remain.
    model->shortBy = 1;
    std::string error;
    EXPECT_TRUE(singers->singPart(test::makePart(200), error).empty());
    EXPECT_EQ(error, "AI singers: the model gave 71999 of 72000 samples");
    EXPECT_TRUE(chunkFiles(cache_).empty());
}

TEST_F(ChunkCacheTest, DamagedOrShortFilesAreMissesAndWrittenAnew)
{
    test::StandInSingModel* model = nullptr;
    auto singers = standInSingers(model);
    const AiPrep part = test::makePart(200); // 2 chunks
    std::string error;
    const std::vector<float> first = singers->singPart(part, error);
    const std::set<std::string> files = chunkFiles(cache_);
    ASSERT_EQ(files.size(), 2u);
    const std::string damaged = cache_ + "/" + *files.begin();
    const std::string shortened = cache_ + "/" + *files.rbegin();

    const auto readAll = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<char> original = readAll(damaged);
    {
        // Opening with both in and out keeps the contents; out alone would empty the file. Byte
        // 4000 is the start of sample 1000, and since the size stays right, the NaN alone gives
        // the damage away.
        std::fstream file(damaged, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(4000);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        file.write(reinterpret_cast<const char*>(&nan), sizeof nan);
    }
    fs::resize_file(shortened, fs::file_size(shortened) - 4);

    EXPECT_EQ(singers->singPart(part, error), first);
    // 2 from the first render plus 2 now: both files were misses.
    EXPECT_EQ(singers->chunkCounters().sung, 4);
    EXPECT_EQ(singers->chunkCounters().fromCache, 0);
    EXPECT_EQ(readAll(damaged), original);
    EXPECT_EQ(fs::file_size(shortened), 150u * 480u * 4u);

    // A longer file is a hit; its surplus is ignored.
    std::ofstream(shortened, std::ios::binary | std::ios::app).write("abcd", 4);
    EXPECT_EQ(singers->singPart(part, error), first);
    EXPECT_EQ(singers->chunkCounters().fromCache, 2);

    // A pipe under an entry's name is a miss at once, never opened for a blocking read.
    fs::remove(damaged);
    ASSERT_EQ(::mkfifo(damaged.c_str(), 0600), 0);
    std::vector<float> chunk(150u * 480u);
    EXPECT_FALSE(readCachedChunk(damaged, chunk.data(), chunk.size()));
}

TEST_F(ChunkCacheTest, PruningKeepsRecentChunksAndLeavesOtherFilesAlone)
{
    fs::create_directories(cache_);
    const auto now = fs::file_time_type::clock::now();
    const auto write = [&](const std::string& name, std::size_t bytes, std::chrono::minutes age) {
        const std::string path = cache_ + "/" + name;
        // The unnamed stream closes at the end of this statement. That must happen before the age
        // is set, or its final write would renew the time.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        fs::last_write_time(path, now - age);
        return path;
    };
    const std::string key(64, 'a');
    const auto keyed = [](char ch) { return std::string(63, 'b') + ch; };
    // Four entries of 1000 bytes meet a limit of 2500. The newest two make 2000 and stay; a third
    // would make 3000, so older and oldest go.
    const std::string oldest = write(keyed('1') + ".f32", 1000, std::chrono::minutes(300));
    const std::string older = write(keyed('2') + ".f32", 1000, std::chrono::minutes(240));
    const std::string recent = write(keyed('3') + ".f32", 1000, std::chrono::minutes(180));
    const std::string newest = write(keyed('4') + ".f32", 1000, std::chrono::minutes(120));
    // Temporary files go by age, even when they are tiny: 61 minutes is old enough, 30 is not.
    const std::string oldTemp = write(key + ".f32.tmp-140234", 10, std::chrono::minutes(61));
    const std::string freshTemp = write(key + ".f32.tmp-140235", 10, std::chrono::minutes(30));
    // None of these three has the name of a cache entry: two hold no key at all, and the third has
    // its key in capitals. They aren't counted either, since 5000 bytes each would leave no room
    // for a chunk under the limit.
    const std::string notes = write("notes.txt", 5000, std::chrono::minutes(600));
    const std::string otherF32 = write("recording.f32", 5000, std::chrono::minutes(600));
    const std::string upperKey = write(std::string(64, 'A') + ".f32", 5000, std::chrono::minutes(600));
    // Here tmp- is followed by x1 instead of a number, so the file is left alone despite its age.
    const std::string otherTemp = write(key + ".f32.tmp-x1", 10, std::chrono::minutes(600));
    fs::create_directories(cache_ + "/sub");

    auto singers = AiSingers::create();
    singers->setChunkCache(cache_, 2500);
    singers->pruneChunkCache();
    for (const std::string& gone : {oldest, older, oldTemp})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const std::string& kept : {recent, newest, freshTemp, notes, otherF32, upperKey, otherTemp})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(cache_ + "/sub"));

    // No cache folder: nothing happens.
    auto none = AiSingers::create();
    none->pruneChunkCache();
    EXPECT_FALSE(none->hasChunkCache());
}

TEST_F(ChunkCacheTest, AHitRenewsItsFileSoPruningKeepsIt)
{
    test::StandInSingModel* model = nullptr;
    auto singers = standInSingers(model);
    std::string error;
    const AiPrep used = test::makePart(150, 1);
    const AiPrep unused = test::makePart(150, 2);
    singers->singPart(used, error);
    // Read while the folder holds a single file, so it must be the used part's.
    const std::string usedFile = *chunkFiles(cache_).begin();
    singers->singPart(unused, error);
    std::string unusedFile;
    for (const std::string& name : chunkFiles(cache_))
        if (name != usedFile)
            unusedFile = name;
    // Both written two hours ago; then the used one is hit again.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(cache_ + "/" + usedFile, past);
    // The unused file is a second newer, so without the renewal on a hit, pruning would delete the
    // used one.
    fs::last_write_time(cache_ + "/" + unusedFile, past + std::chrono::seconds(1));
    singers->singPart(used, error);
    EXPECT_EQ(singers->chunkCounters().fromCache, 1);

    // Room for exactly one chunk of 288000 bytes; a total equal to the limit is kept.
    singers->setChunkCache(cache_, 150u * 480u * 4u);
    singers->pruneChunkCache();
    EXPECT_EQ(chunkFiles(cache_), std::set<std::string>{usedFile});
}

TEST_F(ChunkCacheTest, AFolderThatCannotBeMadeMeansNoCache)
{
    temp_.write("plain-file", "x");
    auto singers = AiSingers::create();
    singers->setChunkCache(temp_.pathFor("plain-file/chunks"), 123);
    EXPECT_FALSE(singers->hasChunkCache());
    // The limit is stored even when the folder can't be made.
    EXPECT_EQ(singers->cacheLimit(), 123u);
    singers->setChunkCache("", 5);
    EXPECT_FALSE(singers->hasChunkCache());
    singers->setChunkCache(cache_, 7);
    // A failed attempt doesn't stick: a usable folder set later turns the cache on.
    EXPECT_TRUE(singers->hasChunkCache());
    EXPECT_TRUE(fs::is_directory(cache_));
}

} // namespace
} // namespace torvalune
