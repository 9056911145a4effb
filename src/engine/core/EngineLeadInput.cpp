#include "engine/core/ChoirEngine.h"
#include "engine/core/LeadInGate.h"

namespace torvalune {

// Audio thread. Notices that the live input has gone quiet where the learned take sings, so that
// the voices stop re-voicing an input that holds no lead.
void ChoirEngine::updateLeadInGate() noexcept
{
    if (stepSettings_.source != 1 || performance_ == nullptr || !performance_->bandLevelsPresent
        || playhead_.positionValid == 0 || playhead_.isPlaying == 0)
        return;
    const std::int64_t at = mixedPosition_ - analysisSpan_ - analysisHop_;
    if (at < 0)
        return;
    const AnalysisFrame& take = frameRing_.frameAt(at);
    if (take.clarity < 0.4f || performance_->voicedLevel * 0.1f > take.rms)
        return;
    const PitchRecord live = leadInput_.pitchAt(static_cast<double>(at));
    const auto swing = static_cast<float>(stepSize_ / (sampleRate_ * 0.15));
    stepLeadInGate(leadInGate_, leadInGateOpen_, take.rms * 0.03f > live.level, swing);
}

} // namespace torvalune
