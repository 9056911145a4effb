/*
 * Turns the processor's state into key=value lines and puts them on disk as the status file.
 * writeStatusFile takes the write lock and hands over to writeStatusFileHoldingLock, which builds
 * the whole text under the state lock, releases it, and only then touches the disk. The lines go
 * to a temporary file that replaces the target once it is complete, so a reader does not meet a
 * half-written one. An unset statusFile means nothing is written.
 */
#include "plugin/TorvaluneProcessor.h"

#include "engine/prerender/PrerenderKey.h"

#include <optional>

namespace torvalune {

namespace {

// The cast to a signed type keeps the bits, so a value with the top bit set still prints as plain
// digits. There are no leading zeros: 255 gives "ff" and 0 gives "0".
juce::String hexText(std::uint64_t value)
{
    return juce::String::toHexString(static_cast<juce::int64>(value)).toLowerCase();
}

const char* studioStateName(std::int32_t state)
{
    switch (state)
    {
        case 1: return "rendering";
        case 2: return "ready";
        case 3: return "failed";
        default: return "none";
    }
}

} // namespace

// Worker and bank loader. One write at a time, so that the file's last word is also the newest:
// a ready=1 built before a job started cannot land after that job's ready=0.
void TorvaluneProcessor::writeStatusFile(bool reportReady)
{
    const std::lock_guard writing(statusWriteLock);
    writeStatusFileHoldingLock(reportReady);
}

// The caller must already hold statusWriteLock; it is not taken here.
void TorvaluneProcessor::writeStatusFileHoldingLock(bool reportReady)
{
    const auto settings = readSettings();
    juce::File target;
    std::string text;
    {
        const juce::ScopedLock lock(stateLock);
        if (statusFile == juce::File())
            return;
        target = statusFile;
        // Four things must agree before ready=1: the caller allows it, an arrangement snapshot
        // exists, no bank is pending and no job is pending.
        const bool ready = reportReady && hasArrangementSnapshot && !bankPending.load() && !jobsPending.load();
        // Without a performance the key is 0, and studioKey then reads "0".
        const auto key = performance != nullptr
                             ? prerenderKey(*performance, settings, std::optional<std::string_view>{})
                             : 0;
        const auto renderKey = currentStudioRender != nullptr ? currentStudioRender->key : 0;
        const auto bankLine = bankText.upToFirstOccurrenceOf("\n", false, false);
        juce::String out;
        out << "ready=" << (ready ? "1" : "0") << "\n"
            << "style=" << static_cast<int>(arrangementSnapshot.style) << "\n"
            << "seed=" << juce::String(static_cast<juce::uint64>(arrangementSnapshot.seed)) << "\n"
            << "arrangement=" << arrangementHash << "\n"
            << "timeline=" << timelineHash << "\n"
            << "bank=" << bankLine << "\n"
            << "studio=" << studioStateName(studioState.load()) << "\n"
            << "studioStart=" << juce::String(studioVocalStart) << "\n"
            << "studioTrim=" << juce::String(studioVocalTrim) << "\n"
            << "studioLength=" << juce::String(static_cast<juce::int64>(learnedVocal.size())) << "\n"
            << "studioKey=" << hexText(key) << "\n"
            << "studioRender=" << hexText(renderKey) << "\n"
            << "kept=" << juce::String(static_cast<juce::int64>(keptRenders.size())) << "\n"
            << "message=" << status.replace("\r\n", "  ") << "\n";
        text = out.toStdString();
    }

    // An early return below leaves the target file as it was.
    juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
    {
        // The stream lives in its own block so that the file is closed before it is moved over the
        // target.
        juce::FileOutputStream stream(temporary.getFile(), 16384);
        if (!stream.openedOk())
            return;
        // Every line feed ends its line with CR LF; a CR LF already in the text stays as it is.
        std::size_t runStart = 0;
        // Unchanged stretches are written in one piece: for "a=1\nb=2\n" the feed at 3 writes
        // "a=1" and CR LF, runStart becomes 4, and the feed at 7 does the same for "b=2". What
        // follows the last feed is written after the loop.
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r'))
                continue;
            stream.write(text.data() + runStart, i - runStart);
            stream.write("\r\n", 2);
            runStart = i + 1;
        }
        stream.write(text.data() + runStart, text.size() - runStart);
        stream.flush();
        if (stream.getStatus().failed())
            return;
    }
    temporary.overwriteTargetFileWithTemporary();
}

} // namespace torvalune
