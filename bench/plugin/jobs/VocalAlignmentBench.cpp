#include "plugin/jobs/VocalAlignment.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

// Noise under a level envelope that changes every 50 to 300 ms.
std::vector<float> bursts(double seconds, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(-45.0, -6.0), length(0.05, 0.3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < out.size();)
    {
        const auto gain = static_cast<float>(std::pow(10.0, level(random) / 20.0));
        const auto n = static_cast<std::size_t>(length(random) * kRate);
        for (std::size_t k = 0; k < n && i < out.size(); ++k, ++i)
            out[i] = gain * noise(random);
    }
    return out;
}

// One alignment try: a 180 s vocal against the 24 s ring (less the half second kept clear),
// which heard the vocal from 100 s on.
void BM_AlignTry180sVocalAgainst24sRing(benchmark::State& state)
{
    const auto vocal = bursts(180.0, 11);
    const auto from = static_cast<std::ptrdiff_t>(100.0 * kRate);
    const std::vector<float> heard(vocal.begin() + from, vocal.begin() + from + static_cast<std::ptrdiff_t>(23.5 * kRate));
    for (auto _ : state)
    {
        const auto match = matchVocalToHost(heard, vocal, kRate);
        if (match.outcome != VocalMatch::Outcome::found)
            state.SkipWithError("not found");
        benchmark::DoNotOptimize(match.offset);
    }
}
BENCHMARK(BM_AlignTry180sVocalAgainst24sRing)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace torvalune
