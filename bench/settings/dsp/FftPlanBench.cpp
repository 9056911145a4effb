/*
 * Times a forward FFT of 8192 points (init takes the exponent, 2^13) on a fixed two-sine signal
 * with a zero imaginary part.
 */
#include "settings/dsp/FftPlan.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void fftForward8192(benchmark::State& state)
{
    torvalune::FftPlan plan;
    plan.init(13);
    std::vector<float> source(plan.size), re(plan.size), im(plan.size);
    for (int i = 0; i < plan.size; ++i)
        source[i] = std::sin(0.01f * i) + 0.3f * std::sin(0.37f * i);
    for (auto _ : state)
    {
        // The transform overwrites re and im, so both are refilled on each pass, with the clock
        // stopped to leave the copying out.
        state.PauseTiming();
        re = source;
        std::fill(im.begin(), im.end(), 0.0f);
        state.ResumeTiming();
        plan.forward(re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(im.data());
    }
}
BENCHMARK(fftForward8192)->Unit(benchmark::kMicrosecond);

} // namespace
