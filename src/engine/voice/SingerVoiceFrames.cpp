/*
 * Picks the analysis frame a voice reads, with one constant fallback frame whose reference stays
 * valid without a ring.
 */
#include "engine/voice/SingerVoice.h"
#include "engine/voice/revoicing/LeadFrameRing.h"

namespace torvalune {

namespace {

const AnalysisFrame kNeutralFrame{};

} // namespace

// Audio thread.
const AnalysisFrame& voiceFrameAt(const LeadFrameRing* frames, std::int64_t sample) noexcept
{
    return frames != nullptr ? frames->frameAt(sample) : kNeutralFrame;
}

} // namespace torvalune
