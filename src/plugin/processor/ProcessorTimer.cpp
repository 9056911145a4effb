/*
 * Polls the processor's state on a timer and posts the background jobs it calls for: a studio
 * render, an export of files, an alignment try or a new arrangement. The render, export and
 * arrangement rules compare what exists with what the settings now ask for; the export rule does
 * so through settingsHash. The render and export rules also pass through needLasted, each with its
 * own start time, which waits out short-lived needs. An export needs a render in state 2 with
 * valid phrases, so it follows the render on a later tick.
 */
#include "plugin/TorvaluneProcessor.h"

#include "settings/HashCombine.h"
#include "settings/ParameterSpec.h"

#include <bit>
#include <cstring>

namespace torvalune {

namespace {

// A need must last this long before its job is posted, so that a knob being turned does not
// start a job at every step.
constexpr std::int64_t kRenderDelayMs = 400;
constexpr std::int64_t kExportDelayMs = 2000;
constexpr std::int64_t kAlignIntervalMs = 1500;
constexpr double kAlignHeardSeconds = 6.0;

// The need-time pattern of the timer: 0 while nothing is needed, the time the need was first
// seen, back to 0 when the job is due (true) or the need went away.
bool needLasted(std::int64_t& since, bool needed, std::int64_t now, std::int64_t delay)
{
    // With ticks 200 ms apart and a delay of 400, a need first seen at 1000 gives false at 1000
    // and 1200 and true at 1400. One tick without the need starts the count over.
    if (!needed)
    {
        since = 0;
        return false;
    }
    if (since == 0)
    {
        since = now;
        return false;
    }
    if (now - since < delay)
        return false;
    since = 0;
    return true;
}

} // namespace

// Folds the values the export rule watches into one number, so that a change in one of them makes
// a finished export count as stale.
std::uint64_t TorvaluneProcessor::settingsHash() const
{
    std::uint64_t h = 14987463;
    const auto settings = readSettings();
    for (const auto& spec : parameterSpecs())
    {
        // Muting or soloing the lead leaves the hash as it was, so neither starts a new export.
        if (std::strcmp(spec.id, "leadmute") == 0 || std::strcmp(spec.id, "leadsolo") == 0)
            continue;
        h = hashCombine(h, std::bit_cast<std::uint32_t>(spec.getter(settings)));
    }
    const juce::ScopedLock lock(stateLock);
    for (std::size_t i = 0; i < singerOffsets.size(); ++i)
    {
        // A singer at (0, 0) adds nothing. The others add their index first, so the same offset on
        // another singer gives other input to the hash. x fills the upper half: x = 1.0 and y =
        // 0.5 are packed as 0x3f8000003f000000.
        const auto [x, y] = singerOffsets[i];
        if (x == 0.0f && y == 0.0f)
            continue;
        h = hashCombine(h, static_cast<std::uint64_t>(i));
        h = hashCombine(h, (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(x)) << 32)
                               | std::bit_cast<std::uint32_t>(y));
    }
    h = hashCombine(h, performanceGeneration);
    h = hashCombine(h, currentStudioSerial);
    h = hashCombine(h, seed.load());
    return h;
}

void TorvaluneProcessor::requestDragExport()
{
    exportProgress.store(0.0f);
    // The hash and state 1 are set before the job is posted: a worker that ran first could have
    // its result overwritten, and runJob turns only state 1 into 3.
    requestedExportHash.store(settingsHash());
    exportState.store(1);
    postJob(JobKind::dragExport);
}

// Message thread, every 200 ms. stateLock is taken only for short reads, never while posting.
void TorvaluneProcessor::timerCallback()
{
    // Frees what the audio thread has put aside; the lead's last retired vector would otherwise
    // wait for the next publish.
    engine.reclaimRetired();
    leadAudio.freeRetired();

    const auto settings = readSettings();
    if (settings.quality != 1)
        setParameter("quality", 1.0f);
    if (settings.choirMode() == ChoirMode::midi)
        setParameter("mode", static_cast<float>(ChoirMode::arrange));
    if (settings.lyricSource() == LyricSource::step
        || (settings.lyricSource() != LyricSource::captured && hasLearnedVocal()))
        setParameter("source", static_cast<float>(LyricSource::captured));

    const auto now = nowMilliseconds();
    bool learned = false;
    {
        // The lock ends with this block; studioKey and settingsHash take it themselves.
        const juce::ScopedLock lock(stateLock);
        learned = hasArrangementSnapshot && performance != nullptr && !learnedVocal.empty();
    }
    const bool learning = learnState.load() == kLearnCapturing || learnBusy.load();

    // Render rule.
    bool renderNeeded = false;
    if (learned && !learning)
    {
        const auto s = studioState.load();
        const auto k = studioKey();
        const auto requested = requestedStudioKey.load();
        // State 1 (running) or 3 (failed) counts only for the requested key, so a failed render is
        // not retried until the key changes.
        renderNeeded = !((s == 2 && engine.phrasesValid()) || (s == 1 && k == requested) || (s == 3 && k == requested));
    }
    if (needLasted(renderPendingSince, renderNeeded, now, kRenderDelayMs))
        requestStudioRender();

    // Export rule.
    bool exportNeeded = false;
    if (learned && !learning && studioState.load() == 2 && engine.phrasesValid()
        && readSettings().choirMode() != ChoirMode::midi)
    {
        const auto h = settingsHash();
        const auto e = exportState.load();
        exportNeeded = !((e == 2 && h == exportedHash.load()) || ((e == 1 || e == 3) && h == requestedExportHash.load()));
    }
    if (needLasted(exportPendingSince, exportNeeded, now, kExportDelayMs))
        requestDragExport();

    // Alignment rule.
    if (alignState.load() == kAlignWaiting && !alignBusy.load()
        && alignWritten.load() >= static_cast<std::int64_t>(sampleRate * kAlignHeardSeconds)
        && now - lastAlignTry >= kAlignIntervalMs)
    {
        // The flag goes up before posting because postJob only spots kinds still in the queue, not
        // one already running.
        lastAlignTry = now;
        alignBusy.store(true);
        postJob(JobKind::alignVocal);
    }

    // Re-arrangement rule.
    if (!jobsPending.load())
    {
        const auto current = readSettings();
        bool differs = false;
        {
            const juce::ScopedLock lock(stateLock);
            if (hasArrangementSnapshot && analysis != nullptr)
            {
                const auto& a = arrangementSnapshot;
                // The scale counts only with a key of 0 or more; with a negative key, changing it
                // posts nothing.
                differs = current.style != a.style || current.key != a.key || (current.key >= 0 && current.scale != a.scale)
                          || current.seed != a.seed || current.melody != a.melody || current.copyRuns != a.copyRuns;
                if (differs)
                    restoreWarningGeneration = 0; // the user's change is reported over the restore's warning
            }
        }
        if (differs)
            postJob(JobKind::updateArrangement);
    }
}

} // namespace torvalune
