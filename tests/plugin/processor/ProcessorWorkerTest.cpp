/*
 * Checks how the processor's worker queues, merges and survives jobs, with handlers put in place
 * of the real work. Jobs run on the worker thread while the test posts and polls, so results pass
 * through atomics or a mutex. JobRecorder can hold the worker inside a chosen job, which lets a
 * test fill the queue in a known state before anything else runs.
 */
#include "plugin/TorvaluneProcessor.h"

#include "support/PluginTestHost.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace torvalune {
namespace {

using test::PluginTestHost;
using test::waitFor;

// Records the jobs in the order they run; the first job of kind `gate` waits until released.
struct JobRecorder
{
    std::mutex mutex;
    std::vector<JobKind> ran;
    // Manual reset: once signalled it stays signalled, so a signal sent before the wait begins is
    // not lost.
    juce::WaitableEvent release{true};
    std::atomic<int> gateEntered{0};

    void install(TorvaluneProcessor& processor, JobKind gate, std::initializer_list<JobKind> kinds)
    {
        for (const auto kind : kinds)
            processor.setJobHandler(kind, [this, gate](JobKind k) {
                {
                    // The lock ends before the wait below; held through it, it would block copy()
                    // on the test thread.
                    const std::lock_guard lock(mutex);
                    ran.push_back(k);
                }
                // fetch_add returns the old count, so only the first entry waits and the repeated
                // gate job runs straight through. The timeout of 20 seconds keeps a failed test
                // from hanging.
                if (k == gate && gateEntered.fetch_add(1) == 0)
                    release.wait(20000);
            });
    }
    std::vector<JobKind> copy()
    {
        const std::lock_guard lock(mutex);
        return ran;
    }
};

TEST(JobQueue, MergesAWaitingKindAndQueuesARunningKindOnceMore)
{
    PluginTestHost host;
    auto& processor = host.processor();
    JobRecorder recorder;
    recorder.install(processor, JobKind::learnCaptured,
                     {JobKind::learnCaptured, JobKind::studioRender, JobKind::updateArrangement});

    processor.postJob(JobKind::learnCaptured);
    // The learn job must be running, not waiting, before the rest is posted, or its second post
    // would merge with the first.
    ASSERT_TRUE(waitFor([&] { return recorder.gateEntered.load() == 1; }));
    processor.postJob(JobKind::studioRender);
    processor.postJob(JobKind::updateArrangement);
    processor.postJob(JobKind::studioRender); // waiting already: keeps its place
    processor.postJob(JobKind::learnCaptured); // running: queued again, after the others
    processor.postJob(JobKind::studioRender);
    recorder.release.signal();

    const std::vector<JobKind> expected{JobKind::learnCaptured, JobKind::studioRender, JobKind::updateArrangement,
                                        JobKind::learnCaptured};
    // Waiting for an empty queue as well lets a surplus job show up in the comparison. Six posts
    // give four runs: the two later render posts merge into the one waiting.
    ASSERT_TRUE(waitFor([&] { return recorder.copy().size() >= expected.size() && !processor.jobsArePending(); }));
    EXPECT_EQ(recorder.copy(), expected);
}

TEST(JobQueue, AThrowingJobEndsWithAStatusAndTheWorkerServesOn)
{
    PluginTestHost host;
    auto& processor = host.processor();
    std::atomic<bool> afterwards{false};
    processor.setJobHandler(JobKind::dragExport, [](JobKind) { throw std::bad_alloc(); });
    // The text of a std::exception ends up in the status, while bad_alloc gets a fixed sentence of
    // its own.
    processor.setJobHandler(JobKind::studioRender, [](JobKind) { throw std::runtime_error("model file damaged"); });
    processor.setJobHandler(JobKind::updateArrangement, [&](JobKind) { afterwards.store(true); });

    processor.postJob(JobKind::studioRender);
    ASSERT_TRUE(waitFor([&] { return processor.getStatus() == "The job stopped: model file damaged"; }));
    processor.postJob(JobKind::dragExport);
    ASSERT_TRUE(waitFor([&] { return processor.getStatus() == "The job stopped: not enough memory."; }));
    processor.postJob(JobKind::updateArrangement);
    EXPECT_TRUE(waitFor([&] { return afterwards.load(); }));
}

TEST(JobQueue, AnEndedCaptureIsPostedOnceAsALearnJob)
{
    PluginTestHost host;
    auto& processor = host.processor();
    std::atomic<int> learns{0};
    processor.setJobHandler(JobKind::learnCaptured, [&](JobKind) { learns.fetch_add(1); });
    // Nothing here calls postJob; writing the state is enough for the processor to post the job.
    processor.learnState.store(kLearnEnded);
    ASSERT_TRUE(waitFor([&] { return learns.load() == 1; }));
    EXPECT_EQ(processor.learnState.load(), kLearnFinished); // the stand-in job does not reset it
    // Leaves time for a wrong second post to arrive before the count is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(learns.load(), 1);
}

TEST(JobQueue, WarmingPostsOneVoicesLoadPerProcessor)
{
    PluginTestHost host;
    auto& processor = host.processor();
    std::atomic<int> loads{0};
    processor.setJobHandler(JobKind::loadStudioVoices, [&](JobKind) { loads.fetch_add(1); });
    processor.warmStudioVoices();
    processor.warmStudioVoices();
    ASSERT_TRUE(waitFor([&] { return loads.load() == 1 && !processor.jobsArePending(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(loads.load(), 1);
}

} // namespace
} // namespace torvalune
