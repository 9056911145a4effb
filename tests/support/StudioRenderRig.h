#pragma once

#include "banks/DevelopmentBank.h"
#include "engine/prerender/PrerenderKey.h"
#include "platform/AvailableMemory.h"
#include "plugin/TorvaluneProcessor.h"
#include "plugin/jobs/StudioVoicesCache.h"
#include "studio/StudioVoices.h"
#include "settings/dsp/WavFile.h"
#include "support/PluginTestHost.h"
#include "support/SungLine.h"
#include "support/WaitFor.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace torvalune::test {

// A processor whose studio renders come from a fake renderer: each render is a tiny cache (one
// slot of 64 samples) with the key, start and rate the real one would have, and a byte size the
// test chooses. Empty studio voices stand in for the installed ones; the clock is the test's.
class RenderRig
{
public:
    RenderRig()
    {
        setStudioVoicesLoader([](std::string&) { return std::make_shared<studio::StudioVoices>(); });
        auto& p = host.processor();
        p.setMillisecondClock([this] { return clock.load(); });
        p.setRenderByteSize([this](const PhraseCache& cache) {
            const std::lock_guard lock(mutex);
            const auto found = sizes.find(&cache);
            return found != sizes.end() ? found->second : std::uint64_t{0};
        });
        p.setStudioRenderer([this](const studio::StudioVoices&, const studio::StudioJob& job,
                                   std::unique_ptr<CapturedPerformance> performance,
                                   std::shared_ptr<const SingerSourceBank> bank, studio::StudioProgress* progress) {
            return render(job, std::move(performance), std::move(bank), progress);
        });
    }
    ~RenderRig()
    {
        setStudioVoicesLoader({});
        platform::setAvailableMemorySource({});
    }

    TorvaluneProcessor& processor() noexcept { return host.processor(); }

    // Learns a short sung line from a file; its learn step asks for the first render.
    bool learnLine()
    {
        host.prepare(48000.0, 512);
        const auto file = host.home().pathFor("line.wav");
        return writeWavMono(file, sungLine(48000.0), 48000.0) && processor().loadVocalFile(file) && settled();
    }

    // Waits until the worker is idle after a job that changed the studio state (a learn takes
    // half a minute in a sanitizer build).
    bool settled()
    {
        return waitFor(
            [&] {
                const auto s = processor().studioState.load();
                return (s == 2 || s == 3) && !processor().jobsArePending() && !processor().learnBusy.load();
            },
            std::chrono::seconds(120));
    }

    bool renderNow()
    {
        processor().requestStudioRender();
        return waitFor([&] { return !processor().jobsArePending(); }) && settled();
    }

    int renders()
    {
        const std::lock_guard lock(mutex);
        return static_cast<int>(watched.size());
    }
    std::shared_ptr<const PhraseCache> render(int index)
    {
        const std::lock_guard lock(mutex);
        return made.at(static_cast<std::size_t>(index));
    }
    // Every render, also those the rig does not hold.
    std::weak_ptr<const PhraseCache> watch(int index)
    {
        const std::lock_guard lock(mutex);
        return watched.at(static_cast<std::size_t>(index));
    }

    PluginTestHost host;
    std::atomic<double> clock{100000.0};
    std::uint64_t nextBytes = 1024;  // the byte size of the next render
    bool holdRenders = true;         // false: only watch() sees the renders, so they live as the processor keeps them
    // Runs inside the render; false ends it as cancelled.
    std::function<bool(const studio::StudioJob&, studio::StudioProgress*)> during;
    std::function<studio::StudioResult()> result; // replaces the cache when set
    std::vector<studio::StudioJob> jobs;          // copies without the callbacks
    std::vector<std::string> bankNames;

private:
    studio::StudioResult render(const studio::StudioJob& job, std::unique_ptr<CapturedPerformance> performance,
                                std::shared_ptr<const SingerSourceBank> bank, studio::StudioProgress* progress)
    {
        {
            const std::lock_guard lock(mutex);
            auto copy = job;
            copy.onPhrases = {};
            copy.onReady = {};
            copy.onPlayable = {};
            jobs.push_back(std::move(copy));
            bankNames.push_back(bank != nullptr ? bank->name : "");
        }
        if (during && !during(job, progress))
        {
            studio::StudioResult cancelled;
            cancelled.error = "cancelled";
            return cancelled;
        }
        if (result)
            return result();
        auto cache = std::make_shared<PhraseCache>();
        cache->key = prerenderKey(*performance, job.settings, bank.get());
        cache->startOffset = job.leadStart;
        cache->sampleRate = job.sampleRate;
        cache->source = "studio";
        cache->slots[0].assign(64, 0.25f);
        if (job.onPhrases)
            job.onPhrases(cache);
        studio::StudioResult out;
        out.phrases = cache;
        out.singers.resize(3);
        out.totalSeconds = 1.5;
        const std::lock_guard lock(mutex);
        sizes[cache.get()] = nextBytes;
        watched.push_back(cache);
        if (holdRenders)
            made.push_back(cache);
        return out;
    }

    std::mutex mutex;
    std::map<const PhraseCache*, std::uint64_t> sizes;
    std::vector<std::shared_ptr<const PhraseCache>> made;
    std::vector<std::weak_ptr<const PhraseCache>> watched;
};

} // namespace torvalune::test
