#include "engine/offline/OfflinePrerender.h"

#include "banks/DevelopmentBank.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace torvalune {
namespace {

// One pre-render shard as the studio renderer runs it: a 30 s lead at 48 kHz with a 1 s tail,
// 96 singers asked for, the shard's 24 slots (every fourth), slot-only. "realtime" is seconds of
// audio per second of work (the aim is above 4).
void BM_PrerenderShard(benchmark::State& state)
{
    const double rate = 48000.0;
    OfflineJob job;
    job.lead.resize(static_cast<std::size_t>(30.0 * rate));
    for (std::size_t i = 0; i < job.lead.size(); ++i)
        job.lead[i] = 0.2f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(i) / rate))
                      * (((i / 24000) % 4) != 3 ? 1.0f : 0.0f);
    job.tailSeconds = 1.0;
    job.settings.source = 1;
    job.settings.people = 64;
    for (SectionSettings& section : job.settings.sections)
    {
        section.enabled = true;
        section.people = 24;
    }
    std::bitset<kSlotCount> shard;
    for (int slot = 0; slot < kSlotCount; slot += 4)
        shard.set(static_cast<std::size_t>(slot));
    const std::shared_ptr<const SingerSourceBank> bank = makeDevelopmentBank(4, 3);

    for (auto _ : state)
    {
        auto performance = std::make_unique<CapturedPerformance>();
        performance->analysis.length = static_cast<std::int64_t>(job.lead.size());
        PrerenderResult result = prerenderPhrases(job, rate, bank, std::move(performance), true, &shard);
        benchmark::DoNotOptimize(result.cache.get());
    }
    const double audioSeconds = 31.0 * static_cast<double>(state.iterations());
    state.counters["realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrerenderShard)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
} // namespace torvalune
