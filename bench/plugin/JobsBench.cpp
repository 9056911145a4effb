#include "plugin/TorvaluneProcessor.h"
#include "plugin/BenchLead.h"
#include "settings/dsp/WavFile.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

// A 180 s sung line (a tone a second, with pauses), its performance made once.
struct JobsRig
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::filesystem::path home;
    std::unique_ptr<TorvaluneProcessor> processor;
    std::vector<float> lead;
    std::unique_ptr<CapturedPerformance> performance;

    JobsRig()
        : home(std::filesystem::temp_directory_path() / ("torvalune-jobs-bench-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("TORVALUNE_STATUS_FILE", (home / "status.txt").c_str(), 1);
        processor = std::make_unique<TorvaluneProcessor>();
        lead = bench::steppedLead(kRate, 180.0);
        performance = performanceFromAudio(lead.data(), static_cast<int>(lead.size()), kRate,
                                           processor->makeArrangementRequest());
    }
    ~JobsRig()
    {
        processor.reset();
        ::unsetenv("TORVALUNE_STATUS_FILE");
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

JobsRig& rig()
{
    static JobsRig instance;
    return instance;
}

void BM_SetPerformance180s(benchmark::State& state)
{
    auto& r = rig();
    for (auto _ : state)
    {
        state.PauseTiming();
        auto copy = std::make_unique<CapturedPerformance>(*r.performance);
        state.ResumeTiming();
        r.processor->setPerformance(std::move(copy), &r.lead);
    }
    state.counters["notes"] = static_cast<double>(r.performance->analysis.notes.size());
}
BENCHMARK(BM_SetPerformance180s)->Unit(benchmark::kMillisecond);

// The analysis stage of learning a 180 s lead on its own: the rest of a learn is the read and
// resampling of the file, the content features (none without voices), the saved copy and the
// install measured above.
void BM_AnalyseLead180s(benchmark::State& state)
{
    auto& r = rig();
    for (auto _ : state)
        benchmark::DoNotOptimize(performanceFromAudio(r.lead.data(), static_cast<int>(r.lead.size()), kRate,
                                                      r.processor->makeArrangementRequest()));
}
BENCHMARK(BM_AnalyseLead180s)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// A whole learn of a 180 s vocal file without studio voices, from the request to "Learned: ...",
// the studio render held back.
void BM_LearnVocalFile180s(benchmark::State& state)
{
    auto& r = rig();
    const auto file = (r.home / "lead.wav").string();
    writeWavMono(file, r.lead, kRate);
    r.processor->setJobHandler(JobKind::studioRender, [](JobKind) {});
    for (auto _ : state)
    {
        r.processor->loadVocalFile(file);
        while (!(r.processor->getStatus().startsWith("Learned: lead.wav") && !r.processor->learnBusy.load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.PauseTiming();
        r.processor->clearLearnedVocal();
        r.processor->setStatus("");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LearnVocalFile180s)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_StatusFileWrite(benchmark::State& state)
{
    auto& r = rig();
    for (auto _ : state)
        r.processor->writeStatusFile(true);
}
BENCHMARK(BM_StatusFileWrite)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace torvalune
