#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread. Takes the due MIDI events of the FIFO for the step.
void ChoirEngine::processMidi(const ChoirSettings&) noexcept {}

// Audio thread. Sings the lyrics syllable by syllable on MIDI chords.
void ChoirEngine::scheduleStepWords() noexcept {}

} // namespace torvalune
