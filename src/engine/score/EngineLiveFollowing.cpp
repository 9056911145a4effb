#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. The engine's own analysis of the live lead; live following comes here.
void ChoirEngine::frame(std::uint64_t, const AnalysisFrame&) {}
void ChoirEngine::phoneme(const PhonemeEvent&) {}
void ChoirEngine::note(std::int64_t, std::int32_t, bool, float) {}
void ChoirEngine::activity(std::int64_t, bool) {}

// Audio thread. Returns the live-following state to its defaults.
void ChoirEngine::resetLiveFollowing() noexcept {}

} // namespace torvalune
