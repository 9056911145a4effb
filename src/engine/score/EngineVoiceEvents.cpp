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

// Audio thread. Releases one slot's notes (its release still sounds); comes with the singer voices.
void ChoirEngine::releaseVoice(std::int32_t) noexcept {}

// Audio thread. A newly enabled slot joins the section's sounding notes; comes with the singer
// voices.
void ChoirEngine::joinVoice(std::int32_t) noexcept {}

// Audio thread. Whether a slot's voice has finished sounding; until the singer voices exist no
// voice sounds.
bool ChoirEngine::voiceIdle(std::int32_t) const noexcept
{
    return true;
}

} // namespace torvalune
