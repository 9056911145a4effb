/*
 * Measures what one studio render job costs a TorvaluneProcessor in memory and time, with the
 * singing replaced by a stub that returns constant samples. A synthetic lead is written to a
 * temporary folder and loaded, which sets off a first render outside the timed loop; the loop then
 * changes the choir and requests another. The stub takes its readings as a render starts and keeps
 * weak pointers to the caches it made, so the counters show how many earlier ones were still held.
 * The peak is a high-water mark that cannot fall, so it is read in order: before, after the first
 * render, at the end.
 */
#include "plugin/TorvaluneProcessor.h"

#include "engine/prerender/PrerenderKey.h"
#include "plugin/jobs/HeldRenders.h"
#include "plugin/jobs/StudioVoicesCache.h"
#include "settings/dsp/WavFile.h"
#include "studio/StudioVoices.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;
constexpr double kLeadSeconds = 180.0;

// A figure of /proc/self/status in bytes: "VmHWM:" the peak resident memory so far, "VmRSS:" the
// resident memory now.
double statusBytes(const std::string& field)
{
    // The kernel prints a name, padding and a count in kB: "VmRSS:   2048 kB" becomes 2048 * 1024
    // = 2097152 bytes, as stod skips the padding and stops at the unit. A missing file or field
    // gives 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(field.size())) * 1024.0;
    return 0.0;
}

double peakResidentBytes()
{
    return statusBytes("VmHWM:");
}

bool waitUntil(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Job 7 of a learned 180 s lead with a stand-in renderer that allocates and fills what the real
// one returns for a full choir: 96 slots of lead + 1 s. Only the job's own memory and time are
// measured, not the render's work.
void BM_StudioRenderJob96Slots180s(benchmark::State& state)
{
    // Declared first so that it is destroyed last, after the processor that relies on JUCE.
    juce::ScopedJuceInitialiser_GUI juce;
    const auto home = std::filesystem::temp_directory_path() / ("torvalune-render-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setStudioVoicesLoader([](std::string&) { return std::make_shared<studio::StudioVoices>(); });

    std::vector<float> lead(static_cast<std::size_t>(kRate * kLeadSeconds));
    double phase = 0.0;
    for (std::size_t i = 0; i < lead.size(); ++i)
    {
        const auto second = static_cast<int>(static_cast<double>(i) / kRate);
        if (second % 8 == 7)
            continue;
        // Phase is summed in cycles, so a pitch step makes no jump in the waveform. Second 3 gives
        // (3 * 5) % 12 = 3 semitones above 220 Hz, about 261.6 Hz; second 7 stays silent and
        // leaves the phase where it was.
        phase += 220.0 * std::pow(2.0, ((second * 5) % 12) / 12.0) / kRate;
        lead[i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * phase));
    }
    const auto file = (home / "lead.wav").string();
    writeWavMono(file, lead, kRate);
    lead = {};

    auto processor = std::make_unique<TorvaluneProcessor>();
    processor->prepareToPlay(kRate, 512);
    for (const char* id : {"s_people", "a_people", "t_people", "b_people"})
        processor->setParameter(id, 24.0f);
    int renders = 0;
    // Every render, watched without holding it: what is still alive when the next one starts and
    // after the last one was handed over.
    std::vector<std::weak_ptr<const PhraseCache>> made;
    double aliveAtStartBytes = 0.0, residentAtStartBytes = 0.0;
    long holdersAtStart = 0;
    processor->setStudioRenderer([&](const studio::StudioVoices&, const studio::StudioJob& job,
                                     std::unique_ptr<CapturedPerformance> performance,
                                     std::shared_ptr<const SingerSourceBank> bank, studio::StudioProgress*) {
        // Cleared at each start, so the counters describe the last render alone.
        aliveAtStartBytes = 0.0;
        holdersAtStart = 0;
        for (const auto& watched : made)
            if (const auto earlier = watched.lock())
            {
                aliveAtStartBytes += static_cast<double>(renderAudioBytes(*earlier));
                // lock() adds an owner of its own, hence the - 1.
                holdersAtStart += earlier.use_count() - 1;
            }
        residentAtStartBytes = statusBytes("VmRSS:");
        auto cache = std::make_shared<PhraseCache>();
        cache->key = prerenderKey(*performance, job.settings, bank.get());
        cache->startOffset = job.leadStart;
        cache->sampleRate = job.sampleRate;
        cache->source = "studio";
        const auto length = job.lead.size() + static_cast<std::size_t>(job.sampleRate);
        // assign writes every sample, so the pages become resident: 96 slots of 181 s at 48 kHz
        // take 96 * 8688000 * 4 bytes, about 3.34 GB.
        for (auto& slot : cache->slots)
            slot.assign(length, 0.01f);
        studio::StudioResult result;
        // Has to come before the move below, which leaves cache empty.
        made.push_back(cache);
        result.phrases = std::move(cache);
        result.singers.resize(96);
        ++renders;
        return result;
    });
    // Both 2 and 3 end the wait, but only 2 counts as a finished first render below.
    const auto settled = [&] {
        return !processor->jobsArePending() && !processor->learnBusy.load()
               && (processor->studioState.load() == 2 || processor->studioState.load() == 3);
    };

    const double before = peakResidentBytes();
    processor->loadVocalFile(file);
    if (!waitUntil(settled) || processor->studioState.load() != 2)
    {
        state.SkipWithError(("the first render did not finish: " + processor->getStatus().toStdString()).c_str());
        return;
    }
    const double afterFirst = peakResidentBytes();
    int choir = 0;
    for (auto _ : state)
    {
        processor->setParameter("choir", static_cast<float>(++choir % 11));
        processor->requestStudioRender();
        if (!waitUntil(settled))
            state.SkipWithError("the render did not finish");
    }
    int alive = 0;
    for (const auto& watched : made)
        alive += watched.expired() ? 0 : 1;
    state.counters["renders"] = renders;
    state.counters["aliveAfter"] = alive;
    state.counters["earlierAtLastStartGB"] = aliveAtStartBytes / 1e9;
    state.counters["holdersAtLastStart"] = static_cast<double>(holdersAtStart);
    state.counters["residentAtLastStartGB"] = residentAtStartBytes / 1e9;
    state.counters["held"] = static_cast<double>(processor->copyHeldRenders().size());
    state.counters["peakBeforeGB"] = before / 1e9;
    state.counters["peakFirstRenderGB"] = afterFirst / 1e9;
    state.counters["peakGB"] = peakResidentBytes() / 1e9;
    state.SetLabel(processor->getStatus().toStdString());

    // The renderer refers to locals of this function, so the processor goes while they still
    // exist, and before its home folder is removed.
    processor.reset();
    setStudioVoicesLoader({});
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}
// Wall time is reported because this thread mostly sleeps in waitUntil, where CPU time would show
// little.
BENCHMARK(BM_StudioRenderJob96Slots180s)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
} // namespace torvalune
