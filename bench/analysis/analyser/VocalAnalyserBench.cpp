/*
 * Measures how much CPU time the vocal analyser needs per second of singing. A synthetic
 * one-second line is made once and then passed through one analyser in blocks of 512 samples,
 * again and again. The analyser is prepared only once, so its state carries over from one
 * iteration to the next.
 */
#include "analysis/analyser/VocalAnalyser.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace torvalune;

// Discards all events; only the frame's f0 is marked as used.
struct NullSink final : AnalyzerSink
{
    void frame(std::uint64_t, const AnalysisFrame& f) override { benchmark::DoNotOptimize(f.f0); }
    void phoneme(const PhonemeEvent&) override {}
    void note(std::int64_t, std::int32_t, bool, float) override {}
    void activity(std::int64_t, bool) override {}
};

// One second of a sung line: 250 ms notes of six harmonics with vibrato, every fourth a pause.
std::vector<float> sungSecond(double rate)
{
    std::vector<float> x(static_cast<std::size_t>(rate));
    double phase = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const int note = static_cast<int>(t * 4.0);
        // From 0.75 s on the samples keep their initial zeros, which makes the pause.
        if (note == 3)
            continue;
        // Notes rise by whole tones, 196, 220 and about 247 Hz, with a vibrato of 1 % at 5.5 Hz.
        const double hz = 196.0 * std::pow(2.0, note * 2 / 12.0) * (1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * 5.5 * t));
        // Adding up the phase keeps the wave continuous when the pitch changes.
        phase += hz / rate;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h)
            v += std::sin(2.0 * std::numbers::pi * h * phase) / h;
        x[i] = static_cast<float>(0.2 * v);
    }
    return x;
}

// CPU time per second of audio is reported as "cpu_per_audio_s" (the real-time factor).
void BM_VocalAnalyserProcess(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const std::vector<float> audio = sungSecond(rate);
    VocalAnalyser analyser;
    analyser.prepare(rate);
    NullSink sink;
    constexpr std::int32_t block = 512;
    for (auto _ : state)
    {
        // The last block may be shorter: 44100 samples are 86 full blocks and one of 68.
        for (std::size_t at = 0; at < audio.size(); at += block)
            analyser.process(audio.data() + at,
                             static_cast<std::int32_t>(std::min<std::size_t>(block, audio.size() - at)), &sink);
    }
    // Each iteration is one second of audio, so the inverted rate is seconds per second: 20 ms per
    // iteration shows as 0.02.
    state.counters["cpu_per_audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VocalAnalyserProcess)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

} // namespace
