#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. The step's settings pass (section counts, slots, gains, stage) comes here; until
// then no slot is enabled and every section gain stays at 0.
void ChoirEngine::applySettings(const ChoirSettings&) noexcept {}

} // namespace torvalune
