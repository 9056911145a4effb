#pragma once

#include <cstdint>

namespace torvalune {

// The result of one NoteTracker update.
struct NoteChange
{
    bool noteOn = false;
    bool noteOff = false;
    std::int32_t note = -1;  // the new note of a note-on, -1 otherwise
    std::int32_t hop = 0;    // the hop the change is dated to
    bool joined = false;     // a pitch move from a held note without a new attack
    float deviation = 0.0f;  // cents of the sung pitch from the held note, -200..200
};

// Turns the hop-by-hop pitch into note starts and ends. A plain per-hop state machine: after
// prepare() it allocates nothing and may run on the audio thread.
struct NoteTracker
{
    bool active = false;           // a note is held
    std::int32_t current = 60;     // held MIDI note; kept by reset
    std::int32_t candidate = -1;   // candidate new note, -1 none
    std::int32_t candidateCount = 0;
    std::int32_t candidateStart = 0;
    std::int32_t unvoicedCount = 0;
    std::int32_t minStable = 11;   // hops a pitch change must last
    std::int32_t onsetCount = 0;   // onset pitches gathered, 0..3
    std::int32_t onsetStart = 0;
    std::int32_t firstVoiced = -1; // first voiced hop of this attempt, -1 none
    std::int32_t unclearCount = 0;
    std::int32_t maxUnclear = 15;
    float lastPitch = 60.0f;       // MIDI value of the previous voiced hop; kept by reset
    float onsetPitches[3] = {0.0f, 0.0f, 0.0f};

    // hopRate: hops per second.
    void prepare(float hopRate) noexcept;
    void reset() noexcept;

    // One hop: a is the hop index, f0 the tuning-corrected frequency in Hz. Audio thread.
    NoteChange update(std::int32_t a, float f0, bool voiced, float clarity) noexcept;
};

} // namespace torvalune
