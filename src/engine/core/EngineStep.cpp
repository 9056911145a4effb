#include "engine/core/ChoirEngine.h"

#include "settings/styles/ChoirTypeInfo.h"

#include <algorithm>
#include <cmath>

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

    // The lead rings take the step before the analysis, whose frames reach the engine through its
    // AnalyzerSink operations; the pitch marks then reach as far as the analysed hops allow.
    leadInput_.push(leadStep_.data(), stepSize_);
    analyser_.process(leadStep_.data(), stepSize_, this);
    leadInput_.markPitch();
    updateLeadInGate();

    if (stepSettings_.lyricSource() == LyricSource::captured)
        scheduleLearnedTake();
    else if (stepSettings_.lyricSource() == LyricSource::step)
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

// Audio thread: the step fields of the voices' control record (the section fields follow per
// voice in renderVoices), the step's drone section and a fresh sounding count.
void ChoirEngine::fillStepControl() noexcept
{
    const ChoirSettings& settings = stepSettings_;
    const bool midiMode = settings.choirMode() == ChoirMode::midi;
    const LyricSource source = settings.lyricSource();
    VoiceStepControl& c = stepControl_;
    c = VoiceStepControl{};
    c.frameLag = lookahead_;
    c.expressionFollow = source == LyricSource::step ? 0.0f : settings.expression;
    c.pitchFollow = midiMode || source == LyricSource::step ? 0.0f : settings.pitchFollow;
    const bool pitchedTake = performance_ != nullptr && performance_->bandLevelsPresent;
    c.followFrames = source == LyricSource::live || (source == LyricSource::captured && pitchedTake);
    c.frames = &frameRing_;
    // The live lead's reference level follows its voiced frames.
    if (source != LyricSource::live)
        c.referenceLevel = performance_ != nullptr ? performance_->voicedLevel : 0.05f;
    else
        c.referenceLevel = leadLevelFloor_;
    if (settings.voiceSource == 0 && source != LyricSource::step
        && (source == LyricSource::live || (pitchedTake && !leadInGateOpen_)))
        c.leadInput = &leadInput_;
    c.followLeadDetail = !(midiMode || source == LyricSource::step);
    std::int32_t total = 0;
    for (const SingerIdentitySection& section : identities_.sections)
        total += section.soundingCount;
    c.singerGain = 0.55f * std::pow(static_cast<float>(std::max(1, total)) * 0.125f, -0.2f);
    c.copyRuns = settings.copyRuns;
    switch (settings.leadVoice)
    {
    case 1: c.leadFormantScale = 1.0f; break;
    case 2: c.leadFormantScale = 1.17f; break;
    case 3: c.leadFormantScale = 1.33f; break;
    default:
        // AUTO: from the lead's median note, with the analyser's formant estimate deciding in the
        // overlap of men's and women's ranges.
        c.leadFormantScale = 1.17f;
        if (leadInput_.histogramTotal > 25.0f)
        {
            const float m = std::clamp((leadInput_.medianNote() - 56.0f) / 3.0f, 0.0f, 1.0f);
            float t = (3.0f - 2.0f * m) * m * m;
            if (t > 0.0f && t < 1.0f)
                t = std::clamp((analyser_.formantScale() - 1.15f) / 0.1f + t, 0.0f, 1.0f);
            c.leadFormantScale = 1.0f + (1.17f - 1.0f) * t;
        }
        break;
    }
    c.dynamics = conductor_.dynamics;
    if (midiMode)
        c.dynamics = std::clamp((lastVelocity_ * 0.6f + 0.5f) * conductor_.dynamics, 0.2f, 1.0f);
    c.tone = settings.tone;
    c.singOn = settings.singOn;

    stepDroneSection_ = -1;
    if (settings.drone != 0 && !midiMode && source != LyricSource::step)
        for (int s = kSectionCount - 1; s >= 0; --s)
            if (settings.sections[s].enabled && identities_.sections[static_cast<std::size_t>(s)].soundingCount > 0)
            {
                stepDroneSection_ = s;
                break;
            }
    stepSoundingCount_ = 0;
}

// Audio thread or a voice thread: the section fields of the control record for one slot's voice.
void ChoirEngine::prepareVoiceControl(std::int32_t slot, VoiceStepControl& c) const noexcept
{
    const std::int32_t s = slot / kSingersPerSection;
    const auto section = static_cast<std::size_t>(s);
    const ChoirTypeInfo& type = choirTypeInfo(stepSettings_.choirType);
    c.perf = sectionPerformance_[section];
    c.enabled = slotEnabled_[static_cast<std::size_t>(slot)]
                && !(stepSettings_.choirMode() == ChoirMode::midi && currentNotes_.count[section] == 0);
    c.voiceClass = type.sections[s].voiceKind;
    c.shout = type.shout;
    c.formantScale = formantRatio_[section] * (c.voiceClass == 2 && c.leadInput == nullptr ? 1.14f : 1.0f);
    c.autoBreaths = identities_.sections[section].soundingCount >= 3;
    c.isDroneSection = s == stepDroneSection_;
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
