/*
 * Keeps one shared set of studio voices for the process and loads it when a caller first needs it.
 * A lookup checks the cache, then takes the load lock, checks again, loads with only that lock
 * held, and stores the result under the cache lock. Clearing and swapping the loader take the
 * cache lock alone, so neither waits for a running load.
 */
#include "plugin/jobs/StudioVoicesCache.h"

#include "settings/ProductFolders.h"

#include <mutex>
#include <utility>

namespace torvalune {

namespace {

struct VoicesCache
{
    std::mutex cacheLock; // guards voices and loader
    std::mutex loadLock;  // one load at a time; taken before cacheLock
    std::shared_ptr<studio::StudioVoices> voices;
    StudioVoicesLoader loader;
};

VoicesCache& cache()
{
    static VoicesCache* instance = new VoicesCache(); // outlives every processor, never destroyed
    return *instance;
}

std::shared_ptr<studio::StudioVoices> loadFromDisk(std::string& error)
{
    auto voices = std::make_shared<studio::StudioVoices>();
    setProductFolder("Halvestra 2", true);
    if (!voices->load(studio::studioVoicesFolder(), error))
        return nullptr;
    return voices;
}

} // namespace

std::shared_ptr<studio::StudioVoices> getStudioVoices(std::string& error, bool loadIfMissing,
                                                      const std::atomic<std::int32_t>& liveProcessors)
{
    auto& c = cache();
    {
        const std::lock_guard lock(c.cacheLock);
        if (c.voices != nullptr || !loadIfMissing)
            return c.voices;
    }
    const std::lock_guard load(c.loadLock);
    StudioVoicesLoader loader;
    {
        // A caller that waited on loadLock finds the set the previous holder stored and does not
        // load it again.
        const std::lock_guard lock(c.cacheLock);
        if (c.voices != nullptr)
            return c.voices;
        // Copied so that the loader runs without cacheLock; replacing it during a load affects
        // later loads only.
        loader = c.loader;
    }
    auto voices = loader ? loader(error) : loadFromDisk(error);
    if (voices == nullptr)
        return nullptr;
    {
        const std::lock_guard lock(c.cacheLock);
        if (liveProcessors.load() > 0)
            c.voices = voices;
    }
    return voices;
}

void clearStudioVoices()
{
    auto& c = cache();
    std::shared_ptr<studio::StudioVoices> released;
    {
        const std::lock_guard lock(c.cacheLock);
        released = std::move(c.voices);
        c.voices = nullptr;
    }
    released.reset(); // outside the lock: the set may be destroyed here
}

void setStudioVoicesLoader(StudioVoicesLoader loader)
{
    auto& c = cache();
    const std::lock_guard lock(c.cacheLock);
    c.loader = std::move(loader);
}

} // namespace torvalune
