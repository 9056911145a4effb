#include "engine/voice/SingerVoice.h"

#if __has_include("engine/voice/LeadFrameRing.h")
#include "engine/voice/LeadFrameRing.h"
#define TORVALUNE_HAS_LEAD_FRAME_RING 1
#endif

namespace torvalune {

namespace {

const AnalysisFrame kNeutralFrame{};

} // namespace

// Audio thread.
const AnalysisFrame& voiceFrameAt(const LeadFrameRing* frames, std::int64_t sample) noexcept
{
#ifdef TORVALUNE_HAS_LEAD_FRAME_RING
    if (frames != nullptr)
        return frames->frameAt(sample);
#else
    (void)frames;
#endif
    (void)sample;
    return kNeutralFrame;
}

} // namespace torvalune
