/*
 * Times the export of a 180 s song to six stems, once playing a ready-made phrase cache and once
 * without one, so that the two costs can be compared. Both benchmarks go through exportOnce, which
 * builds a new engine and new writers for each iteration off the clock and times renderStems. The
 * lead, performance, bank and settings are made once and shared, so neither case pays for them in
 * its figure. The encoded bytes go to a stream that discards them.
 */
#include "banks/DevelopmentBank.h"
#include "plugin/jobs/StemRender.h"
#include "plugin/jobs/StemWriter.h"
#include "plugin/BenchLead.h"
#include "settings/presets/PresetLibrary.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;
constexpr double kLeadSeconds = 180.0;

// Takes the bytes and keeps only the position: the figures are the render's and the WAV
// encoding's, not the disk's.
class NullStream final : public juce::OutputStream
{
public:
    void flush() override {}
    bool setPosition(juce::int64 position) override
    {
        // Seeks are accepted and remembered so that a writer that goes back to complete its header
        // carries on as it would with a real file.
        position_ = position;
        return true;
    }
    juce::int64 getPosition() override { return position_; }
    bool write(const void*, std::size_t bytes) override
    {
        position_ += static_cast<juce::int64>(bytes);
        return true;
    }

private:
    juce::int64 position_ = 0;
};

// A 180 s sung line (a tone a second, with pauses) and its performance, made once.
struct ExportRig
{
    std::vector<float> lead;
    std::unique_ptr<CapturedPerformance> performance;
    std::shared_ptr<const SingerSourceBank> bank{makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed)};
    ChoirSettings settings = presetAt(0).settings;

    ExportRig()
    {
        // The lead must be filled before the performance is derived from it; its 8640000 samples
        // fit the int count.
        lead = bench::steppedLead(kRate, kLeadSeconds);
        performance = performanceFromAudio(lead.data(), static_cast<int>(lead.size()), kRate, TakeOptions{});
        settings.source = 1;
        settings.quality = 1;
        settings.dryLevelDb = -60.0f;
        settings.blend = 1.0f;
        for (auto& section : settings.sections)
        {
            section.enabled = true;
            section.people = 24; // 96 singers
        }
    }
};

ExportRig& rig()
{
    // Built on the first call, which exportOnce makes ahead of its timed loop, and kept until the
    // program exits.
    static ExportRig instance;
    return instance;
}

// A cache laid at the performance's start: 96 slots over the whole export.
std::shared_ptr<const PhraseCache> fittingCache(std::int64_t length)
{
    auto cache = std::make_shared<PhraseCache>();
    cache->key = 1;
    cache->sampleRate = kRate;
    cache->startOffset = 0;
    cache->source = "studio";
    for (std::size_t s = 0; s < cache->slots.size(); ++s)
    {
        auto& slot = cache->slots[s];
        slot.resize(static_cast<std::size_t>(length));
        // Each slot gets its own pitch, from 110 Hz in slot 0 to 110 + 3 * 95 = 395 Hz in slot 95,
        // so no two slots hold the same audio.
        const double f = 110.0 + 3.0 * static_cast<double>(s);
        for (std::size_t i = 0; i < slot.size(); ++i)
            slot[i] = static_cast<float>(0.01 * std::sin(2.0 * M_PI * f * static_cast<double>(i) / kRate));
    }
    return cache;
}

void exportOnce(benchmark::State& state, const std::shared_ptr<const PhraseCache>& cache)
{
    auto& r = rig();
    for (auto _ : state)
    {
        state.PauseTiming();
        ChoirEngine engine;
        engine.acceptsPositionMatch = true;
        engine.prepare(kRate, 256);
        engine.setVoiceThreads(exportVoiceThreads());
        engine.setBank(r.bank);
        // The engine takes ownership, so it is given a copy and the shared original remains for
        // the next iteration.
        engine.setPerformance(std::make_unique<CapturedPerformance>(*r.performance));
        if (cache != nullptr)
            engine.setPhraseCache(cache, 0);
        std::vector<StemWriter> stems;
        // The opener ignores the file it is asked for, so the folder below serves only to form
        // names.
        const StemStreamOpener open = [](const juce::File&) { return std::make_unique<NullStream>(); };
        const juce::File folder("/nonexistent");
        for (const auto& [name, pair] : {std::pair{"Full Choir", 0}, std::pair{"Sopranos", 1}, std::pair{"Altos", 2},
                                         std::pair{"Tenors", 3}, std::pair{"Basses", 4}, std::pair{"Room", 5}})
            openStemWriter(stems, folder, "Bench", name, pair, kRate, open);
        StemRenderRequest request;
        // The request borrows the samples and the settings by pointer; both belong to the static
        // rig and so outlive the render.
        request.lead = r.lead.data();
        request.leadCount = static_cast<std::int64_t>(r.lead.size());
        request.sampleRate = kRate;
        request.settings = &r.settings;
        state.ResumeTiming();
        const auto end = renderStems(engine, stems, request);
        benchmark::DoNotOptimize(end);
        state.PauseTiming();
        closeStemWriters(stems);
        // The timer has to be running again when the loop comes round, as the benchmark library
        // stops it itself at the end.
        state.ResumeTiming();
    }
    // Seconds of song exported per second: the real-time factor.
    state.counters["x_realtime"] = benchmark::Counter(kLeadSeconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_Export180sPlayingFitting96SlotCache(benchmark::State& state)
{
    // Static, so the repetitions share one cache of 185 s: 96 slots * 8880000 samples * 4 bytes,
    // about 3.41 GB. The 5 s beyond the lead leave room for an export that runs past it.
    static const auto cache = fittingCache(static_cast<std::int64_t>(kRate * (kLeadSeconds + 5.0)));
    exportOnce(state, cache);
}
BENCHMARK(BM_Export180sPlayingFitting96SlotCache)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_Export180sSinging96UnitVoices(benchmark::State& state)
{
    exportOnce(state, nullptr);
}
// One export per repetition, three times over, shows the spread between runs. With wall time the
// rate counter divides 180 s by the elapsed seconds: an export of 9 s reads as 20.
BENCHMARK(BM_Export180sSinging96UnitVoices)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

} // namespace
} // namespace torvalune
