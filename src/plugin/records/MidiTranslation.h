#pragma once

#include "engine/core/MidiEvent.h"

#include <cstdint>

namespace torvalune {

// Turns one raw MIDI message into the engine's event record: note on and off (a note-on with
// velocity 0 is a note off), the sustain pedal (controller 64; down from value 64) and all notes
// off (controllers 120 and 123). Every other message gives false. Audio thread: allocates nothing.
bool translateMidi(const std::uint8_t* data, int size, std::int32_t sampleOffset, MidiEvent& event) noexcept;

} // namespace torvalune
