#pragma once

#include "engine/voice/SectionPerformance.h"

#include <cstdint>

namespace torvalune {

struct LeadFrameRing;
struct LeadInput;

// What the engine tells every voice for a step: it sets the step fields once per step and the
// section fields before each voice renders. The voices only read it.
struct VoiceStepControl
{
    const LeadFrameRing* frames = nullptr; // null: the neutral frame
    std::int64_t position = 0;             // engine sample of the call's first sample
    std::int32_t frameLag = 0;             // samples the voices read the lead frames late
    SectionPerformance perf{};
    float formantScale = 1.0f;
    float expressionFollow = 0.0f; // 0..1
    float pitchFollow = 0.0f;      // 0..1
    float dynamics = 0.7f;         // level held while the lead's loudness is not followed
    bool autoBreaths = false;      // the voice takes its own staggered breaths
    bool followFrames = false;     // vowel colour, frication and voicing from the lead frames
    float referenceLevel = 0.05f;  // the lead's reference frame level
    bool enabled = true;
    const LeadInput* leadInput = nullptr; // non-null selects the re-voicing path
    float singerGain = 0.5f;
    bool copyRuns = false;
    std::uint8_t voiceClass = 0;   // 0 woman, 1 man, 2 child
    float leadFormantScale = 1.17f;
    float shout = 0.0f;
    bool followLeadDetail = false;
    bool isDroneSection = false;
    std::uint8_t tone = 0;         // NATURAL 0, OPERATIC 1, BELT 2, OPEN CHEST 3, NASAL 4
    std::uint8_t singOn = 0;       // WORDS 0, AAH 1, OOH 2, OH 3, MM (HUM) 4
};

} // namespace torvalune
