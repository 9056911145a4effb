/*
 * Times one whole studio render per setting, with generated tones standing in for the guide and
 * test singers for the AI voices. Voices, profile and lead content are built before the timed
 * loop, so only renderStudioWith is measured. The run and chunk counts are cumulative, so they are
 * read once before the loop and subtracted after it.
 */
#include "ai/AiSingers.h"
#include "engine/prerender/PhraseCache.h"
#include "studio/render/StudioRender.h"
#include "studio/render/StudioHelpers.h"

#include "support/TempFolder.h"
#include "support/studio/StudioProfileFiles.h"
#include "support/studio/ToneGuides.h"
#include "support/studio/StudioVoicesFiles.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace torvalune;
using namespace torvalune::studio;

constexpr double kRate = 48000.0;
constexpr double kLeadSeconds = 20.0;
constexpr int kChunkFrames = 150;

// 80 parts, 20 per section, all singing one 220 Hz line, as a guide render would give them.
GuideRender eightyParts()
{
    return [](const OfflineJob& job, double rate, std::shared_ptr<const SingerSourceBank>,
              std::unique_ptr<CapturedPerformance>, bool, const std::bitset<kSlotCount>* wanted) {
        PrerenderResult result = test::emptyGuideResult(job, rate);
        const auto n = static_cast<std::size_t>(prerenderLength(job, rate));
        for (int slot = 0; slot < kSlotCount; ++slot)
        {
            // Slots go in groups of 24 with the first 20 used: 19 gets a tone, 20 to 23 stay as
            // the empty result left them, 24 starts the next group. A null wanted set means no
            // filtering.
            if (slot % 24 >= 20 || (wanted != nullptr && !wanted->test(static_cast<std::size_t>(slot))))
                continue;
            test::addToneSlot(result, slot, n, rate);
        }
        return result;
    };
}

// A 20 s lead rendered into 80 parts by stand-in AI singers (chunks of 150 frames), w = 0 (every
// part sung) or w = 10 (copy planning), on 6 threads. Counters: model runs (chunk runs), chunks
// sung, parts copied, the sing stage's seconds and the resident memory afterwards.
void BM_ChunkRunsWithCopyPlanning(benchmark::State& state)
{
    const auto sung = static_cast<std::int32_t>(state.range(0));
    auto control = std::make_shared<test::SingModelControl>();
    test::ReadyVoicesParts parts;
    parts.chunkFrames = kChunkFrames;
    // The benchmark keeps its own reference to the control, so the run count can be read before
    // and after the render.
    parts.sing = control;
    parts.singers = {"Ada", "Bea", "Cai", "Dov"};
    auto voices = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)), parts);
    const test::TempFolder temp("torvalune-bench-copies");
    std::string error;
    const std::string profile = test::fullProfileFileBytes(
        {{"Ada", "woman", 57.0f, ""}, {"Bea", "woman", 57.0f, ""}, {"Cai", "man", 57.0f, ""}, {"Dov", "man", 57.0f, ""}});
    if (!voices->timbreProfile.load(temp.write("profiles.cvw", profile).string(), error))
        throw std::runtime_error(error);
    // 50 content frames per second, so 20 s gives 1000 frames of zeros. The job holds only a
    // pointer to this vector, which must outlive every render.
    std::vector<float> content(static_cast<std::size_t>(kLeadSeconds * 50) * kContentFrameSize, 0.0f);
    StudioJob job;
    job.lead.assign(static_cast<std::size_t>(kLeadSeconds * kRate), 0.1f);
    job.threads = 6;
    job.leadContent = &content;
    job.leadContentFrames = static_cast<std::int32_t>(kLeadSeconds * 50);
    job.aiSungParts = sung;
    StudioResult result;
    const int runsBefore = control->runs.load();
    const AiChunkCounters before = voices->aiSingers->chunkCounters();
    for (auto _ : state)
    {
        result = renderStudioWith(*voices, job, std::make_unique<CapturedPerformance>(), nullptr, nullptr, eightyParts());
        // A failed render leaves before the counters are set, so no figures from a partial result
        // are reported.
        if (!result.error.empty())
        {
            state.SkipWithError(result.error.c_str());
            return;
        }
    }
    // Copies and singSeconds come from the last result alone, while the run counts span the whole
    // loop; they describe the same render because the registration asks for one iteration.
    int copies = 0;
    for (const SlotSinger& singer : result.singers)
        copies += singer.madeBy == PartMaker::copy ? 1 : 0;
    state.counters["modelRuns"] = control->runs.load() - runsBefore;
    state.counters["chunksSung"] = voices->aiSingers->chunkCounters().sung - before.sung;
    state.counters["partsCopied"] = copies;
    state.counters["singSeconds"] = result.singSeconds;
    state.counters["residentGB"] = static_cast<double>(residentMemoryBytes()) / (1024.0 * 1024.0 * 1024.0);
}
// The argument is w. Real time is used because CPU time of the calling thread would miss work done
// on other threads.
BENCHMARK(BM_ChunkRunsWithCopyPlanning)->Arg(0)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
