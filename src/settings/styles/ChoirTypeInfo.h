#pragma once

#include <cstddef>
#include <cstdint>

namespace torvalune {

// One of a choir type's four sections, in the settings' section order (soprano, alto, tenor,
// bass positions).
struct ChoirTypeSection
{
    const char* name;        // shown for the section; "-" when the type has no such section
    std::uint8_t voiceKind;  // 0 woman, 1 man, 2 child
    float level;             // share weight of the singers; 0 = the type has no such section
    std::int32_t lowNote;    // MIDI note range of the section
    std::int32_t highNote;
};

// What a choir type has (its sections) and how it sings compared with a neutral choir.
struct ChoirTypeInfo
{
    const char* name;        // the "choir" parameter's choice text of the same index
    const char* description;
    ChoirTypeSection sections[4];
    float vibratoScale;      // multiplies every section's vibrato depth
    float loosenessOffset;   // added to every section's timing looseness
    float powerOffset;
    float breathOffset;
    float driftOffset;       // added to every section's slow pitch drift
    float chestOffset;       // added to every section's signed chest-voice amount
    float dictionOffset;
    float shout;             // amount of the shouted-voice resonance of every singer
};

inline constexpr std::size_t choirTypeCount = 11;

// The type's row; indices above 10 give the last row ("GANG VOCALS"). Constant data: safe on
// every thread, the audio thread included.
const ChoirTypeInfo& choirTypeInfo(std::uint8_t type) noexcept;

// Preferred value, 0..1, of an AI singer's maker's-mark flag for this type. Indices above 10
// give 0 (no clamping).
float popVoicePreference(std::uint8_t type) noexcept;

} // namespace torvalune
