#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. Binds the voices for the choir type of the step's settings; the binding itself comes
// with the singer voices.
void ChoirEngine::rebindForChoirType() noexcept
{
    seenChoir_ = stepSettings_.choirType;
}

// Audio thread. Releases every sounding voice; comes with the singer voices.
void ChoirEngine::releaseAllVoices() noexcept {}

} // namespace torvalune
