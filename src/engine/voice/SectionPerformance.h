#pragma once

namespace torvalune {

// How one section sings this step, derived by the engine's settings pass from the settings, the
// arrangement style and the choir type. All 0..1 unless said.
struct SectionPerformance
{
    float human = 0.5f;        // individual variation between singers
    float looseness = 0.35f;   // inverse of tightness: timing and pitch spread
    float power = 0.5f;        // vocal effort
    float diction = 0.5f;      // consonant clarity
    float vibrato = 0.5f;      // vibrato amount
    float vibratoDepth = 1.0f; // factor on vibrato depth, no fixed range
    float pitchScatter = 0.0f; // 0 or more: widens drift, pitch offsets and scoops
    float articulation = 0.0f; // -1..1: positive shortens glides and attacks, strengthens plosives
    float breath = 0.4f;       // audible breathing
};

} // namespace torvalune
