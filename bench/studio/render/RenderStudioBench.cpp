#include "studio/RenderStudio.h"

#include "analysis/fixtures/SyntheticVoice.h"
#include "banks/DevelopmentBank.h"
#include "engine/prerender/PhraseCache.h"
#include "studio/render/StudioHelpers.h"

#include "support/ai/SyntheticContent.h"
#include "support/studio/StudioProfileFiles.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace torvalune;
using namespace torvalune::studio;

constexpr double kRate = 48000.0;
constexpr double kLeadSeconds = 180.0;

// The synthetic full-size content encoder and a small full profile.
const StudioVoices& syntheticVoices()
{
    static const std::unique_ptr<StudioVoices> voices = [] {
        auto loaded = std::make_unique<StudioVoices>();
        std::string error;
        if (!loaded->contentEncoder.load(test::syntheticContentPath(), error))
            throw std::runtime_error(error);
        const test::TempFolder temp("torvalune-bench-render");
        const std::string profile = test::fullProfileFileBytes(
            {{"Ada", "woman", 67.0f, ""}, {"Bea", "woman", 62.0f, ""}, {"Cai", "man", 55.0f, ""}, {"Dov", "man", 48.0f, ""}});
        if (!loaded->timbreProfile.load(temp.write("profiles.cvw", profile).string(), error))
            throw std::runtime_error(error);
        return loaded;
    }();
    return *voices;
}

// Three minutes of sung phrases: four vowels on a rising and falling line, then a breath pause.
const std::vector<float>& lead()
{
    static const std::vector<float> samples = [] {
        test::SyntheticVoice voice(kRate);
        const double notes[] = {196.0, 220.0, 246.94, 261.63, 246.94, 220.0};
        int k = 0;
        while (static_cast<double>(voice.position()) < kLeadSeconds * kRate - 3.5 * kRate)
        {
            for (int i = 0; i < 4; ++i, ++k)
                voice.vowel(0.6, notes[k % 6], 700.0, 1200.0 + 100.0 * (k % 3), 2600.0, 0.4);
            voice.silence(0.6);
        }
        std::vector<float> out = voice.samples();
        out.resize(static_cast<std::size_t>(kLeadSeconds * kRate), 0.0f);
        return out;
    }();
    return samples;
}

const CapturedPerformance& performance()
{
    static const std::unique_ptr<CapturedPerformance> learned = [] {
        TakeOptions options;
        return performanceFromAudio(lead().data(), static_cast<int>(lead().size()), kRate, options);
    }();
    return *learned;
}

// A studio render of a 3-minute lead with 24 singers, no AI singing, on 6 threads. Counters: the
// stage times, the guide stage's speed against real time per shard (lead and tail over the guide
// seconds; each of the six shards renders four singers), and the resident memory afterwards.
void BM_RenderStudio(benchmark::State& state)
{
    const StudioVoices& voices = syntheticVoices();
    StudioJob job;
    job.lead = lead();
    job.sampleRate = kRate;
    job.threads = 6;
    job.settings.people = 24;
    const std::shared_ptr<const SingerSourceBank> bank = makeDevelopmentBank(12, 0x6b2f94d3);
    (void)performance();
    StudioResult result;
    for (auto _ : state)
    {
        result = renderStudio(voices, job, std::make_unique<CapturedPerformance>(performance()), bank, nullptr);
        if (!result.error.empty())
        {
            state.SkipWithError(result.error.c_str());
            return;
        }
    }
    state.counters["guideSeconds"] = result.guideSeconds;
    state.counters["contentSeconds"] = result.contentSeconds;
    state.counters["singSeconds"] = result.singSeconds;
    state.counters["totalSeconds"] = result.totalSeconds;
    state.counters["parts"] = static_cast<double>(result.singers.size());
    state.counters["guideTimesRealTimePerShard"] = (kLeadSeconds + 1.0) / result.guideSeconds;
    state.counters["residentGB"] = static_cast<double>(residentMemoryBytes()) / (1024.0 * 1024.0 * 1024.0);
}
BENCHMARK(BM_RenderStudio)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
