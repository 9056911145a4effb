#include "engine/core/ChoirEngine.h"

#include <algorithm>

namespace torvalune {

// Audio thread. position = the input position just after the step's last sample.
void ChoirEngine::renderStep(std::int64_t position) noexcept
{
    std::copy(leadStep_.begin(), leadStep_.end(), leadStepCopy_.begin());

    takeBank();
    takePerformance();
    takePhraseCache();
    drainCommands();

    if (stepSettings_.seed != identitySeed_)
    {
        rebindSingers(stepSettings_.seed);
        slotNote_.fill(-1);
        markEnabledSlotsToRejoin();
    }
    if (stepSettings_.choirType != seenChoir_)
    {
        rebindForChoirType();
        slotNote_.fill(-1);
        markEnabledSlotsToRejoin();
    }
    if (stepSettings_.mode != seenMode_ || stepSettings_.source != seenSource_
        || stepSettings_.voiceSource != seenVoiceSource_)
    {
        releaseAllVoices();
        seenMode_ = stepSettings_.mode;
        seenSource_ = stepSettings_.source;
        seenVoiceSource_ = stepSettings_.voiceSource;
        forgetPerformanceTimeline();
    }

    applySettings(stepSettings_);
    processMidi(stepSettings_);

    // The lead input rings take the step before and mark its pitch after the analysis, once
    // they exist; the engine receives the analysis through its AnalyzerSink operations.
    analyser_.process(leadStep_.data(), stepSize_, this);
    updateLeadInGate();

    if (stepSettings_.source == 1)
        scheduleLearnedTake();
    else if (stepSettings_.source == 2)
        scheduleStepWords();
    scheduleAnswers();

    testDroneRelease();

    if (sideChainPresent_)
        chroma_.push(sideStep_.data(), stepSize_);

    fillStepControl();
    rampSectionGains();

    hostStepPosition_ = hostOffset_ + mixedPosition_;

    decidePrerendered();

    activeCount_ = 0;
    renderedCount_ = 0;
    std::fill(drySum_.begin(), drySum_.end(), 0.0f);
    for (int i = 0; i < kSlotCount; ++i)
        if (slotActive_[static_cast<std::size_t>(i)] && slotMask.test(static_cast<std::size_t>(i)))
            activeSlots_[static_cast<std::size_t>(activeCount_++)] = i;

    stepEndPosition_ = position;
    stepInFlight_ = true;
}

// Audio thread (from a step) and prepare: allocates nothing.
void ChoirEngine::rebindSingers(std::uint64_t seed) noexcept
{
    for (int s = 0; s < kSectionCount; ++s)
    {
        const std::size_t listed = bank_ != nullptr ? bank_->sectionSingers[static_cast<std::size_t>(s)].size() : 0;
        identityCounts_[static_cast<std::size_t>(s)] = std::max<std::int32_t>(1, static_cast<std::int32_t>(listed));
    }
    rebuildSingerIdentities(identities_, seed, identityCounts_);
    identitySeed_ = seed;
    rebindForChoirType();
}

void ChoirEngine::markEnabledSlotsToRejoin() noexcept
{
    for (int i = 0; i < kSlotCount; ++i)
        if (slotEnabled_[static_cast<std::size_t>(i)])
            slotRejoin_[static_cast<std::size_t>(i)] = true;
}

// Audio thread. The per-step voice control record is filled here once the singer voices exist;
// until then only the step's drone section and sounding count start afresh.
void ChoirEngine::fillStepControl() noexcept
{
    stepDroneSection_ = -1;
    stepSoundingCount_ = 0;
}

// Audio thread: each section's gain ramps over the step from last step's target to this one's.
void ChoirEngine::rampSectionGains() noexcept
{
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
    {
        sectionGainStart_[s] = sectionGainLastTarget_[s];
        sectionGainIncrement_[s] = (sectionGainTarget_[s] - sectionGainLastTarget_[s]) / static_cast<float>(stepSize_);
        sectionGainLastTarget_[s] = sectionGainTarget_[s];
    }
}

} // namespace torvalune
