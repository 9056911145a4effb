#include "plugin/TorvaluneProcessor.h"

#include "plugin/jobs/StudioVoicesCache.h"
#include "settings/ParameterSpec.h"
#include "settings/presets/PresetLibrary.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

constexpr const char* kStatusReady = "Ready. Development bank active.";
constexpr const char* kDevelopmentBankText =
    "TORVALUNE Development Bank [DEVELOPMENT ONLY] - synthetic singers, 12 per section";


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
        synthesiseDemoVocal();
    if (const auto path = environmentText("TORVALUNE_AUTOLOAD_FILE"); path.isNotEmpty())
        loadVocalFile(path);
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

    if (liveProcessors.fetch_sub(1) == 1)
        clearStudioVoices();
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
    // The VST3 wrapper compares each active bus's channel count in every process call with the
    // layout it agreed to, and silences the block when they differ. A host that agrees to a mono
    // main bus but goes on passing the two channels the bus had at load (Ardour on a mono track)
    // would get only silence, so inside VST3 the main buses stay stereo and the host adapts.
    if (wrapperType == wrapperType_VST3 && (mainIn == mono || mainOut == mono))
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
        out[static_cast<std::size_t>(k)] =
            std::atomic_ref<float>(const_cast<float&>(alignBuffer[static_cast<std::size_t>((written - count + k) % size)]))
                .load(std::memory_order_relaxed);
    return out;
}

std::size_t TorvaluneProcessor::captureCapacity() const
{
    const juce::ScopedLock lock(bufferLock);
    return captureBuffer.size();
}

} // namespace torvalune

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new torvalune::TorvaluneProcessor();
}
