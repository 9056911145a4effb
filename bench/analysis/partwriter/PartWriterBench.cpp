#include "analysis/partwriter/ChordVoicer.h"
#include "analysis/partwriter/TakeWriter.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace torvalune;

// A 180-second lead of 400 notes in C major over a chord every 1.8 s.
VocalAnalysis longLead(std::vector<ChordEvent>& chords)
{
    constexpr double rate = 48000.0;
    VocalAnalysis a;
    a.sampleRate = rate;
    const int pattern[] = {67, 69, 71, 72, 74, 72, 71, 69, 67, 65, 64, 62, 64, 65, 67, 72};
    const double step = 180.0 / 400.0;
    for (int i = 0; i < 400; ++i)
    {
        SungNote n;
        n.start = static_cast<std::int64_t>(i * step * rate);
        n.length = static_cast<std::int32_t>((i % 8 == 7 ? 0.25 : 0.42) * rate);
        n.pitch = pattern[i % 16];
        n.syllable = i;
        a.notes.push_back(n);
        Syllable s;
        s.index = i;
        s.phrase = i / 8;
        a.syllables.push_back(s);
    }
    const int roots[] = {0, 5, 7, 0, 9, 2, 7, 0};
    const int types[] = {0, 0, 8, 0, 1, 7, 0, 0};
    for (int i = 0; i < 100; ++i)
    {
        ChordEvent e;
        e.start = static_cast<std::int64_t>(i * 1.8 * rate);
        e.chord.root = roots[i % 8];
        e.chord.type = static_cast<std::uint8_t>(types[i % 8]);
        chords.push_back(e);
    }
    return a;
}

void fourTakesOfA180SecondLead(benchmark::State& state)
{
    std::vector<ChordEvent> chords;
    const VocalAnalysis lead = longLead(chords);
    const auto style = static_cast<std::uint8_t>(state.range(0));
    for (auto _ : state)
    {
        ChordVoicer voicer;
        WrittenTakes takes = writeTakes(voicer, lead, chords, Key{}, style, 1234, 0.6f, 1, 0.8f, -2);
        benchmark::DoNotOptimize(takes);
    }
}
BENCHMARK(fourTakesOfA180SecondLead)->Arg(4)->Arg(0)->Arg(10)->Arg(13)->Unit(benchmark::kMillisecond);

void liveChooseVoicing(benchmark::State& state)
{
    ChordVoicer voicer;
    VoicingContext context;
    context.leadPitch = 69;
    context.chord.root = 2;
    context.chord.type = static_cast<std::uint8_t>(state.range(1));
    context.melody = static_cast<std::int32_t>(state.range(2));
    context.hasPrevious = 1;
    Voicing previous;
    previous.soprano = 72;
    previous.alto = 67;
    previous.tenor = 60;
    previous.bass = 48;
    const auto style = static_cast<std::uint8_t>(state.range(0));
    for (auto _ : state)
    {
        Voicing v = voicer.chooseVoicing(context, style, &previous);
        benchmark::DoNotOptimize(v);
    }
    // chooseVoicing need not fill the candidate buffer; count the candidates it chose among.
    state.counters["candidates"] = voicer.enumerateVoicings(context, takeStyle(choirStyle(style), context.takeIndex));
}
// Arguments: style, chord type, melody section (-2 the style's, -1 nobody). CHURCH and GOSPEL
// 7THS & 9THS on a minor triad and on an m9 chord; nobody on the tune is the widest search.
BENCHMARK(liveChooseVoicing)
    ->Args({4, 1, -2})
    ->Args({4, 1, -1})
    ->Args({10, 15, -2})
    ->Args({10, 15, -1})
    ->Unit(benchmark::kMicrosecond);

} // namespace
