#pragma once

#include "analysis/records/AnalysisFrame.h"
#include "engine/voice/revoicing/LeadInput.h"

namespace torvalune {

// How one step moves the voicing gate of the learned take.
enum class LeadInGateMove
{
    None,  // the take does not sing clearly here: the gate keeps its value
    Quiet, // the live input is more than about 30 dB below the take
    Live,  // the live input carries the lead
};

// take: the take's frame at the analysed position; live: the live input's record there;
// voicedLevel: the take's level of its loud voiced frames.
inline LeadInGateMove leadInGateMove(const AnalysisFrame& take, const PitchRecord& live, float voicedLevel) noexcept
{
    if (take.clarity < 0.4f || voicedLevel * 0.1f > take.rms)
        return LeadInGateMove::None;
    return take.rms * 0.03f > live.level ? LeadInGateMove::Quiet : LeadInGateMove::Live;
}

// One step of the gate: it moves by swing toward 1 while the live input is quiet, toward 0
// otherwise, within [0, 1]; it opens above 0.7 and shuts below 0.3, keeping its state in
// between. Audio thread.
inline void stepLeadInGate(float& gate, bool& open, bool liveQuiet, float swing) noexcept
{
    gate += liveQuiet ? swing : -swing;
    gate = gate > 0.0f ? (gate < 1.0f ? gate : 1.0f) : 0.0f;
    if (gate > 0.7f)
        open = true;
    else if (gate < 0.3f)
        open = false;
}

} // namespace torvalune
