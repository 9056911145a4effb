#include "StageRig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using torvalune::bench::FullStage;
using torvalune::bench::kStageRate;
using torvalune::bench::kStageStep;

void runSteps(benchmark::State& state, bool sweep)
{
    auto stage = std::make_unique<FullStage>();
    for (int i = 0; i < 50; ++i) // settle the first taps and transitions
        stage->step();
    std::vector<double> times;
    times.reserve(1 << 20);
    std::int64_t steps = 0;
    for (auto _ : state)
    {
        if (sweep)
        {
            // Every voice recomputes, at most once per 30 ms transition.
            stage->mics.mainLevel = 0.5f + 0.5f * static_cast<float>(steps % 100) / 100.0f;
            stage->choir.setMicrophones(stage->mics);
            stage->lead.setMicrophones(stage->mics);
        }
        const auto start = std::chrono::steady_clock::now();
        stage->step();
        const auto end = std::chrono::steady_clock::now();
        if (times.size() < times.capacity())
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        ++steps;
        benchmark::DoNotOptimize(stage->out.data());
        benchmark::ClobberMemory();
    }
    // The worst step, and the 99th percentile, which a busy machine disturbs less.
    std::sort(times.begin(), times.end());
    if (!times.empty())
    {
        state.counters["worst_step_us"] = times.back();
        state.counters["p99_step_us"] = times[times.size() * 99 / 100];
    }
    state.counters["step_budget_us"] = 1e6 * kStageStep / kStageRate;
}

// 96 singers and 4 ensemble layers on the choir's stage plus the lead's stage, nothing changing.
void fullStageSteady(benchmark::State& state)
{
    runSteps(state, false);
}
BENCHMARK(fullStageSteady)->Unit(benchmark::kMicrosecond);

// The same with the main level changing every step.
void fullStageLevelSweep(benchmark::State& state)
{
    runSteps(state, true);
}
BENCHMARK(fullStageLevelSweep)->Unit(benchmark::kMicrosecond);

} // namespace
