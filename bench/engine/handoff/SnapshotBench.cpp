#include "engine/handoff/SeqlockSnapshot.h"
#include "engine/handoff/StageSnapshot.h"

#include <benchmark/benchmark.h>

namespace torvalune {
namespace {

// What the engine's publishSnapshot adds per step once the draft is filled: one record copy into
// the atomic words between two counter increments.
void BM_PublishSnapshot(benchmark::State& state)
{
    SeqlockSnapshot<StageSnapshot> snapshot;
    StageSnapshot draft;
    for (auto _ : state)
    {
        draft.outputPeak += 1.0f;
        snapshot.publish(draft);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof(StageSnapshot)));
}
BENCHMARK(BM_PublishSnapshot);

// A reader's copy with no writer running (the first try succeeds).
void BM_ReadSnapshot(benchmark::State& state)
{
    SeqlockSnapshot<StageSnapshot> snapshot;
    StageSnapshot out;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(snapshot.read(out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof(StageSnapshot)));
}
BENCHMARK(BM_ReadSnapshot);

} // namespace
} // namespace torvalune
