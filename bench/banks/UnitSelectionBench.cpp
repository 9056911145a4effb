#include "banks/PitchMarks.h"
#include "banks/UnitSelection.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// One note start on a singer with 64 recorded vowels in the wanted row: the audio thread's cost
// per voice and note.
void voicedUnitForNote(benchmark::State& state)
{
    torvalune::SingerSource singer;
    singer.sampled = true;
    for (int i = 0; i < 64; ++i)
    {
        torvalune::BankUnit unit;
        unit.unitClass = torvalune::kUnitClassVoiced;
        unit.vowelRow = 2;
        unit.pitchHz = 110.0f * std::exp2(static_cast<float>(i % 24) / 12.0f);
        unit.dynamic = i % 3;
        singer.units.addUnit(unit);
    }
    torvalune::UnitRequest request;
    request.vowelRow = 2;
    request.pitchHz = 196.0f;
    request.level = 0.6f;
    for (auto _ : state)
    {
        ++request.variant;
        benchmark::DoNotOptimize(singer.voicedUnitFor(request));
    }
}
BENCHMARK(voicedUnitForNote);

// Pitch marks of a two-second recording at 48 kHz, as the loader finds them for each unit.
void pitchMarksTwoSeconds(benchmark::State& state)
{
    std::vector<float> x(96000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(6.2831853f * 220.0f * static_cast<float>(i) / 48000.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(torvalune::findPitchMarks(x.data(), static_cast<std::int32_t>(x.size()), 48000.0, 220.0f));
}
BENCHMARK(pitchMarksTwoSeconds)->Unit(benchmark::kMicrosecond);

} // namespace
