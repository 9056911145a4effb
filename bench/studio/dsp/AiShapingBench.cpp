/*
 * Synthesises a guide and a quieter AI take, derives the spectra and the level envelope from the
 * guide, and times shapeAiPart on them. All inputs are built once before the loop, so only the
 * shaping is timed. The prep points at the local record, which has to stay alive while the loop
 * runs.
 */
#include "studio/dsp/AiShaping.h"

#include "engine/offline/OfflinePrerender.h"
#include "studio/dsp/LevelEnvelopes.h"
#include "studio/dsp/LogMelSpectrum.h"
#include "studio/dsp/Resample.h"
#include "studio/dsp/StudioAiPrep.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using namespace torvalune;
using namespace torvalune::studio;

std::vector<float> sungLine(std::size_t n, double rate, double level)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double hz = 220.0 * std::pow(2.0, std::floor(t / 0.5) * 2.0 / 12.0 - 12.0 * std::floor(t / 6.0) / 12.0);
        double v = 0.0;
        // Harmonics fall off as 1/h and their weights sum to 2.45, so a level of 0.1 keeps samples
        // within 0.245.
        for (int h = 1; h <= 6; ++h)
            v += std::sin(2.0 * 3.141592653589793 * hz * h * t) / h;
        x[i] = static_cast<float>(level * v);
    }
    return x;
}

// The whole shaping of a 180 s part at 48 kHz on one thread: OPERATIC (envelope warp and four EQ
// sections), the guide's vowel colour, the high-note correction, the phase step and the breath
// pass. The counter is seconds of audio per second (x real time).
void shapeAiPart180s(benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr double seconds = 180.0;
    const auto n = static_cast<std::size_t>(rate * seconds);
    const std::vector<float> guide = sungLine(n, rate, 0.1);
    const std::vector<float> ai = sungLine(n, rate, 0.05);

    StudioPart part;
    part.slot = 5;
    part.kind = 0;
    const LogMelSpectrogram spectra = logMelSpectrogram(resampleAudio(guide, rate, 44100.0));
    part.spectra = spectra.bands;
    part.frameCount = spectra.frames;
    // One pitch value per spectrum frame, so this has to follow the frame count.
    part.f0.assign(static_cast<std::size_t>(spectra.frames), 300.0f);

    PrerenderSlot record;
    record.rowsPerSecond = 100.0;
    record.level.assign(static_cast<std::size_t>(seconds * 100.0), 0.5f);
    for (std::size_t j = 0; j < record.level.size(); j += 600)
        for (std::size_t k = j; k < j + 40 && k < record.level.size(); ++k)
            record.level[k] = 0.0f; // a breath every 6 s
    // A level row spans 480 samples, so row 600 starts at sample 288000, or 6 s. Each chunk holds
    // 0.2 s of constant signal at the start of a silent stretch.
    for (std::size_t j = 0; j < record.level.size(); j += 600)
        record.chunks.push_back({static_cast<std::int64_t>(j * 480), std::vector<float>(9600, 0.01f)});

    StudioAiPrep prep;
    prep.finish.rate = rate;
    prep.finish.tone = 1;
    prep.finish.vowelShape = true;
    prep.finish.settingsSeed = 77;
    prep.finish.popPreference = 0.5f;
    prep.finish.guideRecord = &record;
    prep.guideSamples = n;
    prep.guideRms = rmsEnvelope10ms(guide, rate);
    prep.breathQuiet = true;

    for (auto _ : state)
        benchmark::DoNotOptimize(shapeAiPart(part, prep, ai, nullptr, false));
    // The rate multiplies by the iterations: three passes in 6 s of CPU time give 3 * 180 / 6 =
    // 90.
    state.counters["xRealTime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(shapeAiPart180s)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
