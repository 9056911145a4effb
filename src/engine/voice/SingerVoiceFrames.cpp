#include "engine/voice/revoicing/LeadFrameRing.h"
#include "engine/voice/SingerVoice.h"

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
