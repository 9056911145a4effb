#include "engine/stage/StageAcoustics.h"
#include "engine/stage/StageFormation.h"

#include "analysis/partwriter/LiveVoicing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace torvalune;

constexpr double kRate = 48000.0;
constexpr std::int32_t kStep = 128; // one engine step at 48 kHz: 2.67 ms

// The choir's stage with 96 singers in the classical formation and the four ensemble layers, and
// the lead's stage, set up the way the engine's settings pass does it.
struct FullStage
{
    StageAcoustics choir;
    StageAcoustics lead;
    std::vector<std::vector<float>> input; // 100 voices' samples for one step
    std::vector<float> leadInput;
    std::vector<float> out = std::vector<float>(10 * kStep); // 4 section pairs + room pair
    MicSettings mics;

    FullStage()
    {
        StageLayout layout;
        initVoiceSlots(layout);
        layoutStage(layout, {24, 24, 24, 24}, StageLayoutParams{});
        float maxY = 1.0f, maxAbsX = 1.0f;
        for (std::size_t s = 0; s < 96; ++s)
        {
            maxY = std::max(maxY, layout.position[s][1]);
            maxAbsX = std::max(maxAbsX, std::fabs(layout.position[s][0]));
        }
        for (StageAcoustics* stage : {&choir, &lead})
        {
            stage->prepare(kRate, kStep);
            stage->setRoom(RoomSettings{});
            stage->setMicrophones(mics);
            stage->jumpToTarget = true;
            stage->setStagePoints(layout.sectionCentre, maxY, maxAbsX);
        }
        for (std::int32_t s = 0; s < 96; ++s)
            choir.setVoicePlacement(s, s / 24, layout.position[static_cast<std::size_t>(s)],
                                    layout.facing[static_cast<std::size_t>(s)], true);
        for (std::int32_t k = 0; k < 4; ++k)
            choir.setVoicePlacement(96 + k, k, layout.sectionCentre[static_cast<std::size_t>(k)], {0.0f, -1.0f, 0.0f},
                                    true);
        lead.minimumDistance = 1.5f;
        lead.alignedMainPickup = true;
        lead.distanceCompensatedReflections = true;
        lead.setVoicePlacement(0, 0, {0.0f, 0.4f, 1.6f}, {0.0f, -1.0f, 0.0f}, true);
        lead.setVoiceSeparation(0, 1.0f);

        input.assign(100, std::vector<float>(kStep));
        for (std::size_t v = 0; v < 100; ++v)
            for (std::int32_t i = 0; i < kStep; ++i)
                input[v][static_cast<std::size_t>(i)] =
                    0.1f * std::sin(0.01f * static_cast<float>(v + 1) * static_cast<float>(i));
        leadInput = input[0];
    }

    // Audio thread: one engine step of both stages.
    void step() noexcept
    {
        for (std::int32_t v = 0; v < 100; ++v)
            choir.processVoice(v, input[static_cast<std::size_t>(v)].data(), kStep);
        float* o = out.data();
        const std::array<StereoOut, 4> sections{StereoOut{o, o + kStep}, StereoOut{o + 2 * kStep, o + 3 * kStep},
                                                StereoOut{o + 4 * kStep, o + 5 * kStep},
                                                StereoOut{o + 6 * kStep, o + 7 * kStep}};
        const StereoOut room{o + 8 * kStep, o + 9 * kStep};
        choir.renderBuses(sections, room, kStep);
        lead.processVoice(0, leadInput.data(), kStep);
        lead.renderBuses(sections, room, kStep);
    }
};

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
    state.counters["step_budget_us"] = 1e6 * kStep / kRate;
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
