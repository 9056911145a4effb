#include "analysis/records/VocalAnalysis.h"
#include "settings/PhonemeTable.h"

#include <benchmark/benchmark.h>

namespace {

// A long restored timeline: 50,000 syllables "M AA" with one note each. Building the phrases runs
// on the worker after every restore and arrangement; attaching the notes must stay near linear.
void rebuildPhrasesFiftyThousandNotes(benchmark::State& state)
{
    torvalune::VocalAnalysis a;
    const auto count = static_cast<std::int64_t>(state.range(0));
    a.length = 1000 * count;
    for (std::int64_t k = 0; k < count; ++k)
    {
        torvalune::PhonemeEvent m;
        m.phoneme = torvalune::phonemeFromName("M");
        m.start = 1000 * k;
        torvalune::PhonemeEvent aa;
        aa.phoneme = torvalune::phonemeFromName("AA");
        aa.start = 1000 * k + 300;
        a.events.push_back(m);
        a.events.push_back(aa);
        torvalune::SungNote n;
        n.start = 1000 * k + 320;
        n.length = 600;
        a.notes.push_back(n);
    }
    for (auto _ : state)
    {
        a.rebuildPhrases();
        benchmark::DoNotOptimize(a.notes.back().syllable);
    }
}
BENCHMARK(rebuildPhrasesFiftyThousandNotes)->Arg(50000)->Unit(benchmark::kMillisecond);

} // namespace
