#include "plugin/TorvaluneProcessor.h"

#include "engine/prerender/PrerenderKey.h"

#include <optional>

namespace torvalune {

// The key of the current performance as it stands (not stamped), without a bank name: it is only
// compared with requestedStudioKey, never with a render's key. Any thread.
std::uint64_t TorvaluneProcessor::studioKey() const
{
    const auto settings = readSettings();
    const juce::ScopedLock lock(stateLock);
    if (performance == nullptr)
        return 0;
    return prerenderKey(*performance, settings, std::optional<std::string_view>{});
}

void TorvaluneProcessor::requestStudioRender()
{
    requestedStudioKey.store(studioKey());
    if (readSettings().lyricSource() != LyricSource::captured)
        setParameter("source", static_cast<float>(LyricSource::captured));
    if (studioState.load() == 1)
        studioProgress.cancel.store(true);
    postJob(JobKind::studioRender);
}

void TorvaluneProcessor::dropStudioRender()
{
    if (studioState.load() == 1)
        studioProgress.cancel.store(true);
    engine.setPhraseCache(nullptr, 0);
    {
        const juce::ScopedLock lock(stateLock);
        currentStudioRender.reset();
        currentStudioSerial = 0;
        studioRenderOffset = 0;
        keptRenders.clear();
    }
    studioState.store(0);
    exportState.store(0);
}

void TorvaluneProcessor::publishExport(std::vector<std::pair<juce::File, juce::String>> files, std::uint64_t hash)
{
    {
        const juce::ScopedLock lock(stateLock);
        exportFiles = std::move(files);
    }
    exportDragged.store(false);
    exportedHash.store(hash);
    exportState.store(2);
}

} // namespace torvalune
