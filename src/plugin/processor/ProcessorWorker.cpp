/*
 * Runs the processor's background jobs one at a time on a worker thread. postJob queues a kind and
 * wakes the thread; run takes the kinds in the order posted and hands each to runJob, which calls
 * a registered handler or else the built-in job. With an empty queue the loop looks after the
 * vocal capture: it turns an ended one into a learn job and keeps the live analysis going during
 * one. jobLock covers only the queue and the handler table, so jobs run without it and can post
 * further jobs.
 */
#include "plugin/TorvaluneProcessor.h"
#include "plugin/jobs/StudioVoicesCache.h"

#include <algorithm>
#include <exception>
#include <new>

namespace torvalune {

// A kind already waiting is not added again, so repeated requests end in one run. A running job
// has left the queue, so its kind can be queued anew.
void TorvaluneProcessor::postJob(JobKind kind)
{
    {
        const juce::ScopedLock lock(jobLock);
        if (std::find(jobs.begin(), jobs.end(), static_cast<std::int32_t>(kind)) == jobs.end())
            jobs.push_back(static_cast<std::int32_t>(kind));
    }
    jobsPending.store(true);
    workerEvent.signal();
}

void TorvaluneProcessor::setJobHandler(JobKind kind, JobHandler handler)
{
    const auto index = static_cast<std::size_t>(kind);
    if (index >= jobHandlers.size())
        return;
    const juce::ScopedLock lock(jobLock);
    jobHandlers[index] = std::move(handler);
}

// True at shutdown and also while a cancel is set, as requestStudioRender does when a render is
// already running.
bool TorvaluneProcessor::workerShouldStop() const noexcept
{
    return threadShouldExit() || studioProgress.cancel.load();
}

void TorvaluneProcessor::warmStudioVoices()
{
    // The exchange lets one caller through even when several arrive at once.
    if (voicesWarmPosted.exchange(true))
        return;
    std::string error;
    if (getStudioVoices(error, false, liveProcessors) == nullptr)
        postJob(JobKind::loadStudioVoices);
}

void TorvaluneProcessor::run()
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    while (!threadShouldExit())
    {
        std::int32_t kind = -1;
        {
            const juce::ScopedLock lock(jobLock);
            if (!jobs.empty())
            {
                kind = jobs.front();
                jobs.erase(jobs.begin());
            }
        }
        if (kind >= 0)
        {
            // A post can land between the empty-queue check and the clearing of this flag below,
            // so it is raised again here; the timer's re-arrangement rule relies on it.
            jobsPending.store(true);
            writeStatusFile(false);
            runJob(static_cast<JobKind>(kind), formats);
            continue;
        }

        auto ended = static_cast<std::int32_t>(kLearnEnded);
        if (learnState.load() == kLearnEnded)
        {
            // Moves on only if the state is still ended, so a change made by another thread since
            // the load is not overwritten and one capture posts one learn job.
            if (learnState.compare_exchange_strong(ended, kLearnFinished))
                postJob(JobKind::learnCaptured);
            continue;
        }
        if (learnState.load() == kLearnCapturing)
        {
            try
            {
                updateLiveAnalysis();
            }
            catch (const std::exception&)
            {
                // The live analysis only speeds the learn step up; it starts afresh from the capture.
                resetLiveAnalysis.store(true);
            }
        }
        // The exchange writes the idle status once when the queue runs dry, not at each idle turn.
        if (jobsPending.exchange(false))
            writeStatusFile(true);
        workerEvent.wait(learnState.load() == kLearnCapturing ? 100 : 500);
    }
}

// Every job runs inside one guard: an exception (an allocation failure too) ends that job with a
// status text and its failed state, and the worker goes on serving.
void TorvaluneProcessor::runJob(JobKind kind, juce::AudioFormatManager& formats)
{
    // A copy is called, so the handler can be replaced while the job runs without the lock.
    JobHandler handler;
    {
        const juce::ScopedLock lock(jobLock);
        const auto index = static_cast<std::size_t>(kind);
        if (index < jobHandlers.size())
            handler = jobHandlers[index];
    }
    // Stays true through each catch block; a handler that returns normally leaves before it is
    // read.
    bool failed = true;
    try
    {
        if (handler)
        {
            handler(kind);
            return;
        }
        switch (kind)
        {
            case JobKind::learnCaptured: learnCapturedJob(); break;
            case JobKind::learnFile: learnFileJob(formats); break;
            case JobKind::demoVocal: demoVocalJob(); break;
            case JobKind::studioRender: studioRenderJob(); break;
            case JobKind::updateArrangement: updateArrangementJob(); break;
            case JobKind::dragExport: dragExportJob(); break;
            case JobKind::alignVocal: alignVocalJob(); break;
            case JobKind::loadStudioVoices:
            {
                std::string error;
                getStudioVoices(error, true, liveProcessors); // the cache keeps the set; a failure is reported by its next user
                break;
            }
            default: break;
        }
        failed = false;
    }
    catch (const std::bad_alloc&)
    {
        setStatus("The job stopped: not enough memory.");
    }
    catch (const std::exception& e)
    {
        setStatus("The job stopped: " + juce::String::fromUTF8(e.what()));
    }
    catch (...)
    {
        setStatus("The job stopped: an unknown error.");
    }
    if (!failed)
        return;
    // State 3 tells the timer not to repeat the same request. The checks leave alone a state that
    // has already moved on, such as 0 from dropStudioRender.
    switch (kind)
    {
        case JobKind::studioRender: if (studioState.load() == 1) studioState.store(3); break;
        case JobKind::dragExport: if (exportState.load() == 1) exportState.store(3); break;
        case JobKind::alignVocal: alignState.store(kAlignNotFound); break;
        default: break;
    }
}

} // namespace torvalune
