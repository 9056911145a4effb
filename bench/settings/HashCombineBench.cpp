/*
 * Times one hashCombine per iteration, feeding each result into the next call so that calls cannot
 * overlap.
 */
#include "settings/HashCombine.h"

#include <benchmark/benchmark.h>

namespace {

void hashChain(benchmark::State& state)
{
    std::uint64_t h = 0;
    std::uint64_t i = 0;
    for (auto _ : state)
    {
        h = torvalune::hashCombine(h, ++i);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(hashChain);

} // namespace
