#pragma once

#include "studio/StudioVoices.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace torvalune {

// The process-wide studio voices: loaded on first need by whichever thread asks, shared by
// pointer, stored only while a processor lives (the processors' live count, passed in, above 0).
//
// Threads: any thread except the audio thread. The load lock is always taken before the cache
// lock, and the cache lock is never held while loading, so a caller that does not load never
// waits for a load.
//
// The cached set, or, when none is cached and loadIfMissing is true, a set loaded now (returned
// even when the last processor went meanwhile and it is not stored: liveProcessors is read again
// after the load). Null with the loader's message in error when loading failed.
std::shared_ptr<studio::StudioVoices> getStudioVoices(std::string& error, bool loadIfMissing,
                                                      const std::atomic<std::int32_t>& liveProcessors);

// Empties the cache; the set is freed outside the lock when its last user lets go.
void clearStudioVoices();

// Loads one set: null with a message on failure. The default loader reads the studio voices
// folder; tests install their own (an empty loader restores the default).
using StudioVoicesLoader = std::function<std::shared_ptr<studio::StudioVoices>(std::string& error)>;
void setStudioVoicesLoader(StudioVoicesLoader loader);

} // namespace torvalune
