#include "engine/core/ChoirEngine.h"

#include <cstdint>

namespace torvalune {

// Audio thread. The engine's own analysis of the live lead: each frame is the lead input's pitch
// record of its hop (a breath counts as weakly voiced); live following comes here.
void ChoirEngine::frame(std::uint64_t hopIndex, const AnalysisFrame& frame)
{
    if (hopIndex <= static_cast<std::uint64_t>(INT64_MAX))
        leadInput_.pushFrame(static_cast<std::int64_t>(hopIndex), frame.f0, frame.clarity, frame.rms,
                             frame.phoneme == 1);
}
void ChoirEngine::phoneme(const PhonemeEvent&) {}
void ChoirEngine::note(std::int64_t, std::int32_t, bool, float) {}
void ChoirEngine::activity(std::int64_t, bool) {}

// Audio thread. Returns the live-following state to its defaults.
void ChoirEngine::resetLiveFollowing() noexcept {}

} // namespace torvalune
