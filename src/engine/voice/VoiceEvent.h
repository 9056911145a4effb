#pragma once

#include "engine/voice/SingerIdentity.h"

#include <cstdint>

namespace torvalune {

enum class VoiceEventKind : std::uint8_t
{
    Phoneme = 0,
    NoteOn = 1,
    NoteOff = 2,
    Breath = 3,
};

// One timed instruction for a singer voice, copied into its queue. The defaults are those every
// builder starts from; each kind reads only its own fields.
struct VoiceEvent
{
    VoiceEventKind kind = VoiceEventKind::Phoneme;
    std::int64_t time = 0;         // engine sample at which the event applies
    std::int32_t lagSamples = 0;   // Phoneme: how late the voice reads the lead frames from here on
    std::int32_t variant = -1;     // passed to the renderer's consonant start
    std::uint8_t phoneme = 0;      // Phoneme: phoneme table id
    float stress = 0.7f;           // Phoneme: 0..1
    bool silentConsonant = false;  // Phoneme: start no consonant noise
    float consonantOnsetMs = 0.0f; // Phoneme: kept for the scheduler; the voice does not read it
    float consonantGain = 1.0f;
    float consonantDuration = 1.0f;
    float releaseMs = 90.0f;       // Phoneme (silence, breath) and NoteOff: level release time
    float pitch = 60.0f;           // NoteOn: MIDI note, fractional allowed
    bool tied = false;             // NoteOn: glide from the sounding note
    float velocity = 1.0f;         // NoteOn: level factor
    NoteShape shape{0.0f, 0.0f, 0.0f, 70.0f, 0.0f, 70.0f, 5.5f, 20.0f, 280.0f, 1.0f, 40.0f}; // NoteOn
    float breathLevel = 0.0f;      // Breath
    float breathLengthMs = 300.0f; // Breath
};

} // namespace torvalune
