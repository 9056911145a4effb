/*
 * Turns a vocal into an analysis, a performance and a render request. A host capture, an audio
 * file and the synthetic demo are each brought to mono samples and meet in learnVocal, which
 * trims, analyses, stores, saves and installs them. While a capture runs, updateLiveAnalysis works
 * ahead on the part recorded so far, and learnCapturedJob offers that work to learnVocal, which
 * uses it only if it fits the final trim. Public calls mostly set atomics and post jobs; stateLock
 * guards the results, jobLock the pending path and bufferLock the capture storage.
 */
#include "plugin/TorvaluneProcessor.h"

#include "engine/offline/DemoVocal.h"
#include "plugin/jobs/LagrangeResample.h"
#include "plugin/jobs/StudioVoicesCache.h"
#include "settings/ProductFolders.h"
#include "settings/dsp/WavFile.h"
#include "studio/pool/ParallelFor.h"

#include <bit>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

namespace torvalune {

namespace {

// This list only filters by name before a job is posted; a file that passes can still fail to
// decode in learnFileJob.
constexpr const char* kVocalFileExtensions = "wav;wave;aif;aiff;aifc;flac;mp3;m4a;aac;caf;ogg";

// Sets the flag for a scope and clears it on every way out.
struct BusyFlag
{
    explicit BusyFlag(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~BusyFlag() { flag.store(false); }
    std::atomic<bool>& flag;
};

} // namespace

// Derives the name from the bit patterns of every seventh sample, so 15 samples contribute numbers
// 0, 7 and 14. Equal samples always give the same name, which is what lets saveLead find an
// existing file.
juce::String TorvaluneProcessor::savedLeadName(const std::vector<float>& samples)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < samples.size(); i += 7)
        h = (h ^ static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(samples[i]))) * 0x100000001b3ull;
    return juce::String::toHexString(static_cast<juce::int64>(h)).toLowerCase() + ".wav";
}

juce::File TorvaluneProcessor::vocalsFolder()
{
    return juce::File(juce::String::fromUTF8(roamingProductFolder().c_str())).getChildFile("Vocals");
}

void TorvaluneProcessor::startLearning()
{
    if (captureCapacity() == 0)
        return;
    stopAudition();
    dropStudioRender();
    alignState.store(kAlignNone);
    resetLiveAnalysis.store(true);
    capturedCount.store(0);
    // Set last, so that code which sees the capturing state finds the count already back at zero
    // and the reset of the live objects already requested.
    learnState.store(kLearnCapturing);
    setStatus("LEARN VOCAL: play the song in your DAW. The vocal is learned when you stop (or press STOP).");
}

void TorvaluneProcessor::stopLearning()
{
    auto capturing = static_cast<std::int32_t>(kLearnCapturing);
    // The exchange succeeds for one caller only. If the user and another caller stop at the same
    // moment, or nothing is being captured, no second job is posted.
    if (learnState.compare_exchange_strong(capturing, kLearnFinished))
        postJob(JobKind::learnCaptured);
}

// True means that the file was accepted and queued, not that it was read; decoding errors show up
// later as a status text. A second call before the worker takes the path replaces it.
bool TorvaluneProcessor::loadVocalFile(const juce::String& path)
{
    if (path.isEmpty())
        return false;
    const juce::File file(path);
    if (!file.existsAsFile() || !file.hasFileExtension(kVocalFileExtensions))
        return false;
    dropStudioRender();
    alignState.store(kAlignNone);
    {
        const juce::ScopedLock lock(jobLock);
        pendingVocalFile = path;
    }
    postJob(JobKind::learnFile);
    return true;
}

void TorvaluneProcessor::synthesiseDemoVocal() { postJob(JobKind::demoVocal); }

// Worker, idle passes while capturing. The live objects belong to the worker alone.
void TorvaluneProcessor::updateLiveAnalysis()
{
    const double rate = sampleRate;
    // The exchange comes first in the condition so that the reset request is always consumed. Any
    // missing object rebuilds all three together with the kept samples, since they must describe
    // the same capture from its start.
    if (resetLiveAnalysis.exchange(false) || captureAnalyser == nullptr || contentStream == nullptr
        || silenceGate == nullptr)
    {
        captureAnalyser = makeCaptureAnalyser(rate);
        contentStream = std::make_unique<studio::ContentStream>();
        contentStream->sampleRate = rate;
        silenceGate = std::make_unique<studio::SilenceGate>();
        silenceGate->init(rate);
        trimmedCapture.clear();
    }
    const auto n = static_cast<std::int64_t>(capturedCount.load());
    // After a change of sample rate the live objects no longer fit the capture, so the pass does
    // nothing and learnVocal falls back to the full analysis.
    if (n <= 0 || std::abs(captureAnalyser->sampleRate() - rate) > 0.5)
        return;
    {
        // The audio callback writes beyond n only; the lock keeps the storage from moving.
        const juce::ScopedLock lock(bufferLock);
        const auto count = std::min(n, static_cast<std::int64_t>(captureBuffer.size()));
        // Fewer samples than the gate has already scanned means that the capture was restarted,
        // and scanning on would mix two recordings.
        if (count < silenceGate->position)
            return;
        silenceGate->scan(captureBuffer.data(), count);
        silenceGate->appendKept(trimmedCapture, captureBuffer.data(), count);
    }
    if (trimmedCapture.empty())
        return;
    // Both consumers get the whole kept capture from its beginning on every pass, not just the new
    // part. If no voices are available, only the content stream is left behind.
    captureAnalyser->feed(trimmedCapture.data(), static_cast<std::int32_t>(trimmedCapture.size()));
    std::string error;
    if (const auto voices = getStudioVoices(error, true, liveProcessors))
        contentStream->update(*voices, trimmedCapture.data(), trimmedCapture.size());
}

void TorvaluneProcessor::learnCapturedJob()
{
    auto samples = copyCapture();
    const BusyFlag busy(learnBusy);
    learnState.store(kLearnIdle);
    {
        const juce::ScopedLock lock(stateLock);
        vocalFile.clear();
    }
    LiveResults live;
    // The live work counts only if no reset is waiting, all three objects exist and the gate has
    // found a beginning; a negative first means that it has not.
    const bool useLive = !resetLiveAnalysis.load() && captureAnalyser != nullptr && contentStream != nullptr
                         && silenceGate != nullptr && silenceGate->first >= 0;
    if (useLive)
    {
        live.analyser = captureAnalyser.get();
        live.stream = contentStream.get();
        live.trimStart = silenceGate->first - silenceGate->lead;
    }
    // Drops the live objects on every way out. It is destroyed after learnVocal returns, so the
    // plain pointers in live stay valid during that call, and the next capture starts from fresh
    // objects.
    struct ClearLive
    {
        TorvaluneProcessor& p;
        ~ClearLive()
        {
            destroyCaptureAnalyser(p.captureAnalyser);
            p.contentStream.reset();
            p.silenceGate.reset();
            p.trimmedCapture.clear();
            p.trimmedCapture.shrink_to_fit();
        }
    } clearLive{*this};
    learnVocal(std::move(samples), captureStart.load(), true, "captured vocal", useLive ? &live : nullptr);
}

void TorvaluneProcessor::learnFileJob(juce::AudioFormatManager& formats)
{
    juce::String path;
    {
        const juce::ScopedLock lock(jobLock);
        path = pendingVocalFile;
    }
    const juce::File file(path);
    const auto name = file.getFileName();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr || reader->sampleRate <= 0.0 || reader->numChannels < 1)
    {
        setStatus("Could not read " + name);
        return;
    }
    const double rate = sampleRate;
    // Limits the length in the file's own sample rate, so the cap is the same number of seconds
    // for every file.
    const auto n = std::min<juce::int64>(reader->lengthInSamples, static_cast<juce::int64>(reader->sampleRate * kCaptureSeconds));
    const auto channels = static_cast<int>(reader->numChannels);
    juce::AudioBuffer<float> buffer(channels, static_cast<int>(std::max<juce::int64>(n, 0)));
    buffer.clear();
    if (n > 0 && !reader->read(&buffer, 0, static_cast<int>(n), 0, true, true))
    {
        setStatus("Could not read " + name);
        return;
    }
    // Averages the channels instead of summing them, so the level does not grow with their number:
    // 0.6 and 0.2 in stereo give 0.4.
    std::vector<float> mono(static_cast<std::size_t>(std::max<juce::int64>(n, 0)), 0.0f);
    for (int c = 0; c < channels; ++c)
    {
        const auto* data = buffer.getReadPointer(c);
        for (std::size_t i = 0; i < mono.size(); ++i)
            mono[i] += data[i] / static_cast<float>(channels);
    }
    buffer.setSize(0, 0);
    // A difference of up to 1 Hz counts as equal. A 44100 Hz file in a 48000 Hz session is read in
    // steps of 0.91875 samples. The reader's rate is needed here, so the reader is released only
    // afterwards.
    if (std::abs(reader->sampleRate - rate) > 1.0)
        mono = resampleLagrange(mono, reader->sampleRate / rate);
    reader.reset();
    {
        const juce::ScopedLock lock(stateLock);
        vocalFile = path;
    }
    alignWritten.store(0);
    alignedFilePosition.store(0);
    alignFailures = 0;
    learnVocal(std::move(mono), 0, false, name, nullptr);
    // A file carries no song position and is learned with start 0. Inside a host the alignment
    // therefore begins to wait; standalone there is no host timeline to align with.
    if (wrapperType != wrapperType_Standalone)
        alignState.store(kAlignWaiting);
}

void TorvaluneProcessor::demoVocalJob()
{
    setStatus("Synthesising the development demo vocal...");
    auto samples = synthesizeDemoVocal(makeDemoPhrase(), sampleRate).audio;
    {
        const juce::ScopedLock lock(stateLock);
        vocalFile.clear();
    }
    learnVocal(std::move(samples), 0, false, "demo vocal (synthetic development lead)", nullptr);
}

// Writes the lead once under its hash name, through a temporary file renamed into place; a file
// of that name is reused only when its size is that of these samples.
void TorvaluneProcessor::saveLead(const std::vector<float>& samples)
{
    const auto folder = vocalsFolder();
    const auto target = folder.getChildFile(savedLeadName(samples));
    // 48000 samples should give a file of 192044 bytes, so a file cut short is not mistaken for a
    // finished one.
    const auto expectedSize = static_cast<juce::int64>(44 + 4 * samples.size());
    bool saved = target.existsAsFile() && target.getSize() == expectedSize;
    if (!saved && (folder.isDirectory() || folder.createDirectory().wasOk()))
    {
        // The partial file lies in the same folder as the target, so that the final step is a
        // rename and not a copy across volumes.
        const auto partial = folder.getChildFile("." + target.getFileName() + ".part");
        saved = writeWavMono(partial.getFullPathName().toStdString(), samples, sampleRate)
                && partial.moveFileTo(target);
        if (!saved)
            partial.deleteFile();
    }
    if (saved)
    {
        const juce::ScopedLock lock(stateLock);
        studioVocal = target.getFullPathName();
    }
}

// Runs on the worker and expects samples at the processor's rate. The early returns come before
// any result is stored, so a vocal that is too short or cannot be analysed leaves the previous
// analysis and lead in place.
void TorvaluneProcessor::learnVocal(std::vector<float> samples, std::int64_t start, bool capture,
                                    const juce::String& name, const LiveResults* live)
{
    const BusyFlag busy(learnBusy);
    const double rate = sampleRate;
    // At 48000 Hz this asks for at least 9600 samples, counted before silence is trimmed.
    if (static_cast<double>(samples.size()) < rate * 0.2)
    {
        setStatus("Nothing to learn (" + name + " is too short).");
        return;
    }
    std::int64_t trimStart = 0;
    auto trimmed = studio::trimSilence(samples.data(), static_cast<std::int64_t>(samples.size()), rate, trimStart);
    samples = {};
    // A capture has a place in the song, which moves with the removed silence: a start of 96000
    // with 4800 samples trimmed becomes 100800. Other sources keep their start of 0.
    if (capture)
        start += trimStart;
    // Live results are counted from their own trim point. If the final trim differs, their offsets
    // would not match these samples, so they are dropped.
    if (live != nullptr && trimStart != live->trimStart)
        live = nullptr;
    if (threadShouldExit())
        return;
    setStatus("Analysing " + name + " (" + juce::String(static_cast<double>(trimmed.size()) / rate, 1) + " s)...");

    auto request = makeArrangementRequest();
    // The typed lyrics are set aside so that the stored analysis comes from the audio alone; they
    // are applied to it further down.
    auto typed = std::move(request.typedLyrics);
    request.typedLyrics.clear();

    // The content features run beside the analysis. A thread that cannot be started leaves them
    // empty (the render computes them itself); the thread is always joined before this returns.
    std::vector<float> features;
    int frames = 0;
    const bool stopped = hostStopped.load();
    const auto* stream = live != nullptr ? live->stream : nullptr;
    // Captures by reference and writes features and frames from the other thread, so this thread
    // must not touch either before the join.
    const auto computeFeatures = [&] {
        try
        {
            std::string error;
            const auto voices = getStudioVoices(error, true, liveProcessors);
            if (voices == nullptr)
                return;
            const int threads = stopped ? studio::studioFastWorkerCount() : 0;
            features = stream != nullptr ? studio::leadContentFeatures(*stream, *voices, trimmed, frames, threads)
                                         : studio::encodeLeadContent(*voices, trimmed, rate, frames, threads);
        }
        catch (...)
        {
            // An exception that leaves a std::thread ends the process, so every failure is turned
            // into empty features here.
            features.clear();
            frames = 0;
        }
    };
    std::thread content;
    try
    {
        content = std::thread(computeFeatures);
    }
    catch (const std::system_error&)
    {
    }
    // Destroying a thread that is still joinable ends the process. Declared after content, this
    // guard runs first and covers the early return and exceptions below.
    struct Join
    {
        std::thread& t;
        ~Join()
        {
            if (t.joinable())
                t.join();
        }
    } join{content};

    const auto count = static_cast<int>(trimmed.size());
    std::unique_ptr<CapturedPerformance> made;
    // The live analyser can be finished only if it ran at this rate and has not consumed more than
    // the trimmed length. With 50000 samples consumed and 48000 left after trimming, the whole
    // audio is analysed again.
    if (live != nullptr && live->analyser != nullptr && std::abs(live->analyser->sampleRate() - rate) <= 0.5
        && live->analyser->consumed() <= count)
        made = performanceFromCapture(trimmed.data(), count, rate, request, *live->analyser);
    else
        made = performanceFromAudio(trimmed.data(), count, rate, request);
    if (made == nullptr)
        return;
    std::uint64_t generation = 0;
    {
        const juce::ScopedLock lock(stateLock);
        analysis = std::make_unique<VocalAnalysis>(made->analysis);
        // The generation is raised in the same locked block as the analysis is replaced, so a
        // reader never sees the new analysis with the old number.
        generation = ++analysisGeneration;
        hostStart = start;
        lyricsOnly = false;
    }
    // Made here, beside the learning, so that the host's next save need not wait for them; short
    // of memory, that save makes them.
    try
    {
        keepTimelineTexts(made->analysis, generation);
    }
    catch (const std::bad_alloc&)
    {
    }
    if (!typed.empty())
    {
        request.typedLyrics = std::move(typed);
        // A null result here is not an error: the performance made from the audio stays in use.
        if (auto retyped = performanceFromAnalysis(made->analysis, request, true))
            made = std::move(retyped);
    }
    // Set only now, because the typed lyrics may have replaced the whole object.
    made->hostStart = start;
    {
        const juce::ScopedLock lock(stateLock);
        learnedVocal = trimmed;
        studioVocalStart = start;
        studioVocalTrim = trimStart;
        // The old features are cleared along with the vocal swap, so that they are never paired
        // with the new lead while the thread is still working.
        leadContent.clear();
        leadContentFrames = 0;
        keptRenders.clear();
        // A lead that cannot be saved leaves this empty, never naming the previous vocal's file.
        studioVocal.clear();
    }
    saveLead(trimmed);
    // Installed before the join, so the new arrangement can be used while the content features are
    // still being computed.
    setPerformance(std::move(made), &trimmed);
    setStatus("Learned: " + name + ". Rendering the choir...");

    if (content.joinable())
        content.join();
    {
        const juce::ScopedLock lock(stateLock);
        leadContent = std::move(features);
        leadContentFrames = frames;
    }
    // Comes after the features are stored, so that the render can find them instead of computing
    // its own.
    requestStudioRender();
}

std::vector<float> TorvaluneProcessor::copyLearnedVocal() const
{
    const juce::ScopedLock lock(stateLock);
    return learnedVocal;
}

std::int64_t TorvaluneProcessor::getLearnedStart() const
{
    const juce::ScopedLock lock(stateLock);
    return studioVocalStart;
}

// The number of samples cut from the front of the source. For a capture getLearnedStart already
// includes it; for a file or the demo it does not.
std::int64_t TorvaluneProcessor::getLearnedTrim() const
{
    const juce::ScopedLock lock(stateLock);
    return studioVocalTrim;
}

// Empty when no vocal is learned or when the lead could not be written.
juce::String TorvaluneProcessor::getSavedLead() const
{
    const juce::ScopedLock lock(stateLock);
    return studioVocal;
}

juce::String TorvaluneProcessor::getVocalFile() const
{
    const juce::ScopedLock lock(stateLock);
    return vocalFile;
}

} // namespace torvalune
