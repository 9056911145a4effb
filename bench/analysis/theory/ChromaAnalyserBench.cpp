#include "analysis/theory/ChromaAnalyser.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// One hop of side-chain audio in 128-sample blocks, as the engine feeds it: one frame analysis
// per iteration. It runs inside the audio callback, so it must stay far below a hop's duration.
void chromaAnalyserHop(benchmark::State& state)
{
    torvalune::ChromaAnalyser analyser;
    analyser.prepare(48000.0);
    std::vector<float> hop(torvalune::ChromaAnalyser::kHop);
    for (std::size_t i = 0; i < hop.size(); ++i)
        hop[i] = 0.2f * std::sin(0.0342f * i) + 0.2f * std::sin(0.0431f * i) + 0.2f * std::sin(0.0513f * i);
    for (auto _ : state)
    {
        for (std::size_t pos = 0; pos < hop.size(); pos += 128)
            analyser.push(hop.data() + pos, 128);
        benchmark::DoNotOptimize(analyser.currentChord());
    }
}
BENCHMARK(chromaAnalyserHop)->Unit(benchmark::kMicrosecond);

void detectChordFourNotes(benchmark::State& state)
{
    std::uint32_t mask = 0x891; // C E G B
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(torvalune::detectChord(mask, 0));
        mask = ((mask << 1) | (mask >> 11)) & 0xFFFu;
    }
}
BENCHMARK(detectChordFourNotes);

} // namespace
