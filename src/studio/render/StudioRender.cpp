#include "studio/render/StudioRender.h"

#include "engine/prerender/PhraseCache.h"
#include "engine/offline/OfflinePrerender.h"
#include "platform/Environment.h"
#include "settings/styles/ChoirTypeInfo.h"
#include "studio/slots/PartCopy.h"
#include "studio/render/StudioDumps.h"
#include "studio/slots/SlotGuideAnalysis.h"
#include "studio/StudioPart.h"
#include "studio/slots/LeadContent.h"
#include "studio/slots/LeadFrameMaps.h"
#include "studio/slots/RenderPlan.h"
#include "studio/pool/ParallelFor.h"
#include "studio/render/StudioHelpers.h"
#include "studio/slots/AiSlotPrep.h"
#include "studio/slots/SlotSinging.h"
#include "studio/render/SingerChoice.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/dsp/Resample.h"
#include "studio/render/StreamStage.h"
#include "studio/dsp/StudioVoice.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>

namespace torvalune::studio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGuideTailSeconds = 1.0;
constexpr int kMaxGuideShards = 6;

bool cancelled(const StudioProgress* progress)
{
    return progress != nullptr && progress->cancel.load();
}

void setProgress(StudioProgress* progress, double value)
{
    if (progress != nullptr)
        progress->storeProgress(static_cast<float>(value));
}

// What the stages measured; kept when a later stage fails or throws.
struct StageTimes
{
    Clock::time_point start = Clock::now();
    Clock::time_point singStart = start;
    bool singing = false;
};

void fail(StudioResult& result, std::string error)
{
    result.error = std::move(error);
    result.phrases.reset();
    result.singers.clear();
}

// The streamed stage (the rounds and the final writes) over the part jobs' state.
std::string streamParts(const SingContext& sing, const CopyPlan* plan, const StudioJob& job, int threads,
                        Clock::time_point singStart, std::shared_ptr<PhraseCache> studio)
{
    StreamStageInputs stream;
    stream.parts = sing.parts;
    stream.preps = sing.prep->preps;
    stream.outputs = sing.outputs;
    stream.plan = plan;
    stream.copies = sing.copies;
    stream.ai = sing.ai;
    stream.job = &job;
    stream.progress = sing.progress;
    stream.threads = threads;
    stream.profile = sing.profile;
    stream.singStart = singStart;
    stream.madeBy = sing.madeBy;
    return streamStudioStage(stream, std::move(studio));
}

StudioResult renderStages(const StudioVoices& voices, const StudioJob& job,
                          std::unique_ptr<CapturedPerformance> performance,
                          std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress,
                          const GuideRender& guideRender, StudioResult& result, StageTimes& times)
{
    studioCheckpoint("start");
    const bool profile = present("TORVALUNE_STUDIO_PROFILE");
    const AiSingers& ai = *voices.aiSingers;
    const bool aiLoaded = ai.isLoaded();
    const bool streamCapable = aiLoaded && static_cast<bool>(job.onPhrases) && ai.hasChunkCache();
    const double guideEnd = streamCapable ? 0.15 : 0.35;
    const double contentEnd = streamCapable ? 0.20 : 0.45;

    if (!voices.isReady())
    {
        fail(result, "the STUDIO voice files are not installed");
        return std::move(result);
    }
    if (job.lead.empty() || performance == nullptr)
    {
        fail(result, "nothing captured to render");
        return std::move(result);
    }

    const int threads = renderThreadCount(job);

    // Guides.
    OfflineJob guideJob;
    guideJob.settings = job.settings;
    guideJob.settings.dryLevelDb = -60.0f;
    guideJob.settings.blend = 1.0f;
    guideJob.lead = job.lead;
    guideJob.startOffset = job.leadStart;
    guideJob.tailSeconds = kGuideTailSeconds;
    guideJob.bpm = job.bpm;
    guideJob.ppqOffset = job.leadStartPpq;
    guideJob.ppqBarStart = job.barStartPpq;
    guideJob.timeSigNumerator = job.timeSigNumerator;
    guideJob.timeSigDenominator = job.timeSigDenominator;
    guideJob.keepStems = false;
    guideJob.cancel = progress != nullptr ? &progress->cancel : nullptr;

    const int shards = guideShardCount(threads);
    std::atomic<std::int64_t> blocks{0};
    std::vector<PrerenderResult> shardResults(static_cast<std::size_t>(shards));
    std::vector<std::exception_ptr> shardErrors(static_cast<std::size_t>(shards));
    GuideShardContext shardContext;
    shardContext.shards = shards;
    shardContext.job = &job;
    shardContext.templateJob = &guideJob;
    shardContext.sampleRate = job.sampleRate;
    shardContext.seconds = static_cast<double>(job.lead.size()) / job.sampleRate + kGuideTailSeconds;
    shardContext.performance = performance.get();
    shardContext.bank = bank;
    shardContext.progress = progress;
    shardContext.scale = static_cast<float>(guideEnd);
    shardContext.blocks = &blocks;
    shardContext.results = &shardResults;
    shardContext.errors = &shardErrors;
    shardContext.render = guideRender;
    PrerenderResult guides = renderGuides(shardContext);
    shardResults.clear();
    std::array<const PrerenderSlot*, kSlotCount> records{};
    for (const PrerenderSlot& record : guides.slots)
        if (record.slot >= 0 && record.slot < kSlotCount)
            records[static_cast<std::size_t>(record.slot)] = &record;
    // The lead-words gate puts its copies of the records here; the render owns them to its end,
    // since `records` points at them even after a failed part's preparation is dropped.
    std::vector<std::unique_ptr<PrerenderSlot>> gatedRecords(kSlotCount);
    result.guideSeconds = secondsSince(times.start);
    studioCheckpoint("guides");
    if (cancelled(progress))
    {
        fail(result, "cancelled");
        return std::move(result);
    }
    if (guides.cache == nullptr)
    {
        fail(result, "the choir could not be rendered");
        return std::move(result);
    }
    PhraseCache& guideCache = *guides.cache;

    // Lead content.
    const Clock::time_point contentStart = Clock::now();
    std::vector<float> ownContent;
    const std::vector<float>* content = nullptr;
    int contentFrames = 0;
    if (job.leadContent != nullptr && !job.leadContent->empty())
    {
        content = job.leadContent;
        contentFrames = job.leadContentFrames;
    }
    else
    {
        ownContent = encodeLeadContent(voices, job.lead, job.sampleRate, contentFrames, threads);
        content = &ownContent;
    }
    const std::vector<float> lead44 = resampleAudio(job.lead, job.sampleRate, kGridRate);
    result.contentSeconds = secondsSince(contentStart);
    setProgress(progress, contentEnd);
    if (cancelled(progress))
    {
        fail(result, "cancelled");
        return std::move(result);
    }
    if (contentFrames < 1)
    {
        fail(result, "the lead is too short");
        return std::move(result);
    }
    times.singStart = Clock::now();
    times.singing = true;
    studioCheckpoint("content");

    // Parts.
    std::vector<StudioPart> parts;
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        if (!slotHasAudio(guideCache, slot))
            continue;
        StudioPart part;
        part.slot = slot;
        part.section = slot / 24;
        part.kind = choirTypeInfo(job.settings.choirType).sections[part.section].voiceKind;
        parts.push_back(std::move(part));
    }
    const std::vector<float> envelope = leadEnvelope(lead44);
    std::atomic<int> done{0};
    GuideAnalysisContext analysis;
    analysis.parts = &parts;
    analysis.guides = &guideCache;
    analysis.sampleRate = job.sampleRate;
    analysis.records = records.data();
    analysis.leadEnvelope = &envelope;
    analysis.profile = profile;
    analysis.reportProgress = streamCapable;
    analysis.progressStart = static_cast<float>(contentEnd);
    analysis.done = &done;
    analysis.progress = progress;
    parallelFor(static_cast<int>(parts.size()), threads, [&analysis](int p) { analyseSlotGuide(analysis, p); });
    done.store(0);
    if (cancelled(progress))
    {
        fail(result, "cancelled");
        return std::move(result);
    }

    // Singer choice.
    const std::vector<ProfileSinger>& singers = voices.timbreProfile.singers;
    const float preference = popVoicePreference(job.settings.choirType);
    chooseSingers(parts, singers, preference, job.settings.seed, renderExclusionList(aiLoaded, preference));

    // Dump.
    const std::string dumpFolder = valueOf("TORVALUNE_STUDIO_DUMP");
    if (!dumpFolder.empty())
    {
        const bool dumpOnly = present("TORVALUNE_STUDIO_DUMP_ONLY");
        try
        {
            writeStudioDump(dumpFolder, dumpOnly, parts, singers, guideCache, job.sampleRate);
        }
        catch (const std::filesystem::filesystem_error& e)
        {
            // A dump is for inspection only: the render goes on without it.
            if (profile)
                std::printf("  no dump: %s\n", e.what());
        }
        if (dumpOnly)
        {
            fail(result, "dump only");
            return std::move(result);
        }
    }

    // Timbre classes of the lead and the studio cache.
    std::vector<std::int32_t> classes(static_cast<std::size_t>(contentFrames), 0);
    const std::size_t available = content->size() / kContentFrameSize;
    parallelFor(contentFrames, threads, [&](int c) {
        if (static_cast<std::size_t>(c) < available)
            classes[static_cast<std::size_t>(c)] =
                voices.timbreProfile.nearestClass(content->data() + static_cast<std::size_t>(c) * kContentFrameSize);
    });
    auto studio = std::make_shared<PhraseCache>();
    studio->key = guideCache.key;
    studio->sampleRate = guideCache.sampleRate;
    studio->startOffset = guideCache.startOffset;
    studio->source = "studio";

    // Plan.
    const LeadFrameMaps leadMaps = leadFrameMaps(envelope, contentFrames);
    const int partCount = static_cast<int>(parts.size());
    const PlanValues plan = decidePlanValues(aiLoaded, static_cast<bool>(job.onPhrases), ai.hasChunkCache(),
                                             job.aiSungParts, partCount);
    std::vector<std::unique_ptr<StudioAiPrep>> preps(parts.size());
    SilenceFrame silence;
    PrepContext prep;
    prep.parts = &parts;
    prep.guides = &guideCache;
    prep.voices = &voices;
    prep.records = records.data();
    prep.gatedRecords = &gatedRecords;
    prep.settings = &job.settings;
    prep.leadContent = content;
    prep.leadFrames = contentFrames;
    prep.leadEnvelope = &envelope;
    prep.leadMaps = &leadMaps;
    prep.breaths = plan.breaths;
    prep.sampleRate = job.sampleRate;
    prep.progress = progress;
    prep.preps = &preps;
    prep.silence = &silence;

    std::vector<PartCopy> partCopies(parts.size());
    CopyPlan copyPlan;
    copyPlan.source.assign(parts.size(), -1);
    copyPlan.alternative.assign(parts.size(), -1);
    copyPlan.usedAsSource.assign(parts.size(), false);
    CopyContext copies;
    copies.parts = &parts;
    copies.preps = &preps;
    copies.records = records.data();
    copies.sampleRate = job.sampleRate;
    copies.copies = &partCopies;
    copies.plannedSource = &copyPlan.source;
    copies.plannedAlternative = &copyPlan.alternative;
    copies.leadTimbreClasses = &classes;
    copies.profile = &voices.timbreProfile;
    readCopyEnvironment(copies);

    std::vector<std::vector<float>> outputs(parts.size());
    std::vector<std::vector<float>> rawAi(parts.size());
    std::vector<PartMaker> madeBy(parts.size(), PartMaker::studioVoice);
    ReadyFlags ready;
    std::atomic<bool> jobFailed{false};
    std::vector<std::int32_t> plannedJobs;
    StudioVoiceContext voice;
    voice.parts = &parts;
    voice.guides = &guideCache;
    voice.sampleRate = job.sampleRate;
    voice.arrangementSeed = job.settings.seed;
    voice.popPreference = preference;
    voice.timbreClasses = &classes;
    voice.profile = &voices.timbreProfile;
    readStudioVoiceEnvironment(voice);
    SingContext sing;
    sing.parts = &parts;
    sing.guides = &guideCache;
    sing.prep = &prep;
    sing.ai = voices.aiSingers.get();
    sing.aiSinging = plan.aiSinging;
    sing.streaming = plan.stream;
    sing.copyPlanning = plan.copyPlanning;
    sing.voice = &voice;
    sing.copies = &copies;
    sing.plan = &copyPlan;
    sing.jobs = &plannedJobs;
    sing.outputs = &outputs;
    sing.rawAi = &rawAi;
    sing.madeBy = &madeBy;
    sing.ready = &ready;
    sing.failed = &jobFailed;
    sing.done = &done;
    sing.progress = progress;
    sing.profile = profile;

    if (plan.copyPlanning)
    {
        parallelFor(partCount, threads, [&](int p) {
            prepareAiSlot(prep, p);
            if (plan.stream)
                raiseProgress(sing, 0.28, 0.4);
        });
        done.store(0);
        if (cancelled(progress))
        {
            fail(result, "cancelled");
            return std::move(result);
        }
        copyPlan = makeCopyPlan(parts, preps, copies, job.sampleRate, plan.aiSungParts);
        if (profile)
        {
            std::vector<std::string> names;
            for (const StudioPart& part : parts)
                names.push_back(singers[static_cast<std::size_t>(part.singer)].name);
            printPlanStatistics(copyPlan, parts, preps, copies, names);
            if (present("TORVALUNE_STUDIO_PLAN_ONLY"))
            {
                fail(result, "plan only");
                return std::move(result);
            }
        }
    }

    // Part jobs.
    if (plan.copyPlanning && !sing.streaming)
    {
        plannedJobs = plannedJobOrder(copyPlan);
        ready.ready.assign(parts.size(), 0);
        runPlannedJobs(sing, threads);
    }
    else
    {
        runPlainJobs(sing, threads);
    }
    if (cancelled(progress))
    {
        fail(result, "cancelled");
        return std::move(result);
    }
    studioCheckpoint("parts prepared");
    if (sing.streaming)
    {
        const std::string streamed = streamParts(sing, plan.copyPlanning ? &copyPlan : nullptr, job, threads, times.singStart, studio);
        if (!streamed.empty())
        {
            fail(result, streamed);
            return std::move(result);
        }
    }
    else
    {
        for (std::size_t p = 0; p < parts.size(); ++p)
            studio->slots[static_cast<std::size_t>(parts[p].slot)] = std::move(outputs[p]);
    }

    studioCheckpoint("done");
    if (aiLoaded)
    {
        if (profile)
        {
            const AiChunkCounters counters = ai.chunkCounters();
            std::printf("  AI singers' chunks so far: %d sung, %d taken from earlier renders, %d quiet (not sung)\n",
                        counters.sung, counters.fromCache, counters.quiet);
        }
        voices.aiSingers->pruneChunkCache();
    }
    if (cancelled(progress))
    {
        fail(result, "cancelled");
        return std::move(result);
    }

    result.singSeconds = secondsSince(times.singStart);
    for (const StudioPart& part : parts)
    {
        const auto p = static_cast<std::size_t>(&part - parts.data());
        result.singers.push_back(
            SlotSinger{part.slot, singers[static_cast<std::size_t>(part.singer)].name, part.tract, madeBy[p]});
    }
    result.phrases = std::move(studio);
    result.totalSeconds = secondsSince(times.start);
    setProgress(progress, 1.0);
    return std::move(result);
}

} // namespace

int guideShardCount(int threads)
{
    return std::clamp(threads, 1, kMaxGuideShards);
}

StudioResult renderStudioWith(const StudioVoices& voices, const StudioJob& job,
                              std::unique_ptr<CapturedPerformance> performance,
                              std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress,
                              const GuideRender& guideRender)
{
    StudioResult result;
    StageTimes times;
    std::string reason;
    try
    {
        return renderStages(voices, job, std::move(performance), std::move(bank), progress, guideRender, result, times);
    }
    catch (const std::bad_alloc&)
    {
        reason = "not enough memory";
    }
    catch (const std::exception& e)
    {
        reason = e.what();
    }
    catch (...)
    {
        reason = "unknown error";
    }
    fail(result, "the choir could not be rendered (" + reason + ")");
    if (times.singing)
        result.singSeconds = secondsSince(times.singStart);
    result.totalSeconds = secondsSince(times.start);
    return result;
}

StudioResult renderStudio(const StudioVoices& voices, const StudioJob& job,
                          std::unique_ptr<CapturedPerformance> performance,
                          std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress)
{
    return renderStudioWith(voices, job, std::move(performance), std::move(bank), progress, GuideRender{});
}

} // namespace torvalune::studio
