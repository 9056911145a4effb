#include "engine/core/ChoirEngine.h"
#include "engine/core/LeadInGate.h"

namespace torvalune {

// Audio thread. Notices that the live input has gone quiet where the learned take sings, so that
// the voices stop re-voicing an input that holds no lead.
void ChoirEngine::updateLeadInGate() noexcept
{
    if (stepSettings_.lyricSource() != LyricSource::captured || performance_ == nullptr
        || !performance_->bandLevelsPresent || playhead_.positionValid == 0 || playhead_.isPlaying == 0)
        return;
    const std::int64_t at = mixedPosition_ - analysisSpan_ - analysisHop_;
    if (at < 0)
        return;
    const LeadInGateMove move = leadInGateMove(frameRing_.frameAt(at), leadInput_.pitchAt(static_cast<double>(at)),
                                               performance_->voicedLevel);
    if (move == LeadInGateMove::None)
        return;
    const auto swing = static_cast<float>(stepSize_ / (sampleRate_ * 0.15)); // a full swing in 150 ms
    stepLeadInGate(leadInGate_, leadInGateOpen_, move == LeadInGateMove::Quiet, swing);
}

} // namespace torvalune
