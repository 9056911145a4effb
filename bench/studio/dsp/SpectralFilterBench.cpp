#include "studio/dsp/SpectralFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// 20 s of a part at 48 kHz with a varying target and the phase step, on one thread; the counter
// is seconds of audio per second (x real time).
void spectralFilter48k(benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr double seconds = 20.0;
    std::vector<float> x(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.3 * std::sin(0.05 * i) + 0.1 * std::sin(0.31 * i));
    const int frames = static_cast<int>(seconds * 44100.0 / 512.0) + 2;
    std::vector<float> target(128 * static_cast<std::size_t>(frames));
    for (int b = 0; b < 128; ++b)
        for (int t = 0; t < frames; ++t)
            target[static_cast<std::size_t>(b) * frames + t] = static_cast<float>(1.5 * std::sin(0.1 * b + 0.02 * t));
    const bool guard = state.range(0) != 0;
    std::vector<float> f0(static_cast<std::size_t>(frames), 415.0f);
    torvalune::studio::SpectralFilterOptions options;
    options.phaseSeed = 0x2545F4914F6CDD1Dull;
    options.guard = guard;
    options.f0 = &f0;
    for (auto _ : state)
        benchmark::DoNotOptimize(torvalune::studio::spectralFilter(x, rate, target, frames, options));
    state.counters["xRealTime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(spectralFilter48k)->Arg(0)->Arg(1)->ArgName("guard")->Unit(benchmark::kMillisecond);

} // namespace
