#include "UnitChoirRig.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using torvalune::bench::Choir;
using torvalune::bench::developmentBank;
using torvalune::bench::kStepSeconds;
using torvalune::bench::unitBank;

void runChoir(benchmark::State& state, const torvalune::SingerSourceBank& bank, bool sing)
{
    Choir choir(bank, sing);
    for (int i = 0; i < 400; ++i) // past the onsets
        choir.runStep();
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        choir.runStep();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["stepShare%"] = 100.0 * seconds / static_cast<double>(state.iterations()) / kStepSeconds;
}

// 96 singers on the parametric path, one 128-sample step per iteration.
void parametricSingers(benchmark::State& state)
{
    runChoir(state, developmentBank(), true);
}
BENCHMARK(parametricSingers)->Unit(benchmark::kMicrosecond);

// 96 singers from recorded units.
void unitSingers(benchmark::State& state)
{
    runChoir(state, unitBank(), true);
}
BENCHMARK(unitSingers)->Unit(benchmark::kMicrosecond);

// 96 silent renderers: the idle rule should make them cost almost nothing.
void idleSingers(benchmark::State& state)
{
    runChoir(state, unitBank(), false);
}
BENCHMARK(idleSingers)->Unit(benchmark::kMicrosecond);

} // namespace
