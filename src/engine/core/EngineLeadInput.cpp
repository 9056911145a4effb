#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. The voicing gate of the lead input comes here.
void ChoirEngine::updateLeadInGate() noexcept {}

} // namespace torvalune
