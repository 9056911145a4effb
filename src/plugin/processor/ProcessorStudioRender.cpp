/*
 * Renders the choir for the learned vocal and hands the resulting phrase cache to the engine.
 * studioRenderJob copies its inputs under the state lock, brings back a held render when one
 * matches, and otherwise checks voices and memory before it runs the renderer without the lock.
 * While that runs, callbacks pass caches to the engine and progress to renderProgressText. A
 * finished render becomes the current one and joins keptRenders, which makeRoomForRender may thin
 * out before a later render.
 */
#include "plugin/TorvaluneProcessor.h"

#include "banks/DevelopmentBank.h"
#include "engine/core/SettingsPass.h"
#include "engine/prerender/PrerenderKey.h"
#include "platform/AvailableMemory.h"
#include "plugin/jobs/StudioVoicesCache.h"
#include "studio/RenderStudio.h"

#include <algorithm>
#include <new>

namespace torvalune {

namespace {

// What the real renderer reports when it ran out of memory inside one of its stages.
constexpr const char* kRendererOutOfMemory = "the choir could not be rendered (not enough memory)";

} // namespace

// The returned pointer shares ownership, so the cache stays alive for the caller even if another
// render becomes current meanwhile.
std::shared_ptr<const PhraseCache> TorvaluneProcessor::getCurrentStudioRender() const
{
    const juce::ScopedLock lock(stateLock);
    return currentStudioRender;
}

std::vector<std::shared_ptr<const PhraseCache>> TorvaluneProcessor::copyHeldRenders() const
{
    const juce::ScopedLock lock(stateLock);
    std::vector<std::shared_ptr<const PhraseCache>> out;
    out.reserve(keptRenders.size());
    for (const auto& entry : keptRenders)
        out.push_back(entry.cache);
    return out;
}

// Changes keptRenders, so the caller must hold stateLock, as both places in studioRenderJob do.
void TorvaluneProcessor::rememberStudioRender(HeldRender render)
{
    rememberRender(keptRenders, std::move(render), renderByteSize);
}

std::int64_t TorvaluneProcessor::nowMilliseconds() const
{
    return static_cast<std::int64_t>(millisecondClock ? millisecondClock() : juce::Time::getMillisecondCounterHiRes());
}

// Worker, inside the render (its callbacks run on this thread between rounds).
void TorvaluneProcessor::renderProgressText(double readySeconds, double totalSeconds)
{
    // The floor keeps the divisions below from dividing by zero when the total is 0.
    const double m = std::max(totalSeconds, 0.001);
    readyFraction.store(static_cast<float>(readySeconds / m));
    // A window from 60 to 90 s in a total of 120 s gives 0.5 and 0.75; an empty window gives 0 for
    // both ends.
    windowStartFraction.store(playableFrom < playableTo ? static_cast<float>(playableFrom / m) : 0.0f);
    windowEndFraction.store(playableTo > playableFrom ? static_cast<float>(playableTo / m) : 0.0f);

    const auto now = static_cast<double>(nowMilliseconds());
    // Limits the text to one a second, while the fractions above are stored on each call. After a
    // text at 5000 ms, a call at 5600 is skipped and one at 6000 passes. The first call and the
    // one that reaches the total get through regardless.
    if (progressTextShown && now - lastProgressText < 1000.0 && readySeconds < totalSeconds)
        return;
    progressTextShown = true;
    lastProgressText = now;
    const auto total = minutesSecondsText(totalSeconds);
    if (playableTo > playableFrom)
        setStatus("Rendering the choir from where you are listening... ready to play from "
                  + juce::String(minutesSecondsText(playableFrom)) + " to " + juce::String(minutesSecondsText(playableTo))
                  + " of " + juce::String(total) + " (the start comes next).");
    else
        setStatus("Rendering the choir... ready to play up to " + juce::String(minutesSecondsText(readySeconds)) + " of "
                  + juce::String(total) + ".");
}

// Makes room for a render of `needed` bytes (its cache and the renderer's working copy): when
// that and the held renders do not fit in what the system has free, the held renders the engine
// does not play go first. False when the render alone still does not fit; `available` is then
// the free figure. True also when the figure cannot be read.
bool TorvaluneProcessor::makeRoomForRender(std::uint64_t needed, std::uint64_t& available)
{
    auto free = platform::availableMemoryBytes();
    if (!free)
        return true;
    std::uint64_t held = 0;
    {
        const juce::ScopedLock lock(stateLock);
        for (const auto& entry : keptRenders)
            if (entry.cache != nullptr)
                held += renderByteSize ? renderByteSize(*entry.cache) : renderAudioBytes(*entry.cache);
    }
    // With 6 GB needed, 3 GB held and 8 GB free, 9 exceeds 8 and held renders are dropped, yet the
    // result is true because 6 fits in 8.
    if (needed + held > *free)
    {
        std::vector<HeldRender> dropped;
        {
            const juce::ScopedLock lock(stateLock);
            // Moves the current render to the front and keeps the order within both groups; the
            // returned iterator is where the entries to drop begin.
            const auto playing = std::stable_partition(keptRenders.begin(), keptRenders.end(), [&](const HeldRender& entry) {
                return entry.cache == currentStudioRender;
            });
            // Moving the entries out first means the erase under the lock destroys only emptied
            // ones. A cache that someone else still shares keeps its memory even after it is
            // dropped here.
            dropped.assign(std::make_move_iterator(playing), std::make_move_iterator(keptRenders.end()));
            keptRenders.erase(playing, keptRenders.end());
        }
        if (!dropped.empty())
        {
            dropped.clear(); // freed outside the lock; the figure is read again with their memory back
            if (const auto after = platform::availableMemoryBytes())
                free = after;
        }
    }
    available = *free;
    return needed <= *free;
}

// Job 7. Every failure ends in studioState 3 with its status; the engine keeps whatever cache it
// last received.
void TorvaluneProcessor::studioRenderJob()
{
    const auto fail = [this](const juce::String& text) {
        studioState.store(3);
        setStatus(text);
    };
    try
    {
        std::vector<float> lead;
        std::int64_t leadStart = 0;
        std::shared_ptr<const SingerSourceBank> renderBank;
        std::vector<float> content;
        std::int32_t contentFrames = 0;
        std::unique_ptr<CapturedPerformance> copy;
        {
            // Everything the render needs is copied in one locked step, so the inputs belong
            // together and later changes to the state do not reach a running render.
            const juce::ScopedLock lock(stateLock);
            lead = learnedVocal;
            leadStart = studioVocalStart;
            renderBank = bank;
            content = leadContent;
            contentFrames = leadContentFrames;
            if (performance != nullptr)
                copy = std::make_unique<CapturedPerformance>(*performance);
        }
        if (renderBank == nullptr)
            renderBank = makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed);
        if (lead.empty() || copy == nullptr)
        {
            fail("Learn your vocal first: press LEARN VOCAL and play your song.");
            return;
        }

        const auto settings = readSettings();
        copy->fingerprint = performanceFingerprint(*copy);
        const auto key = prerenderKey(*copy, settings, renderBank.get());
        const double rate = sampleRate;

        std::shared_ptr<const PhraseCache> reused;
        {
            const juce::ScopedLock lock(stateLock);
            // A held render is reused only if the key, the lead's start and the sample rate all
            // fit.
            const auto found = std::find_if(keptRenders.begin(), keptRenders.end(), [&](const HeldRender& entry) {
                return entry.cache != nullptr && heldRenderMatches(*entry.cache, key, leadStart, rate);
            });
            if (found != keptRenders.end())
            {
                // Copied out of the list because rememberStudioRender changes keptRenders, which
                // could invalidate the iterator or a reference into it.
                auto entry = *found;
                reused = entry.cache;
                currentStudioRender = entry.cache;
                currentStudioSerial = entry.serial;
                studioRenderOffset = 0;
                rememberStudioRender(std::move(entry));
            }
        }
        if (reused != nullptr)
        {
            engine.setPhraseCache(reused, 0);
            studioState.store(2);
            setStatus("The choir is back as it was rendered (nothing to sing again).");
            return;
        }

        setStatus("Getting the singers ready...");
        std::string voicesError;
        const auto voices = getStudioVoices(voicesError, true, liveProcessors);
        if (voices == nullptr)
        {
            fail("Halvestra's voices are not installed on this computer (" + juce::String::fromUTF8(voicesError.c_str())
                 + ").");
            return;
        }

        // The new cache, and about as much again for the renderer's guides that coexist with it.
        SingerIdentityTable counts;
        // Must come before the lead is moved into the job, since its length is part of the
        // estimate. A cache of 1.5 GB makes the check below ask for 3 GB.
        const auto cacheBytes = studioCacheBytes(settingsSingerCounts(settings, counts),
                                                 static_cast<std::int64_t>(lead.size()), rate, engine.latencySamples());
        std::uint64_t available = 0;
        if (!makeRoomForRender(2 * cacheBytes, available))
        {
            fail("The choir's render stopped: this choir needs about " + juce::String(gigabytesText(2 * cacheBytes))
                 + " GB of memory and " + juce::String(gigabytesText(available))
                 + " GB are free (choose a smaller choir or a shorter vocal).");
            return;
        }

        // Clears what an earlier render left behind, including its cancel request, before state 1
        // announces this one.
        studioProgress.cancel.store(false);
        studioProgress.storeProgress(0.0f);
        readyFraction.store(0.0f);
        windowStartFraction.store(0.0f);
        windowEndFraction.store(0.0f);
        // An empty window selects the "up to" wording until onPlayable reports one, and the
        // cleared flag lets the first progress text appear at once.
        playableFrom = 0.0;
        playableTo = 0.0;
        progressTextShown = false;
        studioState.store(1);
        setStatus("Rendering the choir...");

        studio::StudioJob job;
        job.settings = settings;
        job.lead = std::move(lead);
        job.leadStart = leadStart;
        job.sampleRate = rate;
        // Without a usable tempo the job keeps its own defaults for tempo, bar and time signature.
        if (const double bpm = hostBpm.load(); bpm > 1.0)
        {
            job.bpm = bpm;
            // Converts the distance from the host's position into beats. At 120 bpm and 48000 Hz a
            // beat is 24000 samples, so a lead starting 48000 samples before a host position of
            // beat 4 starts at beat 2.
            job.leadStartPpq = static_cast<double>(leadStart - hostTime.load()) / (60.0 / bpm * rate) + hostPpq.load();
            job.barStartPpq = hostBarStartPpq.load();
            job.timeSigNumerator = hostNumerator.load();
            job.timeSigDenominator = hostDenominator.load();
        }
        job.hostStopped = &hostStopped;
        if (contentFrames > 0)
        {
            // The job holds only a pointer, so content must outlive the render call; it is a local
            // of the enclosing block and does.
            job.leadContent = &content;
            job.leadContentFrames = contentFrames;
        }
        // Listening at sample 144000 with a lead that starts at 48000 gives 2 s at 48000 Hz. A
        // position before the lead gives 0.
        job.playFromSeconds = std::max(0.0, static_cast<double>(listeningPosition.load() - leadStart) / rate);
        job.aiSungParts = 10;
        job.threads = 0;
        job.onPhrases = [this](std::shared_ptr<const PhraseCache> cache) { engine.setPhraseCache(std::move(cache), 0); };
        // Only stores the window; renderProgressText reads it at the next onReady.
        job.onPlayable = [this](double from, double to) {
            playableFrom = from;
            playableTo = to;
        };
        job.onReady = [this](double ready, double total) { renderProgressText(ready, total); };

        // studioRenderer, when set, takes the place of the real renderer with the same arguments.
        // The performance copy is given away here and must not be used afterwards.
        auto result = studioRenderer ? studioRenderer(*voices, job, std::move(copy), renderBank, &studioProgress)
                                     : studio::renderStudio(*voices, job, std::move(copy), renderBank, &studioProgress);
        if (result.phrases == nullptr)
        {
            // The renderer reports this case as text, not as an exception, so it is recognised by
            // comparing the message and gets the same status as the bad_alloc below.
            fail(result.error == kRendererOutOfMemory
                     ? juce::String("The choir's render stopped: not enough memory.")
                     : "The choir's render stopped: " + juce::String::fromUTF8(result.error.c_str()));
            return;
        }
        std::shared_ptr<const PhraseCache> finished = std::move(result.phrases);
        {
            // The current render, its serial and its held entry change under one lock, so a reader
            // that takes the lock sees them agree.
            const juce::ScopedLock lock(stateLock);
            currentStudioRender = finished;
            currentStudioSerial = ++lastRenderSerial;
            studioRenderOffset = 0;
            rememberStudioRender({finished, currentStudioSerial});
        }
        // The engine has the finished cache before state 2 says that it is ready.
        engine.setPhraseCache(finished, 0);
        studioState.store(2);
        setStatus("The choir is ready: " + juce::String(static_cast<int>(result.singers.size())) + " singers rendered in "
                  + juce::String(result.totalSeconds, 1) + " s.");
    }
    catch (const std::bad_alloc&)
    {
        // Reached also when the copies of the lead or the performance at the top do not fit in
        // memory.
        fail("The choir's render stopped: not enough memory.");
    }
}

} // namespace torvalune
