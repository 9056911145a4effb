/*
 * Times pitch detection at two sample rates on a window synthesised once and reused on each pass.
 * The detector must be set up before the window is made, because its windowSize gives the buffer
 * length.
 */
#include "settings/dsp/PitchDetector.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// One detection per iteration on a voiced window (a 218 Hz tone with harmonics).
void detect(benchmark::State& state, double rate, float minHz)
{
    torvalune::PitchDetector detector;
    detector.setup(rate, minHz, 1100.0f, 40.0f);
    std::vector<float> window(static_cast<std::size_t>(detector.windowSize()));
    // Phase advance per sample: one period of the tone is about 220 samples at 48 kHz and about 73
    // at 16 kHz.
    const double w = 2.0 * 3.14159265358979323846 * 218.0 / rate;
    for (std::size_t i = 0; i < window.size(); ++i)
        window[i] = static_cast<float>(std::sin(w * i) + 0.5 * std::sin(2.0 * w * i) + 0.25 * std::sin(3.0 * w * i));
    for (auto _ : state)
    {
        torvalune::PitchEstimate e = detector.detect(window.data());
        benchmark::DoNotOptimize(e);
    }
    state.counters["maxLag"] = detector.maxLag();
}

void pitchDetect48k(benchmark::State& state) { detect(state, 48000.0, 62.0f); }
void pitchDetect16k(benchmark::State& state) { detect(state, 16000.0, 60.0f); }
BENCHMARK(pitchDetect48k)->Unit(benchmark::kMicrosecond);
BENCHMARK(pitchDetect16k)->Unit(benchmark::kMicrosecond);

} // namespace
