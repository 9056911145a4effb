#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. Schedules the learned take for the step.
void ChoirEngine::scheduleLearnedTake() noexcept {}

// Audio thread. Drops what the scheduler and the step words followed of the previous performance
// or note source (the take tracking, the syllable index, the previous voicing).
void ChoirEngine::forgetPerformanceTimeline() noexcept {}

} // namespace torvalune
