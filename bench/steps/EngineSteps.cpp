// Runs one of the engine's hot steps a fixed number of times, so that its instruction count can
// be taken with callgrind (only measuredSteps is counted, see the README) and its wall-clock
// median read off a pinned run:
//
//     torvalune_engine_steps stage|cache|units [steps] [floor]
//
// "floor" runs the stage on its SSE2 kernels instead of the widest path the processor has (the
// cache step always runs the widest).
//
// stage: both stages of FullStage, 100 choir voices and the lead, one 128-sample step;
// cache: the live engine playing a fitting 96-slot cache, one 512-sample host block;
// units: 96 unit singers, one 128-sample engine step.

#include "core/LiveCacheRig.h"
#include "stage/StageRig.h"
#include "voice/units/UnitChoirRig.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace torvalune::bench;

// The steps whose instructions are counted; each one's wall time goes into times.
template <typename Step>
__attribute__((noinline)) void measuredSteps(Step& step, int count, std::vector<double>& times)
{
    for (int i = 0; i < count; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
}

template <typename Step>
int run(const char* name, Step step, int count, double voiceSamples, double budgetUs)
{
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    measuredSteps(step, count, times);
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("%s: %d steps, median %.1f us a step, %.2f %% of its %.1f us, %.0f voice-samples a step\n", name,
                count, median, 100.0 * median / budgetUs, budgetUs, voiceSamples);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* what = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const bool floor = argc > 3 && std::strcmp(argv[3], "floor") == 0;
    if (std::strcmp(what, "stage") == 0)
    {
        auto stage = std::make_unique<FullStage>();
        if (floor)
            stage->choir.kernelPath = stage->lead.kernelPath = torvalune::StageKernelPath::Sse2;
        for (int i = 0; i < 50; ++i) // settle the first taps and transitions
            stage->step();
        return run("stage", [&] { stage->step(); }, count, 101.0 * kStageStep, 1e6 * kStageStep / kStageRate);
    }
    if (std::strcmp(what, "cache") == 0)
    {
        LiveCacheEngine rig;
        return run("cache", [&] { rig.block(); }, count, 96.0 * LiveCacheEngine::kBlock,
                   1e6 * LiveCacheEngine::kBlock / 48000.0);
    }
    if (std::strcmp(what, "units") == 0)
    {
        Choir choir(unitBank(), true);
        for (int i = 0; i < 400; ++i) // past the onsets
            choir.runStep();
        return run("units", [&] { choir.runStep(); }, count, static_cast<double>(kSingers) * kStep, 1e6 * kStepSeconds);
    }
    std::fprintf(stderr, "usage: %s stage|cache|units [steps] [floor]\n", argv[0]);
    return 2;
}
