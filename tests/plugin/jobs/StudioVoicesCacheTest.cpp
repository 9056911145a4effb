/*
 * Checks the cache that lets all processors share one loaded set of studio voices. A set is kept
 * only while the live processor count is above zero, and the flag passed to getStudioVoices
 * decides whether a miss may load. Two tests replace the loader to count loads, and the last one
 * uses the disk loader to see its error.
 */
#include "plugin/jobs/StudioVoicesCache.h"

#include "plugin/TorvaluneProcessor.h"
#include "support/PluginTestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace torvalune {
namespace {

using test::PluginTestHost;

// Counts loads through the loader seam; restores the disk loader at the end.
struct CountingLoader
{
    std::atomic<int> loads{0};
    CountingLoader()
    {
        // The lambda holds this object's address, so the loader has to be uninstalled before the
        // object goes, which the destructor does.
        setStudioVoicesLoader([this](std::string&) {
            loads.fetch_add(1);
            // A new set on every call means that equal pointers can only come from the cache.
            return std::make_shared<studio::StudioVoices>();
        });
    }
    ~CountingLoader() { setStudioVoicesLoader({}); }
};

TEST(StudioVoicesCache, TwoProcessorsShareOneLoad)
{
    CountingLoader loader;
    std::shared_ptr<studio::StudioVoices> first;
    {
        PluginTestHost a;
        PluginTestHost b;
        std::string error;
        EXPECT_EQ(getStudioVoices(error, false, TorvaluneProcessor::liveProcessors), nullptr); // asking without loading loads nothing
        first = getStudioVoices(error, true, TorvaluneProcessor::liveProcessors);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(getStudioVoices(error, true, TorvaluneProcessor::liveProcessors), first);
        EXPECT_EQ(getStudioVoices(error, false, TorvaluneProcessor::liveProcessors), first);
        EXPECT_EQ(loader.loads.load(), 1);
    }
    // The last processor emptied the cache; the holder keeps its set alive.
    std::string error;
    EXPECT_EQ(getStudioVoices(error, false, TorvaluneProcessor::liveProcessors), nullptr);
    // A count of one shows that the cache has really let go and that this pointer is the sole
    // owner.
    EXPECT_EQ(first.use_count(), 1);
}

TEST(StudioVoicesCache, ALoadWithoutAProcessorIsReturnedButNotKept)
{
    CountingLoader loader;
    // With a processor still alive the first load would be kept, and the count at the end would be
    // 1 instead of 2.
    ASSERT_EQ(TorvaluneProcessor::liveProcessors.load(), 0);
    std::string error;
    EXPECT_NE(getStudioVoices(error, true, TorvaluneProcessor::liveProcessors), nullptr);
    EXPECT_EQ(getStudioVoices(error, false, TorvaluneProcessor::liveProcessors), nullptr);
    EXPECT_NE(getStudioVoices(error, true, TorvaluneProcessor::liveProcessors), nullptr);
    EXPECT_EQ(loader.loads.load(), 2);
}

TEST(StudioVoicesCache, AnEmptyVoicesFolderGivesTheLoadersError)
{
    PluginTestHost host;
    const auto empty = host.home().pathFor("empty-voices");
    std::filesystem::create_directories(empty);
    // Set after the host was built, so the folder has to be looked up when the load happens.
    host.environment().set("TORVALUNE_STUDIO_VOICES", empty);
    std::string error;
    EXPECT_EQ(getStudioVoices(error, true, TorvaluneProcessor::liveProcessors), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find("content.cvw"), std::string::npos) << error;
}

} // namespace
} // namespace torvalune
