#include "plugin/TorvaluneProcessor.h"

#include "settings/ParameterSpec.h"
#include "settings/presets/PresetLibrary.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

constexpr const char* kStatusReady = "Ready. Development bank active.";
constexpr const char* kDevelopmentBankText =
    "TORVALUNE Development Bank [DEVELOPMENT ONLY] - synthetic singers, 12 per section";
constexpr const char* kVocalFileExtensions = "wav;wave;aif;aiff;aifc;flac;mp3;m4a;aac;caf;ogg";

// Job kinds of the worker's list.
constexpr std::int32_t kJobLearnFile = 2;
constexpr std::int32_t kJobDemoVocal = 6;

juce::String environmentText(const char* name)
{
    return juce::SystemStats::getEnvironmentVariable(name, {});
}

} // namespace

std::atomic<std::int32_t> TorvaluneProcessor::liveProcessors{0};

juce::AudioProcessor::BusesProperties TorvaluneProcessor::declaredBuses()
{
    const auto stereo = juce::AudioChannelSet::stereo();
    return BusesProperties()
        .withInput("Input", stereo, true)
        .withInput("Sidechain", stereo, false)
        .withOutput("Choir", stereo, true)
        .withOutput("Soprano", stereo, false)
        .withOutput("Alto", stereo, false)
        .withOutput("Tenor", stereo, false)
        .withOutput("Bass", stereo, false)
        .withOutput("Room", stereo, false)
        .withOutput("Lead", stereo, false);
}

TorvaluneProcessor::TorvaluneProcessor()
    : juce::AudioProcessor(declaredBuses()),
      juce::Thread("Torvalune worker"),
      parameters(*this, nullptr, "PARAMS", createLayout()),
      harmonyVariation(presetAt(0).variantIndex)
{
    liveProcessors.fetch_add(1);

    const auto& specs = parameterSpecs();
    rawParameterValues.reserve(specs.size());
    for (const auto& spec : specs)
        rawParameterValues.push_back(parameters.getRawParameterValue(spec.id));

    blockEvents.reserve(kEventCapacity);
    {
        const juce::ScopedLock lock(stateLock);
        status = kStatusReady;
        bankText = kDevelopmentBankText;
    }

    // The live engine plays a phrase cache rendered for the current performance wherever its
    // position matches, and only pre-rendered phrases, never its own unit voices, once one plays.
    engine.acceptsPositionMatch = true;
    engine.preRenderedOnly = true;

    if (auto* quality = parameters.getParameter("quality"))
        quality->setValueNotifyingHost(quality->convertTo0to1(1.0f));

    startThread(juce::Thread::Priority::low);
    startTimer(200);

    if (const auto path = environmentText("TORVALUNE_STATUS_FILE"); path.isNotEmpty())
    {
        const juce::ScopedLock lock(stateLock);
        statusFile = juce::File(path);
    }
    if (environmentText("TORVALUNE_AUTOLOAD_DEMO").isNotEmpty())
        postJob(kJobDemoVocal);
    if (const auto path = environmentText("TORVALUNE_AUTOLOAD_FILE"); path.isNotEmpty())
    {
        const juce::File file(path);
        if (file.existsAsFile()
            && juce::StringArray::fromTokens(kVocalFileExtensions, ";", "")
                   .contains(file.getFileExtension().trimCharactersAtStart("."), true))
        {
            alignState.store(kAlignNone);
            {
                const juce::ScopedLock lock(jobLock);
                pendingVocalFile = path;
            }
            postJob(kJobLearnFile);
        }
    }
    if (const auto path = environmentText("TORVALUNE_AUTOLOAD_BANK"); path.isNotEmpty())
        setBankFolder(path);
    else if (const auto found = findFirstBankFolder(userBanksFolder()); found != juce::File())
        setBankFolder(found.getFullPathName());
}

TorvaluneProcessor::~TorvaluneProcessor()
{
    stopTimer();
    wordsPreview.stopTimer();

    // Threads are asked to stop and then waited for without a time limit: a thread killed in the
    // middle of a job would leave its locks and allocations behind. Long stages poll the exit
    // request and the studio cancel flag.
    if (bankLoader != nullptr)
    {
        bankLoader->signalThreadShouldExit();
        bankLoader->wake();
        bankLoader->waitForThreadToExit(-1);
    }
    studioProgress.cancel.store(true);
    signalThreadShouldExit();
    workerEvent.signal();
    waitForThreadToExit(-1);

    liveProcessors.fetch_sub(1);
}

const juce::String TorvaluneProcessor::getName() const { return "Vornhale Halvestra"; }
double TorvaluneProcessor::getTailLengthSeconds() const { return 8.0; }
bool TorvaluneProcessor::acceptsMidi() const { return true; }
bool TorvaluneProcessor::producesMidi() const { return false; }
bool TorvaluneProcessor::hasEditor() const { return true; }
void TorvaluneProcessor::releaseResources() {}
void TorvaluneProcessor::changeProgramName(int, const juce::String&) {}

// createEditor is defined in ui/TorvaluneEditor.cpp: the editor builds on the processor, not the
// other way round, and both compile into the same shared code.

void TorvaluneProcessor::prepareToPlay(double rate, int samplesPerBlock)
{
    sampleRate = rate;
    const auto n = std::max(samplesPerBlock, 16);
    leadScratch.assign(static_cast<std::size_t>(n), 0.0f);
    sideScratch.assign(static_cast<std::size_t>(n), 0.0f);
    if (monoOutScratch.getNumChannels() != 2 || monoOutScratch.getNumSamples() != n)
        monoOutScratch.setSize(2, n);
    resizeCaptureBuffers(rate);
    engine.prepare(rate, n);
    reportLatency();
}

void TorvaluneProcessor::resizeCaptureBuffers(double rate)
{
    const auto captureSize = static_cast<std::size_t>(kCaptureSeconds * rate);
    const auto alignSize = static_cast<std::size_t>(kAlignSeconds * rate);
    // A capture that runs, or that ended and waits for its learn job, keeps its buffer until a
    // later prepare finds no capture pending.
    const bool capturePending = learnState.load() != kLearnIdle || learnBusy.load();
    const juce::ScopedLock lock(bufferLock);
    if (!capturePending && captureBuffer.size() != captureSize)
    {
        captureBuffer.assign(captureSize, 0.0f);
        captureBuffer.shrink_to_fit();
    }
    if (alignBuffer.size() != alignSize)
    {
        alignBuffer.assign(alignSize, 0.0f);
        alignBuffer.shrink_to_fit();
    }
    alignWritten.store(0);
}

void TorvaluneProcessor::reportLatency()
{
    const auto latency = engine.latencySamples();
    if (latency != reportedLatency)
    {
        reportedLatency = latency;
        setLatencySamples(latency);
    }
}

bool TorvaluneProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto disabled = juce::AudioChannelSet::disabled();
    const auto mainIn = layouts.getMainInputChannelSet();
    const auto mainOut = layouts.getMainOutputChannelSet();

    if (!(mainOut == stereo || (mainOut == mono && mainIn != stereo)))
        return false;
    if (!(mainIn == mono || mainIn == stereo || mainIn == disabled))
        return false;
    for (int i = 1; i < layouts.inputBuses.size(); ++i)
    {
        const auto& set = layouts.inputBuses.getReference(i);
        if (!(set == disabled || set == mono || set == stereo))
            return false;
    }
    for (int i = 1; i < layouts.outputBuses.size(); ++i)
    {
        const auto& set = layouts.outputBuses.getReference(i);
        if (!(set == disabled || set == stereo))
            return false;
    }
    return true;
}

bool TorvaluneProcessor::hasLearnedVocal() const
{
    const juce::ScopedLock lock(stateLock);
    return !learnedVocal.empty();
}

void TorvaluneProcessor::setStatus(const juce::String& text)
{
    const juce::ScopedLock lock(stateLock);
    status = text;
}

juce::String TorvaluneProcessor::getStatus() const
{
    const juce::ScopedLock lock(stateLock);
    return status;
}

juce::String TorvaluneProcessor::getDetectedKeyText() const
{
    const juce::ScopedLock lock(stateLock);
    return summary.keyText;
}

TimelineDisplay TorvaluneProcessor::snapshotTimeline() const
{
    const auto take = std::clamp(readSettings().take, 0, 3);
    const juce::ScopedLock lock(stateLock);
    TimelineDisplay copy = timeline;
    copy.segments = takeSegments[static_cast<std::size_t>(take)];
    copy.take = take;
    return copy;
}

std::array<std::pair<float, float>, kSlotCount> TorvaluneProcessor::copySingerOffsets() const
{
    const juce::ScopedLock lock(stateLock);
    return singerOffsets;
}

void TorvaluneProcessor::setSingerOffset(std::int32_t slot, float x, float y)
{
    if (slot < 0 || slot >= kSlotCount)
        return;
    {
        const juce::ScopedLock lock(stateLock);
        singerOffsets[static_cast<std::size_t>(slot)] = {x, y};
    }
    engine.setSingerOffset(slot, x, y);
}

void TorvaluneProcessor::resetSingerOffsets()
{
    {
        const juce::ScopedLock lock(stateLock);
        singerOffsets.fill({0.0f, 0.0f});
    }
    engine.resetSingerOffsets();
}

std::vector<float> TorvaluneProcessor::copyCapture() const
{
    const juce::ScopedLock lock(bufferLock);
    const auto count = std::min(static_cast<std::size_t>(std::max(capturedCount.load(), 0)), captureBuffer.size());
    return {captureBuffer.begin(), captureBuffer.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::size_t TorvaluneProcessor::copyCapture(std::size_t from, std::size_t count, float* out) const
{
    const juce::ScopedLock lock(bufferLock);
    const auto published = std::min(static_cast<std::size_t>(std::max(capturedCount.load(), 0)), captureBuffer.size());
    if (from >= published)
        return 0;
    const auto n = std::min(count, published - from);
    std::copy_n(captureBuffer.begin() + static_cast<std::ptrdiff_t>(from), n, out);
    return n;
}

VocalSummary TorvaluneProcessor::copySummary() const
{
    const juce::ScopedLock lock(stateLock);
    return summary;
}

std::vector<float> TorvaluneProcessor::copyAlignment() const
{
    const juce::ScopedLock lock(bufferLock);
    const auto size = static_cast<std::int64_t>(alignBuffer.size());
    if (size == 0)
        return {};
    const auto written = std::max<std::int64_t>(alignWritten.load(), 0);
    const auto count = std::min(written, size);
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k)
        out[static_cast<std::size_t>(k)] = alignBuffer[static_cast<std::size_t>((written - count + k) % size)];
    return out;
}

std::size_t TorvaluneProcessor::captureCapacity() const
{
    const juce::ScopedLock lock(bufferLock);
    return captureBuffer.size();
}

void TorvaluneProcessor::postJob(std::int32_t kind)
{
    {
        const juce::ScopedLock lock(jobLock);
        if (std::find(jobs.begin(), jobs.end(), kind) == jobs.end())
            jobs.push_back(kind);
        jobsPending.store(true);
    }
    workerEvent.signal();
}

void TorvaluneProcessor::setJobRunner(JobRunner runner)
{
    const juce::ScopedLock lock(jobLock);
    jobRunner = std::move(runner);
}

bool TorvaluneProcessor::workerShouldStop() const noexcept
{
    return threadShouldExit() || studioProgress.cancel.load();
}

void TorvaluneProcessor::run()
{
    while (!threadShouldExit())
    {
        std::int32_t kind = -1;
        JobRunner runner;
        {
            const juce::ScopedLock lock(jobLock);
            if (!jobs.empty())
            {
                kind = jobs.front();
                jobs.erase(jobs.begin());
                runner = jobRunner;
            }
        }
        if (kind >= 0)
        {
            if (runner)
                runner(kind);
            const juce::ScopedLock lock(jobLock);
            jobsPending.store(!jobs.empty());
            continue;
        }
        workerEvent.wait(learnState.load() == kLearnCapturing ? 100 : 500);
    }
}

void TorvaluneProcessor::timerCallback()
{
    leadAudio.freeRetired();
    engine.reclaimRetired();
}

juce::File TorvaluneProcessor::userBanksFolder()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Vornhale")
        .getChildFile("Torvalune")
        .getChildFile("Banks");
}

juce::File TorvaluneProcessor::findFirstBankFolder(const juce::File& banksFolder)
{
    if (!banksFolder.isDirectory())
        return {};
    auto children = banksFolder.findChildFiles(juce::File::findDirectories, false);
    std::sort(children.begin(), children.end(), [](const juce::File& a, const juce::File& b) {
        return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0;
    });
    for (const auto& child : children)
        if (child.getChildFile("bank.json").existsAsFile())
            return child;
    return {};
}

void TorvaluneProcessor::setBankFolder(const juce::String& folder)
{
    if (!juce::File(folder).isDirectory())
        return;
    {
        const juce::ScopedLock lock(jobLock);
        pendingBankFolder = folder;
    }
    bankPending.store(true);
    bankChanged.store(true);
    if (bankLoader == nullptr)
    {
        bankLoader = std::make_unique<BankLoader>(*this);
        bankLoader->startThread(juce::Thread::Priority::low);
    }
    bankLoader->wake();
}

juce::String TorvaluneProcessor::getPendingBankFolder() const
{
    const juce::ScopedLock lock(jobLock);
    return pendingBankFolder;
}

TorvaluneProcessor::BankLoader::BankLoader(TorvaluneProcessor& owner)
    : juce::Thread("Torvalune bank loader"), processor(owner)
{
}

void TorvaluneProcessor::BankLoader::run()
{
    // Loading the pending folder comes with the bank loader's jobs; until then it only waits.
    juce::ignoreUnused(processor);
    while (!threadShouldExit())
        event.wait(500);
}

} // namespace torvalune

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new torvalune::TorvaluneProcessor();
}
