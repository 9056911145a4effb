#include "studio/slots/PartCopy.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using namespace torvalune::studio;

// 180 s of a copy read from its source through a time map that moves between unison and a whole
// tone above, with or without an alternative blended in over a third of the frames. The counter
// is seconds of copy per second (x real time).
void readCopy180s(benchmark::State& state)
{
    constexpr double seconds = 180.0;
    const auto n = static_cast<std::int64_t>(48000.0 * seconds);
    const std::size_t frames = static_cast<std::size_t>(seconds * 100.0);
    std::vector<float> source(static_cast<std::size_t>(n) + 48000 * 20);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<float>(0.2 * std::sin(0.03 * static_cast<double>(i)) + 0.1 * std::sin(0.21 * static_cast<double>(i)));

    PartCopy copy;
    copy.source = 1;
    copy.timeMap.resize(frames + 1);
    double t = 0.02;
    for (std::size_t j = 0; j <= frames; ++j)
    {
        copy.timeMap[j] = t;
        t += 0.01 * ((j / 300) % 2 == 0 ? 1.0 : 1.122);
    }
    const bool alternative = state.range(0) != 0;
    if (alternative)
    {
        copy.alternative = 2;
        copy.altTimeMap = copy.timeMap;
        copy.altWeights.assign(frames + 1, 0.0f);
        for (std::size_t j = 0; j <= frames; ++j)
            copy.altWeights[j] = (j / 100) % 3 == 0 ? 1.0f : 0.0f;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(readCopy(copy, source.data(), 0, static_cast<std::int64_t>(source.size()),
                                          alternative ? source.data() : nullptr, 0,
                                          static_cast<std::int64_t>(source.size()), 0, n));
    state.counters["xRealTime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(readCopy180s)->Arg(0)->Arg(1)->ArgName("alternative")->Unit(benchmark::kMillisecond);

} // namespace
