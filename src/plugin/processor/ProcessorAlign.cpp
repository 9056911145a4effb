#include "plugin/TorvaluneProcessor.h"

#include "plugin/jobs/VocalAlignment.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace torvalune {

void TorvaluneProcessor::alignVocalJob()
{
    struct ClearBusy
    {
        std::atomic<bool>& flag;
        ~ClearBusy() { flag.store(false); }
    } clear{alignBusy};
    alignVocalToSong();
}

// Every give-up returns with alignState still waiting, so the timer tries again later.
void TorvaluneProcessor::alignVocalToSong()
{
    const double rate = sampleRate;
    const auto halfSecond = static_cast<std::int64_t>(rate * 0.5);

    // The last usable recorded samples, oldest first. The audio thread goes on writing the
    // ring meanwhile (relaxed atomic samples on both sides); the counters checked after the copy
    // tell whether it overtook the part copied.
    std::vector<float> heard;
    std::int64_t heardStart = 0;
    {
        const juce::ScopedLock lock(bufferLock);
        const auto size = static_cast<std::int64_t>(alignBuffer.size());
        const auto start = alignStart.load();
        const auto written = alignWritten.load();
        const auto usable = std::min(size - halfSecond, written);
        if (size <= 0 || usable < static_cast<std::int64_t>(rate * 6.0))
            return;
        heard.resize(static_cast<std::size_t>(usable));
        for (std::int64_t k = 0; k < usable; ++k)
        {
            auto& sample = alignBuffer[static_cast<std::size_t>((written - usable + k) % size)];
            heard[static_cast<std::size_t>(k)] = std::atomic_ref<float>(sample).load(std::memory_order_relaxed);
        }
        const auto writtenAfter = alignWritten.load();
        if (alignStart.load() != start || writtenAfter < written || writtenAfter - written > halfSecond)
            return;
        heardStart = start + written - usable;
    }

    const auto learned = copyLearnedVocal();
    if (static_cast<double>(learned.size()) < 2.0 * rate)
        return;

    const auto match = matchVocalToHost(heard, learned, rate);
    heard = {};
    if (match.outcome == VocalMatch::Outcome::giveUp)
        return;

    if (match.outcome == VocalMatch::Outcome::notFound)
    {
        if (match.covered && ++alignFailures >= 3)
        {
            setStatus("This vocal was not found in what this track plays (a stretched or edited clip?): it plays "
                      "from the start of the song. LEARN VOCAL places a vocal exactly.");
            alignState.store(kAlignNotFound);
        }
        return;
    }

    // The learned vocal, the performance and the render move to where the track plays it.
    const auto newStart = heardStart + match.offset;
    std::int64_t old = 0, trim = 0, renderOffset = 0;
    std::unique_ptr<CapturedPerformance> moved;
    std::shared_ptr<const PhraseCache> render;
    {
        const juce::ScopedLock lock(stateLock);
        old = studioVocalStart;
        trim = studioVocalTrim;
        studioVocalStart = newStart;
        hostStart = newStart;
        if (performance != nullptr)
        {
            performance->hostStart = newStart;
            moved = std::make_unique<CapturedPerformance>(*performance);
        }
        render = currentStudioRender;
        if (render != nullptr)
            studioRenderOffset = newStart - render->startOffset;
        renderOffset = studioRenderOffset;
    }
    if (newStart != old)
    {
        if (moved != nullptr)
            engine.setPerformance(std::move(moved));
        if (render != nullptr)
            engine.setPhraseCache(render, renderOffset);
    }

    // Host positions are the host's to choose: the difference saturates instead of overflowing.
    std::int64_t filePosition = 0;
    if (__builtin_sub_overflow(newStart, trim, &filePosition))
        filePosition = trim < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    alignedFilePosition.store(filePosition);
    const double x = static_cast<double>(filePosition) / rate;
    const auto minutes = static_cast<juce::int64>(x / 60.0);
    setStatus("Lined up with your song: the vocal starts at " + juce::String(minutes) + ":"
              + juce::String(std::fmod(x, 60.0), 1).paddedLeft('0', 4) + ".");
    alignState.store(kAlignAligned);
}

} // namespace torvalune
