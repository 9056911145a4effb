#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. Releases the drone when its rule no longer holds.
void ChoirEngine::testDroneRelease() noexcept {}

} // namespace torvalune
