/*
 * Runs raw MIDI messages through translateMidi and compares the result with a table. Channel
 * messages that matter to the engine become one event, with the caller's sample offset passed
 * through unchanged; the others are refused.
 */
#include "plugin/records/MidiTranslation.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvalune {
namespace {

// The last three fields count only for accepted rows; in refused rows they are fillers.
struct MidiCase
{
    std::vector<std::uint8_t> bytes;
    bool accepted;
    std::uint8_t kind;
    std::uint8_t note;
    std::uint8_t velocity;
};

TEST(MidiTranslation, TurnsMessagesIntoEngineEvents)
{
    // Sustain switches between data values 63 and 64 and comes out as 0 or 127. Note-offs always
    // expect velocity 0, so the 55 in the 0x80 row is dropped.
    const std::vector<MidiCase> cases = {
        {{0x90, 64, 90}, true, kMidiNoteOn, 64, 90},
        {{0x93, 40, 1}, true, kMidiNoteOn, 40, 1},       // any channel
        {{0x90, 64, 0}, true, kMidiNoteOff, 64, 0},      // note-on with velocity 0
        {{0x80, 62, 55}, true, kMidiNoteOff, 62, 0},
        {{0xb0, 64, 63}, true, kMidiSustain, 60, 0},
        {{0xb0, 64, 64}, true, kMidiSustain, 60, 127},
        {{0xb5, 123, 0}, true, kMidiAllNotesOff, 60, 100},
        {{0xb0, 120, 0}, true, kMidiAllNotesOff, 60, 100},
        {{0xb0, 121, 0}, false, 0, 0, 0},                // reset controllers: ignored
        {{0xb0, 7, 100}, false, 0, 0, 0},
        {{0xe0, 0, 64}, false, 0, 0, 0},                 // pitch bend
        {{0xf8}, false, 0, 0, 0},                        // clock
        {{0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7}, false, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        MidiEvent event;
        const bool accepted = translateMidi(c.bytes.data(), static_cast<int>(c.bytes.size()), 17, event);
        // The clock message has a single byte, so the second is read for the failure text only
        // when it exists.
        EXPECT_EQ(accepted, c.accepted) << "status " << int(c.bytes[0]) << " data " << int(c.bytes.size() > 1 ? c.bytes[1] : 0);
        if (!accepted || !c.accepted)
            continue;
        EXPECT_EQ(event.sampleOffset, 17);
        EXPECT_EQ(event.kind, c.kind);
        EXPECT_EQ(event.note, c.note);
        EXPECT_EQ(event.velocity, c.velocity);
    }
}

} // namespace
} // namespace torvalune
