#include "plugin/TorvaluneProcessor.h"

#include "banks/DevelopmentBank.h"
#include "platform/Environment.h"
#include "plugin/jobs/StemRender.h"
#include "plugin/jobs/StemWriter.h"
#include "settings/styles/ChoirTypeInfo.h"

#include <algorithm>
#include <array>

namespace torvalune {
namespace {

constexpr std::int32_t kExportBlock = 256;
constexpr std::int32_t kFullChoirPair = 0;
constexpr std::int32_t kRoomPair = 5;
constexpr std::int32_t kLeadPair = 6;

void deleteFolder(const juce::File& folder)
{
    if (folder.isDirectory())
        folder.deleteRecursively();
}

} // namespace

juce::File TorvaluneProcessor::exportsFolder()
{
    return juce::File(juce::String::fromUTF8(platform::knownFolder(platform::KnownFolder::Music).c_str()))
        .getChildFile("Halvestra");
}

std::vector<std::pair<juce::File, juce::String>> TorvaluneProcessor::copyExportFiles() const
{
    const juce::ScopedLock lock(stateLock);
    return exportFiles;
}

juce::String TorvaluneProcessor::getLastExportFolder() const
{
    const juce::ScopedLock lock(stateLock);
    return lastExportFolder;
}

// The status text is set before the export state that the editor and the timer poll, so a reader
// that sees the new state finds its text.
void TorvaluneProcessor::dragExportJob()
{
    const double rate = sampleRate;
    // Copies under the state lock and one settings snapshot.
    std::vector<float> lead;
    std::int64_t leadStart = 0, trim = 0, renderOffset = 0;
    std::shared_ptr<const SingerSourceBank> useBank;
    std::shared_ptr<const PhraseCache> render;
    std::unique_ptr<CapturedPerformance> copy;
    std::array<std::pair<float, float>, kSlotCount> offsets{};
    {
        const juce::ScopedLock lock(stateLock);
        lead = learnedVocal;
        leadStart = studioVocalStart;
        trim = studioVocalTrim;
        useBank = bank;
        render = currentStudioRender;
        renderOffset = studioRenderOffset;
        if (performance != nullptr)
            copy = std::make_unique<CapturedPerformance>(*performance);
        offsets = singerOffsets;
    }
    const auto snapshot = readSettings();

    // Nothing to export.
    if (lead.empty() || copy == nullptr)
    {
        setStatus("EXPORT needs a learned vocal: press LEARN VOCAL and play the song (or LOAD VOCAL...).");
        exportState.store(3);
        return;
    }
    // The timer never asks in MIDI mode; a request made just before the switch ends here.
    if (snapshot.choirMode() == ChoirMode::midi)
    {
        setStatus("EXPORT renders the learned vocal: choose ARRANGE or FOLLOW to export the choir.");
        exportState.store(3);
        return;
    }
    // The development bank stands in for a missing one.
    if (useBank == nullptr)
        useBank = std::shared_ptr<const SingerSourceBank>(
            makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed));

    // The fingerprint the export is made for.
    const auto h = settingsHash();
    requestedExportHash.store(h);

    // The choir alone, full blend, no solo; a stepped lyric source sings the captured words.
    auto settings = snapshot;
    settings.dryLevelDb = -60.0f;
    settings.blend = 1.0f;
    settings.leadSolo = false;
    if (settings.lyricSource() == LyricSource::step)
        settings.source = static_cast<std::uint8_t>(LyricSource::captured);

    // A private engine that never meets the audio thread. It plays the current render where
    // its position matches and sings unit voices wherever no cache fits.
    auto privateEngine = std::make_unique<ChoirEngine>();
    privateEngine->acceptsPositionMatch = true;
    privateEngine->prepare(rate, kExportBlock);
    privateEngine->setVoiceThreads(exportVoiceThreads());
    privateEngine->setBank(useBank);
    privateEngine->setPerformance(std::move(copy));
    if (render != nullptr && settings.quality == 1)
        privateEngine->setPhraseCache(render, renderOffset);
    for (std::int32_t slot = 0; slot < kSlotCount; ++slot)
    {
        const auto [x, y] = offsets[static_cast<std::size_t>(slot)];
        if (x != 0.0f || y != 0.0f)
            privateEngine->setSingerOffset(slot, x, y);
    }

    // A folder of this export's own.
    const auto exportName = exportNameFor(currentProgram.load(), harmonyVariation.load());
    const auto folderName = exportFolderName(juce::Time::getCurrentTime(), exportName);
    const auto parent = exportsFolder();
    const auto folder = makeExportFolder(parent, folderName);
    const auto failWriting = [&](const juce::File& where) {
        deleteFolder(folder);
        setStatus("EXPORT could not write to " + where.getFullPathName());
        exportState.store(3);
    };
    if (folder == juce::File())
    {
        failWriting(parent.getChildFile(folderName));
        return;
    }

    // The stems, in writing order. "Full Choir" is the one the user drags: without it there
    // is no export.
    std::vector<StemWriter> stems;
    const bool fullChoir = openStemWriter(stems, folder, exportName, "Full Choir", kFullChoirPair, rate, openExportStream);
    const auto& type = choirTypeInfo(settings.choirType);
    for (std::int32_t k = 0; k < 4; ++k)
        if (type.sections[k].level > 0.0f && settings.sections[k].enabled)
            openStemWriter(stems, folder, exportName, juce::String::fromUTF8(type.sections[k].name), k + 1, rate,
                           openExportStream);
    openStemWriter(stems, folder, exportName, "Room", kRoomPair, rate, openExportStream);
    if (settings.leadDistanceWeight() > 0.0f)
        openStemWriter(stems, folder, exportName, "Lead on Stage", kLeadPair, rate, openExportStream);

    if (!fullChoir || stems.size() < 2)
    {
        closeStemWriters(stems);
        failWriting(folder);
        return;
    }

    // The render, with the tempo of the last play-head snapshot.
    setStatus("EXPORT: rendering the choir...");
    StemRenderRequest request;
    request.lead = lead.data();
    request.leadCount = static_cast<std::int64_t>(lead.size());
    request.leadStart = leadStart;
    request.trim = trim;
    request.sampleRate = rate;
    request.settings = &settings;
    if (const double bpm = hostBpm.load(); bpm > 1.0)
    {
        request.tempo.valid = true;
        request.tempo.bpm = bpm;
        request.tempo.leadStartPpq =
            static_cast<double>(leadStart - hostTime.load()) / (60.0 / bpm * rate) + hostPpq.load();
        request.tempo.barStartPpq = hostBarStartPpq.load();
        request.tempo.numerator = std::max(1, hostNumerator.load());
        request.tempo.denominator = std::max(1, hostDenominator.load());
    }
    request.stopRequested = [this] { return threadShouldExit(); };
    request.settingsChanged = [this, h] { return settingsHash() != h; };
    request.progress = &exportProgress;
    const auto end = renderStems(*privateEngine, stems, request);
    const bool changed = end == StemRenderEnd::settingsChanged;
    const bool aborted = end == StemRenderEnd::aborted;

    // Every file is finished and closed, then checked on disk.
    const bool written = closeStemWriters(stems);
    privateEngine.reset();

    if (changed)
    {
        deleteFolder(folder);
        exportState.store(0);
        return;
    }
    if (aborted)
    {
        exportState.store(3);
        return;
    }
    if (!written)
    {
        failWriting(folder);
        return;
    }

    // Finished: the previous export goes unless the user dragged it out.
    const auto folderPath = folder.getFullPathName();
    juce::String previous;
    {
        const juce::ScopedLock lock(stateLock);
        previous = lastExportFolder;
    }
    if (previous != folderPath && previous.isNotEmpty() && juce::File(previous).isDirectory() && !exportDragged.load())
        juce::File(previous).deleteRecursively();
    {
        const juce::ScopedLock lock(stateLock);
        lastExportFolder = folderPath;
        exportFiles.clear();
        for (const auto& stem : stems)
            exportFiles.emplace_back(stem.file, stem.name);
    }
    exportDragged.store(false);
    exportedHash.store(h);
    setStatus("The choir is ready: drag it out of your vocal's waveform into your song.");
    exportState.store(2);
}

} // namespace torvalune
