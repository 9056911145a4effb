#pragma once

#include <cstdint>

namespace torvalune {

// Values of MidiEvent::kind and EngineEvent::kind.
enum : std::uint8_t
{
    kMidiNoteOff = 0,
    kMidiNoteOn = 1,
    kMidiSustain = 2,   // velocity 127 = pedal down, 0 = up
    kMidiAllNotesOff = 3,
};

// One host MIDI event of a block, filled by the plug-in processor.
struct MidiEvent
{
    std::int32_t sampleOffset = 0; // in the block given to ChoirEngine::process
    std::uint8_t kind = kMidiNoteOn;
    std::uint8_t note = 60;
    std::uint8_t velocity = 100;   // 0..127
};

// A MIDI event waiting in the engine for its step, at an engine sample position.
struct EngineEvent
{
    std::int64_t position = 0;
    std::uint8_t kind = kMidiNoteOn;
    std::uint8_t note = 60;
    std::uint8_t velocity = 100;
};

} // namespace torvalune
