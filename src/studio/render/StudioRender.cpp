#include "studio/render/StudioRender.h"

#include "engine/offline/OfflinePrerender.h"
#include "engine/prerender/PhraseCache.h"
#include "platform/Environment.h"
#include "settings/styles/ChoirTypeInfo.h"
#include "studio/StudioPart.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/dsp/Resample.h"
#include "studio/dsp/StudioVoice.h"
#include "studio/pool/ParallelFor.h"
#include "studio/render/SingerChoice.h"
#include "studio/render/StreamStage.h"
#include "studio/render/StudioDumps.h"
#include "studio/render/StudioHelpers.h"
#include "studio/slots/AiSlotPrep.h"
#include "studio/slots/LeadContent.h"
#include "studio/slots/LeadFrameMaps.h"
#include "studio/slots/PartCopy.h"
#include "studio/slots/RenderPlan.h"
#include "studio/slots/SlotGuideAnalysis.h"
#include "studio/slots/SlotSinging.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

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

// One render from its inputs to its result: what its steps hand each other. The stage contexts
// are members that point at the other members, so the session never moves. Lives on the driver's
// thread for one call; pool threads reach it only through the stage bodies the steps start.
struct RenderSession
{
    RenderSession(const StudioVoices& voices, const StudioJob& job, std::unique_ptr<CapturedPerformance> performance,
                  std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress,
                  const GuideRender& guideRender, StudioResult& result, StageTimes& times)
        : voices(voices), job(job), performance(std::move(performance)), bank(std::move(bank)), progress(progress),
          guideRender(guideRender), result(result), times(times)
    {
    }
    RenderSession(const RenderSession&) = delete;
    RenderSession& operator=(const RenderSession&) = delete;

    // The call's inputs, and the result and times, which the caller keeps when a step throws.
    const StudioVoices& voices;
    const StudioJob& job;
    std::unique_ptr<CapturedPerformance> performance;
    std::shared_ptr<const SingerSourceBank> bank;
    StudioProgress* progress; // may be null
    const GuideRender& guideRender;
    StudioResult& result;
    StageTimes& times;

    // Fixed at the start.
    bool profile = false;       // TORVALUNE_STUDIO_PROFILE present
    bool aiLoaded = false;
    bool streamCapable = false; // AI singers loaded, an onPhrases callback and a chunk cache
    double guideEnd = 0.35;     // progress at the end of the guide stage
    double contentEnd = 0.45;   // and at the end of the content stage
    int threads = 1;            // for the whole render

    // The guides.
    PrerenderResult guides;
    PhraseCache* guideCache = nullptr;                      // guides.cache once the guide stage made one
    std::array<const PrerenderSlot*, kSlotCount> records{}; // the guide records by slot, null where none
    // The lead-words gate puts its copies of the records here; the render owns them to its end,
    // since `records` points at them even after a failed part's preparation is dropped.
    std::vector<std::unique_ptr<PrerenderSlot>> gatedRecords = std::vector<std::unique_ptr<PrerenderSlot>>(kSlotCount);

    // The lead.
    std::vector<float> ownContent;               // the features when the job brings none
    const std::vector<float>* content = nullptr; // 768 floats per 20 ms lead frame
    int contentFrames = 0;
    std::vector<float> lead44;                   // the lead at 44.1 kHz
    std::vector<float> envelope;                 // its level envelope
    std::vector<std::int32_t> classes;           // the timbre class of every content frame
    LeadFrameMaps leadMaps;

    // The parts and the choir they make.
    std::vector<StudioPart> parts;
    float preference = 0.0f;  // popVoicePreference of the choir type
    std::atomic<int> done{0}; // parts through the pool stage running now
    std::shared_ptr<PhraseCache> studio;
    PlanValues plan;

    // What the part jobs share, per part where a vector.
    std::vector<std::unique_ptr<StudioAiPrep>> preps;
    SilenceFrame silence;
    PrepContext prep;
    std::vector<PartCopy> partCopies;
    CopyPlan copyPlan;
    CopyContext copies;
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<float>> rawAi;
    std::vector<PartMaker> madeBy;
    ReadyFlags ready;
    std::atomic<bool> jobFailed{false};
    std::vector<std::int32_t> plannedJobs;
    StudioVoiceContext voice;
    SingContext sing;
};

int partCount(const RenderSession& s)
{
    return static_cast<int>(s.parts.size());
}

const ProfileSinger& singerOf(const RenderSession& s, const StudioPart& part)
{
    return s.voices.timbreProfile.singers[static_cast<std::size_t>(part.singer)];
}

// A step's way out: the error becomes the render's and no later step runs.
bool stop(RenderSession& s, std::string error)
{
    fail(s.result, std::move(error));
    return false;
}

// The driver's cancel check, made only where a step names it: false, with "cancelled" as the
// error, once the caller has set the cancel flag.
bool notCancelled(RenderSession& s)
{
    if (cancelled(s.progress))
        return stop(s, "cancelled");
    return true;
}

// The start checkpoint and the progress split: a render that can stream ends its guide stage at
// 0.15 and its content stage at 0.2, any other render at 0.35 and 0.45.
bool startRender(RenderSession& s)
{
    studioCheckpoint("start");
    s.profile = present("TORVALUNE_STUDIO_PROFILE");
    const AiSingers& ai = *s.voices.aiSingers;
    s.aiLoaded = ai.isLoaded();
    s.streamCapable = s.aiLoaded && static_cast<bool>(s.job.onPhrases) && ai.hasChunkCache();
    s.guideEnd = s.streamCapable ? 0.15 : 0.35;
    s.contentEnd = s.streamCapable ? 0.20 : 0.45;
    return true;
}

bool checkInputs(RenderSession& s)
{
    if (!s.voices.isReady())
        return stop(s, "the STUDIO voice files are not installed");
    if (s.job.lead.empty() || s.performance == nullptr)
        return stop(s, "nothing captured to render");
    return true;
}

bool chooseThreads(RenderSession& s)
{
    s.threads = renderThreadCount(s.job);
    return true;
}

// The guides' offline job: the job's settings with the dry level at -60 dB and a full blend, its
// lead, start, tempo and metre, a one-second tail and no stems.
OfflineJob guideJobFor(const RenderSession& s)
{
    const StudioJob& job = s.job;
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
    guideJob.cancel = s.progress != nullptr ? &s.progress->cancel : nullptr;
    return guideJob;
}

// Every slot's guide, sung by the choir voice engine on the guide shards, merged into one cache
// whose records are then indexed by slot.
bool renderGuideStage(RenderSession& s)
{
    const OfflineJob guideJob = guideJobFor(s);
    const int shards = guideShardCount(s.threads);
    std::atomic<std::int64_t> blocks{0};
    std::vector<PrerenderResult> shardResults(static_cast<std::size_t>(shards));
    std::vector<std::exception_ptr> shardErrors(static_cast<std::size_t>(shards));
    GuideShardContext shardContext;
    shardContext.shards = shards;
    shardContext.job = &s.job;
    shardContext.templateJob = &guideJob;
    shardContext.sampleRate = s.job.sampleRate;
    shardContext.seconds = static_cast<double>(s.job.lead.size()) / s.job.sampleRate + kGuideTailSeconds;
    shardContext.performance = s.performance.get();
    shardContext.bank = s.bank;
    shardContext.progress = s.progress;
    shardContext.scale = static_cast<float>(s.guideEnd);
    shardContext.blocks = &blocks;
    shardContext.results = &shardResults;
    shardContext.errors = &shardErrors;
    shardContext.render = s.guideRender;
    s.guides = renderGuides(shardContext);
    shardResults.clear();
    for (const PrerenderSlot& record : s.guides.slots)
        if (record.slot >= 0 && record.slot < kSlotCount)
            s.records[static_cast<std::size_t>(record.slot)] = &record;
    s.result.guideSeconds = secondsSince(s.times.start);
    studioCheckpoint("guides");
    if (!notCancelled(s))
        return false;
    if (s.guides.cache == nullptr)
        return stop(s, "the choir could not be rendered");
    s.guideCache = s.guides.cache.get();
    return true;
}

// The lead's content features (the job's when it brings them, else encoded on the render's
// threads) and the lead at 44.1 kHz. The singing stage starts once the lead has a content frame.
bool readLeadContent(RenderSession& s)
{
    const StudioJob& job = s.job;
    const Clock::time_point contentStart = Clock::now();
    if (job.leadContent != nullptr && !job.leadContent->empty())
    {
        s.content = job.leadContent;
        s.contentFrames = job.leadContentFrames;
    }
    else
    {
        s.ownContent = encodeLeadContent(s.voices, job.lead, job.sampleRate, s.contentFrames, s.threads);
        s.content = &s.ownContent;
    }
    s.lead44 = resampleAudio(job.lead, job.sampleRate, kGridRate);
    s.result.contentSeconds = secondsSince(contentStart);
    setProgress(s.progress, s.contentEnd);
    if (!notCancelled(s))
        return false;
    if (s.contentFrames < 1)
        return stop(s, "the lead is too short");
    s.times.singStart = Clock::now();
    s.times.singing = true;
    studioCheckpoint("content");
    return true;
}

// One part per slot with guide audio, in slot order, each analysed from its guide on the pool.
bool analyseParts(RenderSession& s)
{
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        if (!slotHasAudio(*s.guideCache, slot))
            continue;
        StudioPart part;
        part.slot = slot;
        part.section = slot / 24;
        part.kind = choirTypeInfo(s.job.settings.choirType).sections[part.section].voiceKind;
        s.parts.push_back(std::move(part));
    }
    s.envelope = leadEnvelope(s.lead44);
    GuideAnalysisContext analysis;
    analysis.parts = &s.parts;
    analysis.guides = s.guideCache;
    analysis.sampleRate = s.job.sampleRate;
    analysis.records = s.records.data();
    analysis.leadEnvelope = &s.envelope;
    analysis.profile = s.profile;
    analysis.reportProgress = s.streamCapable;
    analysis.progressStart = static_cast<float>(s.contentEnd);
    analysis.done = &s.done;
    analysis.progress = s.progress;
    parallelFor(partCount(s), s.threads, [&analysis](int p) { analyseSlotGuide(analysis, p); });
    s.done.store(0);
    return notCancelled(s);
}

bool chooseAiSingers(RenderSession& s)
{
    s.preference = popVoicePreference(s.job.settings.choirType);
    chooseSingers(s.parts, s.voices.timbreProfile.singers, s.preference, s.job.settings.seed,
                  renderExclusionList(s.aiLoaded, s.preference));
    return true;
}

// The parts and their guides on disk when TORVALUNE_STUDIO_DUMP names a folder; with
// TORVALUNE_STUDIO_DUMP_ONLY the render ends there.
bool dumpParts(RenderSession& s)
{
    const std::string dumpFolder = valueOf("TORVALUNE_STUDIO_DUMP");
    if (dumpFolder.empty())
        return true;
    const bool dumpOnly = present("TORVALUNE_STUDIO_DUMP_ONLY");
    try
    {
        writeStudioDump(dumpFolder, dumpOnly, s.parts, s.voices.timbreProfile.singers, *s.guideCache, s.job.sampleRate);
    }
    catch (const std::filesystem::filesystem_error& e)
    {
        // A dump is for inspection only: the render goes on without it.
        if (s.profile)
            std::printf("  no dump: %s\n", e.what());
    }
    if (dumpOnly)
        return stop(s, "dump only");
    return true;
}

// The timbre class of every lead content frame, on the pool; frames past the features stay 0.
bool classifyLeadFrames(RenderSession& s)
{
    s.classes.assign(static_cast<std::size_t>(s.contentFrames), 0);
    const std::size_t available = s.content->size() / kContentFrameSize;
    parallelFor(s.contentFrames, s.threads, [&s, available](int c) {
        const auto frame = static_cast<std::size_t>(c);
        if (frame < available)
            s.classes[frame] = s.voices.timbreProfile.nearestClass(s.content->data() + frame * kContentFrameSize);
    });
    return true;
}

// The studio cache, every slot empty, with the guide cache's key, rate and start.
bool makeStudioCache(RenderSession& s)
{
    s.studio = std::make_shared<PhraseCache>();
    s.studio->key = s.guideCache->key;
    s.studio->sampleRate = s.guideCache->sampleRate;
    s.studio->startOffset = s.guideCache->startOffset;
    s.studio->source = "studio";
    return true;
}

void wirePreparation(RenderSession& s)
{
    s.preps.resize(s.parts.size());
    PrepContext& prep = s.prep;
    prep.parts = &s.parts;
    prep.guides = s.guideCache;
    prep.voices = &s.voices;
    prep.records = s.records.data();
    prep.gatedRecords = &s.gatedRecords;
    prep.settings = &s.job.settings;
    prep.leadContent = s.content;
    prep.leadFrames = s.contentFrames;
    prep.leadEnvelope = &s.envelope;
    prep.leadMaps = &s.leadMaps;
    prep.breaths = s.plan.breaths;
    prep.sampleRate = s.job.sampleRate;
    prep.progress = s.progress;
    prep.preps = &s.preps;
    prep.silence = &s.silence;
}

// Every part starts as no copy: a part is read from another only once a copy plan says so.
void wireCopies(RenderSession& s)
{
    const std::size_t n = s.parts.size();
    s.partCopies.resize(n);
    s.copyPlan.source.assign(n, -1);
    s.copyPlan.alternative.assign(n, -1);
    s.copyPlan.usedAsSource.assign(n, false);
    CopyContext& copies = s.copies;
    copies.parts = &s.parts;
    copies.preps = &s.preps;
    copies.records = s.records.data();
    copies.sampleRate = s.job.sampleRate;
    copies.copies = &s.partCopies;
    copies.plannedSource = &s.copyPlan.source;
    copies.plannedAlternative = &s.copyPlan.alternative;
    copies.leadTimbreClasses = &s.classes;
    copies.profile = &s.voices.timbreProfile;
    readCopyEnvironment(copies);
}

void wireStudioVoice(RenderSession& s)
{
    StudioVoiceContext& voice = s.voice;
    voice.parts = &s.parts;
    voice.guides = s.guideCache;
    voice.sampleRate = s.job.sampleRate;
    voice.arrangementSeed = s.job.settings.seed;
    voice.popPreference = s.preference;
    voice.timbreClasses = &s.classes;
    voice.profile = &s.voices.timbreProfile;
    readStudioVoiceEnvironment(voice);
}

void wirePartJobs(RenderSession& s)
{
    const std::size_t n = s.parts.size();
    s.outputs.resize(n);
    s.rawAi.resize(n);
    s.madeBy.assign(n, PartMaker::studioVoice);
    SingContext& sing = s.sing;
    sing.parts = &s.parts;
    sing.guides = s.guideCache;
    sing.prep = &s.prep;
    sing.ai = s.voices.aiSingers.get();
    sing.aiSinging = s.plan.aiSinging;
    sing.streaming = s.plan.stream;
    sing.copyPlanning = s.plan.copyPlanning;
    sing.voice = &s.voice;
    sing.copies = &s.copies;
    sing.plan = &s.copyPlan;
    sing.jobs = &s.plannedJobs;
    sing.outputs = &s.outputs;
    sing.rawAi = &s.rawAi;
    sing.madeBy = &s.madeBy;
    sing.ready = &s.ready;
    sing.failed = &s.jobFailed;
    sing.done = &s.done;
    sing.progress = s.progress;
    sing.profile = s.profile;
}

// The render-wide decisions, made after the lead frame maps, and the part jobs' contexts over
// the session.
bool planRender(RenderSession& s)
{
    s.leadMaps = leadFrameMaps(s.envelope, s.contentFrames);
    const AiSingers& ai = *s.voices.aiSingers;
    s.plan = decidePlanValues(s.aiLoaded, static_cast<bool>(s.job.onPhrases), ai.hasChunkCache(), s.job.aiSungParts,
                              partCount(s));
    wirePreparation(s);
    wireCopies(s);
    wireStudioVoice(s);
    wirePartJobs(s);
    return true;
}

std::vector<std::string> singerNames(const RenderSession& s)
{
    std::vector<std::string> names;
    for (const StudioPart& part : s.parts)
        names.push_back(singerOf(s, part).name);
    return names;
}

// With copy planning, which parts are sung and which are copies of a sung part. The plan reads
// every part's preparation, so all parts are prepared first (while streaming, progress 0.28 to
// 0.4); the part jobs find them made.
bool planCopies(RenderSession& s)
{
    if (!s.plan.copyPlanning)
        return true;
    parallelFor(partCount(s), s.threads, [&s](int p) {
        prepareAiSlot(s.prep, p);
        if (s.plan.stream)
            raiseProgress(s.sing, 0.28, 0.4);
    });
    s.done.store(0);
    if (!notCancelled(s))
        return false;
    s.copyPlan = makeCopyPlan(s.parts, s.preps, s.copies, s.job.sampleRate, s.plan.aiSungParts);
    if (!s.profile)
        return true;
    printPlanStatistics(s.copyPlan, s.parts, s.preps, s.copies, singerNames(s));
    if (present("TORVALUNE_STUDIO_PLAN_ONLY"))
        return stop(s, "plan only");
    return true;
}

// The part jobs on the pool: in the plan's order, copies waiting for their sources, when copies
// are planned and the render does not stream; else one job per part in part order.
bool runPartJobs(RenderSession& s)
{
    if (s.plan.copyPlanning && !s.sing.streaming)
    {
        s.plannedJobs = plannedJobOrder(s.copyPlan);
        s.ready.ready.assign(s.parts.size(), 0);
        runPlannedJobs(s.sing, s.threads);
    }
    else
    {
        runPlainJobs(s.sing, s.threads);
    }
    if (!notCancelled(s))
        return false;
    studioCheckpoint("parts prepared");
    return true;
}

// The streamed stage (the rounds and the final writes) over the part jobs' state.
StreamStageInputs streamInputs(RenderSession& s)
{
    StreamStageInputs stream;
    stream.parts = &s.parts;
    stream.preps = &s.preps;
    stream.outputs = &s.outputs;
    stream.plan = s.plan.copyPlanning ? &s.copyPlan : nullptr;
    stream.copies = &s.copies;
    stream.ai = s.voices.aiSingers.get();
    stream.job = &s.job;
    stream.progress = s.progress;
    stream.threads = s.threads;
    stream.profile = s.profile;
    stream.singStart = s.times.singStart;
    stream.madeBy = &s.madeBy;
    return stream;
}

// The parts' audio into the studio cache: sung in rounds into the published cache while
// streaming; otherwise every finished part moved into its slot, with everything ready.
bool fillStudioCache(RenderSession& s)
{
    if (!s.sing.streaming)
    {
        for (std::size_t p = 0; p < s.parts.size(); ++p)
            s.studio->slots[static_cast<std::size_t>(s.parts[p].slot)] = std::move(s.outputs[p]);
        return true;
    }
    const StreamStageInputs stream = streamInputs(s);
    const std::string streamed = streamStudioStage(stream, s.studio);
    if (!streamed.empty())
        return stop(s, streamed);
    return true;
}

// The AI singers' chunk counters (under the profile switch) and the chunk cache pruned.
bool pruneAiChunks(RenderSession& s)
{
    studioCheckpoint("done");
    if (s.aiLoaded)
    {
        if (s.profile)
        {
            const AiChunkCounters counters = s.voices.aiSingers->chunkCounters();
            std::printf("  AI singers' chunks so far: %d sung, %d taken from earlier renders, %d quiet (not sung)\n",
                        counters.sung, counters.fromCache, counters.quiet);
        }
        s.voices.aiSingers->pruneChunkCache();
    }
    return notCancelled(s);
}

bool finishResult(RenderSession& s)
{
    StudioResult& result = s.result;
    result.singSeconds = secondsSince(s.times.singStart);
    for (std::size_t p = 0; p < s.parts.size(); ++p)
    {
        const StudioPart& part = s.parts[p];
        result.singers.push_back(SlotSinger{part.slot, singerOf(s, part).name, part.tract, s.madeBy[p]});
    }
    result.phrases = std::move(s.studio);
    result.totalSeconds = secondsSince(s.times.start);
    setProgress(s.progress, 1.0);
    return true;
}

using RenderStep = bool (*)(RenderSession&);

// The render, in order. A step that returns false has ended it with the result's error set
// ("cancelled" when it saw the cancel flag); no later step runs.
constexpr RenderStep kRenderSteps[] = {
    startRender,
    checkInputs,
    chooseThreads,
    renderGuideStage,
    readLeadContent,
    analyseParts,
    chooseAiSingers,
    dumpParts,
    classifyLeadFrames,
    makeStudioCache,
    planRender,
    planCopies,
    runPartJobs,
    fillStudioCache,
    pruneAiChunks,
    finishResult,
};

StudioResult renderStages(const StudioVoices& voices, const StudioJob& job,
                          std::unique_ptr<CapturedPerformance> performance,
                          std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress,
                          const GuideRender& guideRender, StudioResult& result, StageTimes& times)
{
    RenderSession session(voices, job, std::move(performance), std::move(bank), progress, guideRender, result, times);
    for (const RenderStep step : kRenderSteps)
        if (!step(session))
            break;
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
