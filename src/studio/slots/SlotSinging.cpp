/*
 * Carries out the part jobs of one render in two orders. In the plain order a part is prepared and
 * then sung by its AI singer, or left prepared while streaming, with the STUDIO voice as the
 * fallback. In the planned order the preparation is only looked up: a part without a source is
 * sung and its raw audio kept if copies need it, while a copy sleeps until its sources' jobs have
 * ended and then reads that raw audio. Jobs keep apart by part index and meet only at the ready
 * flags, the failed flag and the progress counter.
 */
#include "studio/slots/SlotSinging.h"

#include "ai/AiSingers.h"
#include "engine/prerender/PhraseCache.h"
#include "studio/StudioJob.h"
#include "studio/dsp/AiShaping.h"
#include "studio/dsp/StudioVoice.h"
#include "studio/pool/ParallelFor.h"
#include "studio/render/StudioHelpers.h"
#include "studio/slots/AiSlotPrep.h"
#include "studio/slots/PartCopy.h"
#include "studio/slots/RenderPlan.h"

#include <algorithm>
#include <cstdio>

namespace torvalune::studio {
namespace {

using Clock = std::chrono::steady_clock;

// The wait has to be bounded because raising the cancel flag does not notify the condition
// variable; a waiting copy finds it at its next recheck.
constexpr auto kCopyWait = std::chrono::milliseconds(50);

// Without a progress record there is no flag to read, so such a render runs to its end.
bool cancelled(const SingContext& context)
{
    return context.progress != nullptr && context.progress->cancel.load();
}

int partCount(const SingContext& context)
{
    return static_cast<int>(context.parts->size());
}

// The clock restarts even when profiling is off, so the next step is timed from here and not from
// the start of the job.
void stepLine(const SingContext& context, int p, const char* step, Clock::time_point& clock)
{
    if (context.profile)
        std::printf("    slot %2d %-12s %.3f s\n", (*context.parts)[static_cast<std::size_t>(p)].slot, step,
                    secondsSince(clock));
    clock = Clock::now();
}

// Null when the part has no preparation, which the callers take as the sign to use the STUDIO
// voice.
StudioAiPrep* preparationOf(const SingContext& context, int p)
{
    return (*context.prep->preps)[static_cast<std::size_t>(p)].get();
}

void dropPreparation(const SingContext& context, int p)
{
    (*context.prep->preps)[static_cast<std::size_t>(p)].reset();
}

// The part is finished: nothing reads its guide data or guide buffer again.
void releasePart(const SingContext& context, int p)
{
    releaseGuideData(*context.prep, p);
    // The guide cache is indexed by slot number while the preparations go by part index, hence the
    // look-up. Swapping with a temporary gives the memory back, which clear() would not.
    const auto slot = static_cast<std::size_t>((*context.parts)[static_cast<std::size_t>(p)].slot);
    std::vector<float>().swap(context.guides->slots[slot]);
}

// Has to run before releasePart, which empties the part's guide buffer.
void studioVoicePart(const SingContext& context, int p, Clock::time_point& clock)
{
    finishSlot(*context.voice, p, (*context.outputs)[static_cast<std::size_t>(p)], clock);
    (*context.madeBy)[static_cast<std::size_t>(p)] = PartMaker::studioVoice;
}

// Needs the part's preparation, which is dereferenced unchecked, so call it before
// dropPreparation. The audio is taken by value and moved on into the shaping; a caller that still
// wants the raw samples copies them first. A null extraTarget means no timbre target besides the
// preparation.
void aiPart(const SingContext& context, int p, std::vector<float> audio, const std::vector<float>* extraTarget,
            PartMaker maker, Clock::time_point& clock)
{
    const StudioPart& part = (*context.parts)[static_cast<std::size_t>(p)];
    (*context.outputs)[static_cast<std::size_t>(p)] =
        shapeAiPart(part, *preparationOf(context, p), std::move(audio), extraTarget, context.profile);
    (*context.madeBy)[static_cast<std::size_t>(p)] = maker;
    stepLine(context, p, "ai shape", clock);
}

// Sets the part's ready flag when the sung part's job ends, by any path.
struct ReadyOnExit
{
    // Null when nobody waits on flags; the destructor then does nothing.
    ReadyFlags* flags;
    int part;
    ~ReadyOnExit()
    {
        if (flags != nullptr)
            flags->markReady(part);
    }
};

void singPlannedSource(const SingContext& context, int p)
{
    // Comes before the first return, so that a cancelled or throwing job also sets its flag. A
    // source that never did would leave its copies waiting.
    const ReadyOnExit guard{context.ready, p};
    if (cancelled(context))
        return;
    Clock::time_point clock = Clock::now();
    if (StudioAiPrep* prep = preparationOf(context, p))
    {
        std::vector<float> audio = context.ai->singPart(*prep, prep->error);
        stepLine(context, p, "ai sing", clock);
        if (cancelled(context))
            return; // a cancelled run gives no audio: no STUDIO voice in its place
        if (!audio.empty())
        {
            // The raw copy is made before the audio is moved away, and before the guard sets the
            // flag under its mutex. A copy that sees the flag therefore sees the finished buffer
            // too.
            if (context.plan->usedAsSource[static_cast<std::size_t>(p)])
                (*context.rawAi)[static_cast<std::size_t>(p)] = audio;
            aiPart(context, p, std::move(audio), nullptr, PartMaker::aiSinger, clock);
            releasePart(context, p);
            raiseProgress(context, 0.8, 1.0);
            return;
        }
        dropPreparation(context, p);
    }
    // On this path rawAi stays empty for the part, and that is how a copy learns that the source
    // has nothing to read.
    studioVoicePart(context, p, clock);
    releasePart(context, p);
    raiseProgress(context, 0.8, 1.0);
}

void singPlannedCopy(const SingContext& context, int p, int src, int alt)
{
    {
        std::unique_lock<std::mutex> lock(context.ready->lock);
        const std::vector<std::uint8_t>& ready = context.ready->ready;
        // Both sources must have ended, not just one: with src 3 and alt 7 the copy sleeps until
        // flags 3 and 7 are set. A negative alt means there is no second source.
        while (ready[static_cast<std::size_t>(src)] == 0 || (alt >= 0 && ready[static_cast<std::size_t>(alt)] == 0))
        {
            if (cancelled(context) || (context.failed != nullptr && context.failed->load()))
                return;
            context.ready->changed.wait_for(lock, kCopyWait);
        }
    }
    // Asked again because the loop body is skipped when the flags were set on arrival, and a
    // cancelled source sets its flag as well.
    if (cancelled(context) || (context.failed != nullptr && context.failed->load()))
        return;

    Clock::time_point clock = Clock::now();
    const std::vector<std::vector<float>>& raw = *context.rawAi;
    StudioAiPrep* prep = preparationOf(context, p);
    const bool sourceUsable = !raw[static_cast<std::size_t>(src)].empty();
    const bool alternativeUsable = alt >= 0 && !raw[static_cast<std::size_t>(alt)].empty();
    if (prep != nullptr && prepareCopy(*context.copies, p, sourceUsable, alternativeUsable))
    {
        // From here the copy's own entry, not src and alt, decides which raw buffers are read.
        const PartCopy& copy = (*context.copies->copies)[static_cast<std::size_t>(p)];
        const std::vector<float>& source = raw[static_cast<std::size_t>(copy.source)];
        const std::vector<float>* alternative =
            copy.alternative >= 0 && !raw[static_cast<std::size_t>(copy.alternative)].empty()
                ? &raw[static_cast<std::size_t>(copy.alternative)]
                : nullptr;
        // One pitch value stands for 480 samples at 48 kHz, or 10 ms: 250 values ask for 120000
        // samples, which is 2.5 s.
        const auto samples = static_cast<std::int64_t>(prep->pitch.size()) * 480;
        std::vector<float> audio =
            readCopy(*context.copies, p, source.data(), 0, static_cast<std::int64_t>(source.size()),
                     alternative != nullptr ? alternative->data() : nullptr, 0,
                     alternative != nullptr ? static_cast<std::int64_t>(alternative->size()) : 0, 0, samples);
        stepLine(context, p, "read", clock);
        aiPart(context, p, std::move(audio), copy.timbre.empty() ? nullptr : &copy.timbre, PartMaker::copy, clock);
    }
    else
    {
        // No source can be read, so the part is sung like a source, yet its raw audio is not kept.
        // A missing preparation leaves the audio empty and leads straight to the STUDIO voice.
        std::vector<float> audio;
        if (prep != nullptr)
            audio = context.ai->singPart(*prep, prep->error);
        if (!audio.empty())
            aiPart(context, p, std::move(audio), nullptr, PartMaker::aiSinger, clock);
        else
            studioVoicePart(context, p, clock);
    }
    releasePart(context, p);
    raiseProgress(context, 0.8, 1.0);
}

} // namespace

void ReadyFlags::markReady(int part)
{
    {
        // The flag changes under the mutex that waiters hold while testing it, so none can miss
        // the change between its test and its sleep. The notify follows after the unlock, so woken
        // threads need not queue behind this one.
        const std::lock_guard<std::mutex> hold(lock);
        ready[static_cast<std::size_t>(part)] = 1;
    }
    changed.notify_all();
}

void raiseProgress(const SingContext& context, double a, double b)
{
    // The atomic count gives each finishing job its own number. With a 0.8, b 1.0 and 20 parts,
    // the fifth job to finish reports 0.8 + 0.2 x 5 / 20 = 0.85. The cap at 1 holds the value at b
    // if the counter passes the number of parts.
    const int done = context.done->fetch_add(1) + 1;
    setStudioProgress(context, a + (b - a) * std::min(1.0, done / static_cast<double>(std::max(partCount(context), 1))));
}

void setStudioProgress(const SingContext& context, double x)
{
    if (context.progress != nullptr)
        context.progress->raiseProgress(static_cast<float>(x));
}

void raiseVoicePartProgress(const SingContext& context)
{
    // While streaming a STUDIO-voice part is one more prepared part: the rounds take progress on
    // from 0.40. With copies planned the plan has already counted the preparations.
    if (!context.streaming)
        raiseProgress(context, 0.8, 1.0);
    else if (!context.copyPlanning)
        raiseProgress(context, 0.28, 0.4);
}

void singSlotLeadWords(const SingContext& context, int p)
{
    if (cancelled(context))
        return;
    Clock::time_point clock = Clock::now();
    if (context.aiSinging)
    {
        if (StudioAiPrep* prep = prepareAiSlot(*context.prep, p))
        {
            const int slot = (*context.parts)[static_cast<std::size_t>(p)].slot;
            stepLine(context, p, "ai content", clock);
            if (context.profile && prep->leadWords)
                std::printf("    slot %2d words from the lead\n", slot);
            // While streaming the job ends with the preparation kept, because the singing still
            // needs it; only the guide data and buffer go.
            if (context.streaming)
            {
                releasePart(context, p);
                if (!context.copyPlanning)
                    raiseProgress(context, 0.28, 0.4);
                return;
            }
            std::vector<float> audio = context.ai->singPart(*prep, prep->error);
            stepLine(context, p, "ai sing", clock);
            // Checked before the empty test, since a cancelled singer also returns nothing and
            // must not be replaced by the STUDIO voice.
            if (cancelled(context))
                return;
            if (!audio.empty())
            {
                aiPart(context, p, std::move(audio), nullptr, PartMaker::aiSinger, clock);
                releasePart(context, p);
                raiseProgress(context, 0.8, 1.0);
                return;
            }
            if (context.profile)
                std::printf("    slot %2d: the AI singer could not sing (%s): the STUDIO voice instead\n", slot,
                            prep->error.c_str());
            dropPreparation(context, p);
        }
    }
    studioVoicePart(context, p, clock);
    releasePart(context, p);
    raiseVoicePartProgress(context);
}

void singSlot(const SingContext& context, int e)
{
    // e is a position in the job list, not a part index; the plan's arrays are indexed by the part
    // found there.
    const int p = (*context.jobs)[static_cast<std::size_t>(e)];
    const int src = context.plan->source[static_cast<std::size_t>(p)];
    if (src < 0)
        singPlannedSource(context, p);
    else
        singPlannedCopy(context, p, src, context.plan->alternative[static_cast<std::size_t>(p)]);
}

void runPlainJobs(const SingContext& context, int threads)
{
    parallelFor(partCount(context), threads, [&context](int p) { singSlotLeadWords(context, p); });
}

void runPlannedJobs(const SingContext& context, int threads)
{
    parallelFor(static_cast<int>(context.jobs->size()), threads, [&context](int e) {
        try
        {
            singSlot(context, e);
        }
        catch (...)
        {
            if (context.failed != nullptr)
                context.failed->store(true);
            {
                // The empty locked block is needed. A copy that has just read the failed flag as
                // false still holds the mutex until it sleeps, so passing through the mutex here
                // makes sure the notify reaches it.
                const std::lock_guard<std::mutex> hold(context.ready->lock);
            }
            context.ready->changed.notify_all();
            throw;
        }
    });
}

} // namespace torvalune::studio
