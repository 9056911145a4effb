#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. The stage snapshot is published here once it exists.
void ChoirEngine::publishSnapshot() noexcept {}

} // namespace torvalune
