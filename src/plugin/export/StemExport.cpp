/*
 * Turns the learned vocal into a folder of stereo WAV stems that the user can drag out. A request
 * only marks the state and posts a job; dragExportJob then copies what it needs under stateLock,
 * renders in blocks with its own engine, and takes the lock again briefly to publish the finished
 * files. exportState carries the outcome: 1 requested, 2 ready, 3 ended without an export, 0
 * dropped because the settings changed. The settings hash ties an export to the settings it was
 * made for and is polled while rendering.
 */
#include "plugin/TorvaluneProcessor.h"

#include "banks/DevelopmentBank.h"
#include "platform/Environment.h"
#include "plugin/export/StemWriter.h"
#include "settings/styles/ChoirTypeInfo.h"

#include <algorithm>
#include <array>

namespace torvalune {
namespace {

// The engine is prepared for this block size and the buffers below hold this many samples per
// channel. The check interval must stay a multiple of it: the loop tests o % 51200 at steps of
// 256, and another block size could step over most of the checks.
constexpr std::int32_t kExportBlock = 256;
constexpr std::int64_t kHashCheckInterval = 51200; // samples: every 200 blocks
// Pair p takes engine channels 2p and 2p + 1, so Room is 10 and 11; the sections use pairs 1 to 4
// in between.
constexpr std::int32_t kFullChoirPair = 0;
constexpr std::int32_t kRoomPair = 5;
constexpr std::int32_t kLeadPair = 6;

void deleteFolder(const juce::File& folder)
{
    // makeExportFolder returns an invalid file when it fails, and this test makes the deletion do
    // nothing then.
    if (folder.isDirectory())
        folder.deleteRecursively();
}

} // namespace

juce::File TorvaluneProcessor::exportsFolder()
{
    return juce::File(juce::String::fromUTF8(platform::knownFolder(platform::KnownFolder::Music).c_str()))
        .getChildFile("Halvestra");
}

void TorvaluneProcessor::requestDragExport()
{
    // Progress and hash go in before the state, so whoever sees state 1 finds this request's
    // values and not the last one's.
    exportProgress.store(0.0f);
    requestedExportHash.store(settingsHash());
    exportState.store(1);
    postJob(JobKind::dragExport);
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

void TorvaluneProcessor::dragExportJob()
{
    const double rate = sampleRate;
    // 1. Copies under the state lock and one settings snapshot.
    std::vector<float> lead;
    std::int64_t leadStart = 0, trim = 0, renderOffset = 0;
    std::shared_ptr<const SingerSourceBank> useBank;
    std::shared_ptr<const PhraseCache> render;
    std::unique_ptr<CapturedPerformance> copy;
    std::array<std::pair<float, float>, kSlotCount> offsets{};
    {
        // Only copying happens under the lock. The performance is copied whole because the engine
        // takes ownership of it, while the shared pointers keep the bank and the render alive even
        // if the processor swaps them during the export.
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

    // 2. Nothing to export.
    if (lead.empty() || copy == nullptr)
    {
        exportState.store(3);
        setStatus("EXPORT needs a learned vocal: press LEARN VOCAL and play the song (or LOAD VOCAL...).");
        return;
    }
    // The timer never asks in MIDI mode; a request made just before the switch ends here.
    if (snapshot.mode == 2)
    {
        exportState.store(3);
        setStatus("EXPORT renders the learned vocal: choose ARRANGE or FOLLOW to export the choir.");
        return;
    }
    // 3. The development bank stands in for a missing one.
    if (useBank == nullptr)
        useBank = std::shared_ptr<const SingerSourceBank>(
            makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed));

    // 4. The fingerprint the export is made for.
    const auto h = settingsHash();
    requestedExportHash.store(h);

    // 5. The choir alone, full blend, no solo; a stepped lyric source sings the captured words.
    auto settings = snapshot;
    settings.dryLevelDb = -60.0f;
    settings.blend = 1.0f;
    settings.leadSolo = false;
    if (settings.source == 2)
        settings.source = 1;

    // 6. A private engine that never meets the audio thread. It plays the current render where
    // its position matches and sings unit voices wherever no cache fits.
    auto privateEngine = std::make_unique<ChoirEngine>();
    privateEngine->acceptsPositionMatch = true;
    privateEngine->prepare(rate, kExportBlock);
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

    // 7. A folder of this export's own.
    const auto exportName = exportNameFor(currentProgram.load(), harmonyVariation.load());
    const auto folderName = exportFolderName(juce::Time::getCurrentTime(), exportName);
    const auto parent = exportsFolder();
    const auto folder = makeExportFolder(parent, folderName);
    // Expects the stem writers to be closed already, since some systems refuse to delete an open
    // file.
    const auto failWriting = [&](const juce::File& where) {
        deleteFolder(folder);
        exportState.store(3);
        setStatus("EXPORT could not write to " + where.getFullPathName());
    };
    if (folder == juce::File())
    {
        failWriting(parent.getChildFile(folderName));
        return;
    }

    // 8. The stems, in writing order. "Full Choir" is the one the user drags: without it there
    // is no export.
    std::vector<StemWriter> stems;
    // Only this result is kept: another stem that fails to open is simply left out.
    const bool fullChoir = openStemWriter(stems, folder, exportName, "Full Choir", kFullChoirPair, rate, openExportStream);
    const auto& type = choirTypeInfo(settings.choirType);
    // A section needs both a level in the choir type and the user's switch; k = 2 goes to pair 3,
    // channels 6 and 7.
    for (std::int32_t k = 0; k < 4; ++k)
        if (type.sections[k].level > 0.0f && settings.sections[k].enabled)
            openStemWriter(stems, folder, exportName, juce::String::fromUTF8(type.sections[k].name), k + 1, rate,
                           openExportStream);
    openStemWriter(stems, folder, exportName, "Room", kRoomPair, rate, openExportStream);
    if (settings.leadDistanceWeight() > 0.0f)
        openStemWriter(stems, folder, exportName, "Lead on Stage", kLeadPair, rate, openExportStream);

    // 9.
    if (!fullChoir || stems.size() < 2)
    {
        closeStemWriters(stems);
        failWriting(folder);
        return;
    }

    // 10, 11. Latency and tempo.
    setStatus("EXPORT: rendering the choir...");
    const std::int64_t latency = privateEngine->latencySamples();
    const double bpm = hostBpm.load();
    const bool tempo = bpm > 1.0;
    // Samples per quarter note: 120 bpm at 48000 Hz gives 24000. With the host at sample 48000 and
    // quarter note 10, a lead starting at 96000 then begins at 48000 / 24000 + 10 = 12.
    const double samplesPerBeat = tempo ? 60.0 / bpm * rate : 1.0;
    const double leadStartPpq =
        tempo ? static_cast<double>(leadStart - hostTime.load()) / samplesPerBeat + hostPpq.load() : 0.0;
    const double barStart = hostBarStartPpq.load();
    const auto numerator = std::max(1, hostNumerator.load());
    const auto denominator = std::max(1, hostDenominator.load());

    // 12. The lead, the latency and a four-second tail.
    const auto leadCount = static_cast<std::int64_t>(lead.size());
    const std::int64_t total = leadCount + latency + static_cast<std::int64_t>(rate * 4.0);

    const auto writeStem = [](StemWriter& stem, const float* left, const float* right, int count) {
        if (count <= 0 || stem.writeFailed)
            return;
        const float* channels[2] = {left, right};
        if (!stem.writer->writeFromFloatArrays(channels, 2, count))
            stem.writeFailed = true;
    };

    // 13. Each stem begins where the vocal began before its silence was trimmed.
    std::vector<float> silence(kExportBlock, 0.0f);
    // A trim of 600 writes 256, 256 and 88 samples, so lead sample 0 lands at frame 600 of each
    // stem.
    for (std::int64_t done = 0; done < trim;)
    {
        const auto n = static_cast<int>(std::min<std::int64_t>(kExportBlock, trim - done));
        for (auto& stem : stems)
            writeStem(stem, silence.data(), silence.data(), n);
        done += n;
    }

    // 14. The render loop.
    std::vector<float> input(kExportBlock, 0.0f);
    std::vector<float> outputs(static_cast<std::size_t>(ChoirEngine::kChannelCount) * kExportBlock, 0.0f);
    std::array<float*, ChoirEngine::kChannelCount> channels{};
    for (int c = 0; c < ChoirEngine::kChannelCount; ++c)
        channels[static_cast<std::size_t>(c)] = outputs.data() + static_cast<std::size_t>(c) * kExportBlock;
    bool aborted = false, changed = false;
    std::int64_t remainingLatency = latency;
    for (std::int64_t o = 0; o < total; o += kExportBlock)
    {
        const auto n = static_cast<int>(std::min<std::int64_t>(kExportBlock, total - o));
        // Both stops break out instead of returning, so the writers are closed below before
        // anything is deleted.
        if (threadShouldExit())
        {
            aborted = true;
            break;
        }
        // True at o = 0 too, which catches a change made before the first block.
        if (o % kHashCheckInterval == 0 && settingsHash() != h)
        {
            changed = true;
            break;
        }
        // With 1000 lead samples, the block at 768 copies 232 and leaves the rest zero; past the
        // end the difference is negative, clamps to 0 and no copy is made.
        const auto available = std::clamp<std::int64_t>(leadCount - o, 0, n);
        std::fill(input.begin(), input.end(), 0.0f);
        if (available > 0)
            std::copy_n(lead.data() + o, available, input.data());

        PlayheadInfo playhead;
        playhead.positionValid = 1;
        playhead.isPlaying = 1;
        playhead.timeSamples = leadStart + o;
        if (tempo)
        {
            playhead.tempoValid = 1;
            playhead.bpm = bpm;
            playhead.ppqPosition = static_cast<double>(o) / samplesPerBeat + leadStartPpq;
            playhead.ppqBarStart = barStart;
            playhead.timeSigNumerator = numerator;
            playhead.timeSigDenominator = denominator;
        }
        privateEngine->process(input.data(), nullptr, channels.data(), n, &settings, nullptr, 0, playhead);

        // A latency of 600 skips 256, 256 and 88 samples, so the third block writes its last 168.
        // After that the remainder is negative and clamps to 0.
        const auto skip = static_cast<int>(std::clamp<std::int64_t>(remainingLatency, 0, n));
        for (auto& stem : stems)
        {
            const auto left = static_cast<std::size_t>(2 * stem.pair);
            writeStem(stem, channels[left] + skip, channels[left + 1] + skip, n - skip);
        }
        remainingLatency -= kExportBlock;
        exportProgress.store(static_cast<float>(static_cast<double>(o + n) / static_cast<double>(total)));
    }

    // 15. Every file is finished and closed, then checked on disk.
    const bool written = closeStemWriters(stems);
    privateEngine.reset();

    if (changed) // 16.
    {
        deleteFolder(folder);
        exportState.store(0);
        return;
    }
    if (aborted) // 17.
    {
        exportState.store(3);
        return;
    }
    if (!written)
    {
        failWriting(folder);
        return;
    }

    // 18. Finished: the previous export goes unless the user dragged it out.
    const auto folderPath = folder.getFullPathName();
    juce::String previous;
    {
        const juce::ScopedLock lock(stateLock);
        previous = lastExportFolder;
    }
    // Tested before exportDragged is cleared, since the flag still speaks of the previous export.
    // The deletion runs outside the lock so that slow disk work does not hold up the lock's other
    // users.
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
    // The state comes after the files and the hash: by the time a reader sees 2, both are in
    // place.
    exportState.store(2);
    setStatus("The choir is ready: drag it out of your vocal's waveform into your song.");
}

} // namespace torvalune
