#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. Call and response: places the answers of the step.
void ChoirEngine::scheduleAnswers() noexcept {}

} // namespace torvalune
