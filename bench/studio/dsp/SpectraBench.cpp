#include "studio/dsp/LogMelSpectrum.h"
#include "studio/dsp/Resample.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kPartSeconds = 180.0;

std::vector<float> testSignal(double rate, double seconds)
{
    std::vector<float> x(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.3 * std::sin(0.031 * i) + 0.1 * std::sin(0.37 * i + std::sin(0.0001 * i)));
    return x;
}

// A 180 s part's spectrum with a sung f0 that glides and rests, so many quarter-semitone
// matrices are made.
void smoothBandEnvelope180s(benchmark::State& state)
{
    const int frames = static_cast<int>(kPartSeconds * 44100.0 / 512.0);
    std::vector<float> spectrum(128 * static_cast<std::size_t>(frames));
    std::vector<float> f0(static_cast<std::size_t>(frames));
    for (int t = 0; t < frames; ++t)
    {
        f0[static_cast<std::size_t>(t)] = (t / 40) % 5 == 0 ? 0.0f : static_cast<float>(110.0 * std::exp2((t % 1700) / 700.0));
        for (int b = 0; b < 128; ++b)
            spectrum[static_cast<std::size_t>(b) * frames + t] = static_cast<float>(-4.0 + std::sin(0.2 * b + 0.01 * t));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(torvalune::studio::smoothBandEnvelope(spectrum, f0, frames));
}
BENCHMARK(smoothBandEnvelope180s)->Unit(benchmark::kMillisecond);

// 180 s from 48000 to 44100 Hz; the counter is seconds of audio per second (x real time).
void resampleAudio180s(benchmark::State& state)
{
    const std::vector<float> x = testSignal(48000.0, kPartSeconds);
    for (auto _ : state)
        benchmark::DoNotOptimize(torvalune::studio::resampleAudio(x, 48000.0, 44100.0));
    state.counters["xRealTime"] = benchmark::Counter(kPartSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(resampleAudio180s)->Unit(benchmark::kMillisecond);

} // namespace
