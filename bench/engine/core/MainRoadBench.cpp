/*
 * Times one 512-sample host block of an engine playing its phrase cache, first with the cache
 * alone and then with voices holding a chord as well. Each benchmark builds its own rig, checks
 * that the cache is in use, then times the block calls; the difference between the two is the cost
 * of the voices' control work.
 */
#include "LiveCacheRig.h"

#include <benchmark/benchmark.h>

namespace torvalune {
namespace {

using bench::LiveCacheEngine;

void BM_LiveEngineCacheThroughTheStage(benchmark::State& state)
{
    // The constructor already runs 200 blocks, more than one 187-block lap of the track, so setup
    // and the first wrap stay untimed.
    LiveCacheEngine rig;
    // An error set before the loop makes it run no iterations, so a rig without its cache reports
    // no misleadingly low time.
    if (!EngineTestAccess::usePrerendered(*rig.engine))
        state.SkipWithError("the cache does not play");
    for (auto _ : state)
        rig.block();
    state.SetItemsProcessed(state.iterations() * LiveCacheEngine::kBlock);
    // Seconds of processing per second of audio: the share of one core the engine needs.
    state.counters["core"] = benchmark::Counter(static_cast<double>(state.iterations()) * LiveCacheEngine::kBlock / 48000.0,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveEngineCacheThroughTheStage)->Unit(benchmark::kMicrosecond);

void BM_LiveEngineCacheWithControlOnlyVoices(benchmark::State& state)
{
    LiveCacheEngine rig(true);
    if (!EngineTestAccess::usePrerendered(*rig.engine))
        state.SkipWithError("the cache does not play");
    // Up to six of the 96 voices may be silent.
    if (EngineTestAccess::stepSoundingCount(*rig.engine) < 90)
        state.SkipWithError("the voices do not sound");
    for (auto _ : state)
        rig.block();
    state.SetItemsProcessed(state.iterations() * LiveCacheEngine::kBlock);
    // Read after the loop, so it shows whether the chord lasted through the timed blocks.
    state.counters["sounding"] = static_cast<double>(EngineTestAccess::stepSoundingCount(*rig.engine));
    // A block holds 10.67 ms of audio, so 1.067 ms of work per block gives 0.1.
    state.counters["core"] = benchmark::Counter(static_cast<double>(state.iterations()) * LiveCacheEngine::kBlock / 48000.0,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveEngineCacheWithControlOnlyVoices)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace torvalune
