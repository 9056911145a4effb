/*
 * Builds the engine, sizes it for a sample rate and block size, and returns it to silence. The
 * prepare method derives the step, hop and ring lengths first, because the buffers, stages and
 * voices are sized from them. It then secures a bank, binds the singers and ends in resetEngine.
 * That method refills the existing buffers without resizing them, so it relies on the lengths
 * prepare has set.
 */
#include "engine/core/ChoirEngine.h"

#include "analysis/partwriter/LiveVoicing.h"
#include "banks/DevelopmentBank.h"
#include "settings/ParameterSpec.h"
#include "settings/PhonemeTable.h"
#include "settings/presets/PresetLibrary.h"
#include "settings/styles/ChoirStyle.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

// Rounds up to a power of two so that positions can be wrapped with a mask. A sub-block of 512, a
// step of 128 and no spread need 512 + 256 + 0 + 8 = 776, which gives 1024.
std::size_t outputRingLength(std::int32_t subBlock, std::int32_t stepSize, std::int32_t spread)
{
    const auto needed = static_cast<std::size_t>(subBlock) + 2u * static_cast<std::size_t>(stepSize)
                        + static_cast<std::size_t>(spread) + 8u;
    std::size_t length = 1;
    while (length < needed)
        length <<= 1;
    return length;
}

void sizeAndZero(std::vector<float>& buffer, std::size_t size)
{
    buffer.assign(size, 0.0f);
}

} // namespace

ChoirEngine::ChoirEngine()
{
    // The seen values start equal to the settings, so a first comparison finds no change.
    seenMode_ = stepSettings_.mode;
    seenSource_ = stepSettings_.source;
    seenVoiceSource_ = stepSettings_.voiceSource;
    seenChoir_ = stepSettings_.choirType;
    // -1 stands for no note, since 0 is a valid note number.
    slotNote_.fill(-1);
    initVoiceSlots(stageLayout_);
    buildSingerIdentities(identities_, kIdentitySeed, 12);
    roomGain_ = stepSettings_.reverb;
}

ChoirEngine::~ChoirEngine() = default;

// Negative counts become 0, which leaves no workers at all. The old workers are destroyed before
// new ones are made, so two sets never hold this engine at once.
void ChoirEngine::setVoiceThreads(std::int32_t threads)
{
    threads = std::max<std::int32_t>(threads, 0);
    if (threads == voiceThreads())
        return;
    voiceWorkers_.reset();
    if (threads > 0)
        voiceWorkers_ = std::make_unique<VoiceWorkers>(threads, kSlotCount, &ChoirEngine::renderVoiceTask, this);
}

void ChoirEngine::prepare(double sampleRate, std::int32_t maxBlock)
{
    // Function-local tables are built here, never lazily on the audio thread.
    (void)choirStyle(4);
    (void)parameterSpecs();
    (void)presetCount();
    (void)phonemeInfo(2);

    // The negated test also catches NaN, and isfinite catches infinity. Either way the engine
    // falls back to 48000.
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate))
        sampleRate = 48000.0;
    sampleRate_ = sampleRate;
    analysisHop_ = std::max<std::int32_t>(16, static_cast<std::int32_t>(std::lround(sampleRate * 0.004)));
    // The chunk doubles at high rates so that a step keeps a similar duration: 128 samples at
    // 48000 and 256 at 96000 both last about 2.7 ms.
    voiceChunk_ = sampleRate > 60000.0 ? 64 : 32;
    lookahead_ = static_cast<std::int32_t>(std::lround(sampleRate * 0.09));
    analysisSpan_ = 5 * analysisHop_;
    // The factor is applied per hop but defined per second. At 48000 the hop is 192, giving 250
    // hops a second, whose product is 10^-0.025, or about 0.944.
    leadLevelFloorDecay_ = static_cast<float>(std::pow(10.0, -0.025 / (sampleRate / analysisHop_)));
    maxBlock_ = maxBlock;
    stepSize_ = 4 * voiceChunk_;
    subBlock_ = std::max<std::int32_t>(1, maxBlock);
    // Blocks shorter than a step get extra delay: a block of 64 with a step of 128 gives 64, a
    // block of 512 gives 0.
    spreadSamples_ = subBlock_ < stepSize_ ? stepSize_ - subBlock_ : 0;

    const auto step = static_cast<std::size_t>(stepSize_);
    sizeAndZero(leadStepCopy_, step);
    const std::size_t ringLength = outputRingLength(subBlock_, stepSize_, spreadSamples_);
    for (std::vector<float>& ring : outputRings_)
        sizeAndZero(ring, ringLength);
    ringMask_ = ringLength - 1;
    sizeAndZero(leadStep_, step);
    sizeAndZero(sideStep_, step);
    for (std::vector<float>& stem : stemStep_)
        sizeAndZero(stem, step);
    // One step for each slot. The ensemble layer packs its section blocks into this buffer as
    // well.
    sizeAndZero(voiceScratch_, step * static_cast<std::size_t>(kSlotCount));
    sizeAndZero(drySum_, step);
    sizeAndZero(delayedLead_, step);
    // Holds the whole lookahead plus one step: 128 + 4320 + 8 = 4456 samples at 48000.
    sizeAndZero(leadDelayRing_, step + static_cast<std::size_t>(lookahead_) + 8u);
    const auto echoLength = static_cast<std::size_t>(sampleRate * 2.5) + 8u;
    sizeAndZero(echoLeft_, echoLength);
    sizeAndZero(echoRight_, echoLength);

    for (std::vector<float>& bus : choirBuses_)
        sizeAndZero(bus, step);
    for (std::vector<float>& bus : leadBuses_)
        sizeAndZero(bus, step);

    analyser_.prepare(sampleRate);
    for (EnsembleLayerPlayer& player : ensemblePlayers_)
        player.sampleRate = static_cast<std::int32_t>(std::lround(sampleRate));
    leadInput_.prepare(sampleRate, analysisHop_);
    frameRing_.prepare(kFrameRingCapacity, analysisHop_);
    chroma_.prepare(sampleRate);
    choirStage_.prepare(sampleRate, stepSize_);
    leadStage_.prepare(sampleRate, stepSize_);
    leadStage_.minimumDistance = 1.5f;
    leadStage_.distanceCompensatedReflections = true;
    leadStage_.alignedMainPickup = true;
    // Voices are rebuilt rather than reused, so nothing sized for an earlier sample rate survives.
    // The ensemble layer reads them only when exactly kSlotCount exist.
    voices_.clear();
    voices_.reserve(static_cast<std::size_t>(kSlotCount));
    for (int v = 0; v < kSlotCount; ++v)
    {
        SingerVoice voice;
        voice.prepare(sampleRate);
        voices_.push_back(std::move(voice));
    }

    // Picks up a bank published before this call, so the development bank is built only when there
    // is none. That one goes through the slot too and needs the second take to become current.
    bankSlot_.take();
    if (bankSlot_.currentBox() == nullptr)
    {
        adoptBank(makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed));
        bankSlot_.take();
    }
    const std::shared_ptr<const SingerSourceBank>* bankBox = bankSlot_.currentBox();
    bank_ = bankBox != nullptr ? bankBox->get() : nullptr;
    performance_ = performanceSlot_.take();

    // Binding needs bank_ to be set, and the reset comes last so that playback starts from cleared
    // state.
    rebindSingers(stepSettings_.seed);
    resetEngine();
}

void ChoirEngine::resetEngine() noexcept
{
    mixedPosition_ = 0;
    stepFill_ = 0;
    inputPosition_ = 0;
    stepEndPosition_ = 0;
    activeCount_ = 0;
    renderedCount_ = 0;
    stepInFlight_ = false;
    for (std::vector<float>& ring : outputRings_)
        std::fill(ring.begin(), ring.end(), 0.0f);
    ringRead_ = 0;
    // The writer starts ahead of the reader by the output delay. With a spread of 64 and a step of
    // 128, the first 192 samples read are the zeros filled in above.
    ringWrite_ = static_cast<std::uint64_t>(spreadSamples_ + stepSize_);
    std::fill(leadStepCopy_.begin(), leadStepCopy_.end(), 0.0f);
    std::fill(leadStep_.begin(), leadStep_.end(), 0.0f);
    std::fill(sideStep_.begin(), sideStep_.end(), 0.0f);
    for (std::vector<float>& stem : stemStep_)
        std::fill(stem.begin(), stem.end(), 0.0f);
    std::fill(voiceScratch_.begin(), voiceScratch_.end(), 0.0f);
    std::fill(drySum_.begin(), drySum_.end(), 0.0f);
    std::fill(delayedLead_.begin(), delayedLead_.end(), 0.0f);
    std::fill(leadDelayRing_.begin(), leadDelayRing_.end(), 0.0f);
    leadDelayWrite_ = 0;
    std::fill(echoLeft_.begin(), echoLeft_.end(), 0.0f);
    std::fill(echoRight_.begin(), echoRight_.end(), 0.0f);
    echoWrite_ = 0;
    choirGain_ = 0.0f;
    leadGain_ = 0.0f;
    // The room gain starts at its setting, while the choir and lead gains start from zero.
    roomGain_ = stepSettings_.reverb;
    for (std::vector<float>& bus : choirBuses_)
        std::fill(bus.begin(), bus.end(), 0.0f);
    for (std::vector<float>& bus : leadBuses_)
        std::fill(bus.begin(), bus.end(), 0.0f);
    echoLowLeft_ = echoLowRight_ = echoHighLeft_ = echoHighRight_ = 0.0f;
    echoDelay_ = 0;
    outputPeak_ = 0.0f;
    leadWeight_ = 0.0f;
    leadStaged_ = false;
    analyser_.reset();
    leadInput_.reset();
    leadInGate_ = 0.0f;
    leadInGateOpen_ = false;
    frameRing_.reset();
    chroma_.reset();
    brightness_.reset();
    for (EnsembleLayerPlayer& player : ensemblePlayers_)
        player.clear();
    ensembleLevels_.fill(0.0f);
    choirStage_.reset();
    leadStage_.reset();
    leadDelay_ = 0.0f;
    for (SingerVoice& voice : voices_)
    {
        voice.resetState();
        // Has to follow the clearing of leadDelay_, or the voices would take over the old lag.
        voice.sharedLag = leadDelay_;
    }
    slotGroup_.fill(0);
    slotOnsetMs_.fill(0.0f);
    slotLastEventTime_.fill(0);
    noteCounter_ = syllableCounter_ = phonemeCounter_ = breathCounter_ = 0;
    lastPhoneme_ = 0;
    lastPhonemeLevel_ = 0.0f;
    lastVoiced_ = false;
    recordedNotes_.clear();
    currentNotes_ = PartNotes{};
    // -1 means none here, because 0 is a valid section.
    droneSection_ = -1;
    droneReleaseAt_ = -1;
    lastVelocity_ = 0.8f;
    eventCount_ = 0;
    resetLiveFollowing();
    forgetPerformanceTimeline();
    resetAnswers();
    resetMidiWords();
    slotEnabled_.fill(false);
    slotActive_.fill(false);
    slotRejoin_.fill(false);
    slotJump_.fill(false);
    slotNote_.fill(-1);
    seenMode_ = stepSettings_.mode;
    seenSource_ = stepSettings_.source;
    seenVoiceSource_ = stepSettings_.voiceSource;
    // Makes the stage be laid out afresh. The singer offsets are not cleared here.
    stageCacheValid_ = false;
}

} // namespace torvalune
