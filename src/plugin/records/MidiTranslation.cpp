/*
 * Sorts a raw MIDI message by the upper half of its status byte, so the channel is ignored (0x93
 * counts as 0x90), and fills an event record for the few kinds the engine takes.
 */
#include "plugin/records/MidiTranslation.h"

namespace torvalune {

// Audio thread.
bool translateMidi(const std::uint8_t* data, int size, std::int32_t sampleOffset, MidiEvent& event) noexcept
{
    if (data == nullptr || size < 3)
        return false;
    // The record is cleared before the kind is known, so a false result can still have changed the
    // caller's event.
    event = MidiEvent{};
    event.sampleOffset = sampleOffset;
    const auto status = static_cast<std::uint8_t>(data[0] & 0xf0);
    if (status == 0x90 && data[2] != 0)
    {
        event.kind = kMidiNoteOn;
        event.note = data[1];
        event.velocity = data[2];
        return true;
    }
    if (status == 0x80 || status == 0x90)
    {
        event.kind = kMidiNoteOff;
        event.note = data[1];
        event.velocity = 0;
        return true;
    }
    if (status == 0xb0 && data[1] == 64)
    {
        event.kind = kMidiSustain;
        event.velocity = data[2] >= 64 ? 127 : 0;
        return true;
    }
    if (status == 0xb0 && (data[1] == 123 || data[1] == 120))
    {
        event.kind = kMidiAllNotesOff;
        return true;
    }
    return false;
}

} // namespace torvalune
