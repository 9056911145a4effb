#include "studio/pool/ParallelFor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

namespace {

// The pool's own cost for a short loop: 1000 items (one per content frame of a 20 s lead, as the
// timbre-class loop has) on 6 threads, with a body that only stores its index.
void parallelForShortLoop(benchmark::State& state)
{
    std::vector<int> out(1000);
    for (auto _ : state)
    {
        torvalune::studio::parallelFor(1000, 6, [&out](int i) { out[static_cast<std::size_t>(i)] = i; });
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(parallelForShortLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
