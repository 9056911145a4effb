#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace torvalune {

// The tuning values of one arrangement style: how the part writer chooses, scores and thickens
// voicings, and how the engine shapes the way each section sings. Per-section arrays run
// soprano, alto, tenor, bass. Costs and bonuses are in the part writer's cost units; offsets
// and pitches in semitones where noted.
struct ChoirStyle
{
    const char* name = "";                  // the "style" parameter's choice text of the same index
    std::int32_t melodySection = 0;         // section carrying the tune when the style decides
    bool unison = false;                    // every section sings the lead's pitch class
    float rangeWeight = 3.0f;
    float centreWeight = 0.4f;
    std::array<float, 4> centreOffset = {0.0f, 0.0f, 0.0f, 0.0f}; // semitones
    float missingRootCost = 4.0f;
    float missingThirdCost = 3.0f;
    float seventhWeight = 0.5f;
    float seventhColourChance = 0.0f;
    bool noMajorSeventh = false;
    float ninthColourChance = 0.0f;
    float ninthBonus = 0.6f;
    float extraThirdCost = 1.0f;
    float doubledRootBonus = 0.5f;
    float doubledFifthBonus = 0.0f;
    float bassInversionCost = 1.5f;
    float wideSpacingCost = 0.6f;           // per semitone of a gap above an octave
    float closePositionBonus = 0.0f;
    float targetSpan = 26.0f;               // soprano-to-bass span, semitones
    float spanWeight = 0.03f;
    float lowRegisterCost = 3.0f;
    float leadClashCost = 3.0f;
    std::array<float, 4> restCost = {1000.0f, 1000.0f, 1000.0f, 1000.0f}; // below 100: may rest
    float sopranoPresence = 1.0f;           // chance per chord change that sopranos are wanted
    float holdBonus = 1.0f;
    float heldChordHoldBonus = 1.0f;
    float stepCost = 0.15f;                 // per semitone
    float leapCost = 0.35f;                 // per semitone
    float bassLeapCost = 0.12f;             // per semitone
    float wideLeapCost = 0.6f;              // per semitone beyond 7
    float parallelCost = 2.0f;
    float sameDirectionCost = 0.8f;
    float contraryBonus = 0.3f;
    float overlapCost = 0.8f;
    float leadingToneCost = 0.5f;
    float seventhResolutionCost = 0.3f;
    float innerStepBonus = 0.0f;
    float passingChance = 0.0f;
    float cadenceBassCost = 2.0f;
    float divisiBassOctave = 2.0f;          // divisi strength needed
    float divisiSopranoOctave = 2.0f;
    float divisiSopranoAdd = 2.0f;
    float divisiTenorAdd = 2.0f;
    float divisiAltoAdd = 2.0f;
    std::array<float, 4> sectionWeight = {0.28f, 0.25f, 0.22f, 0.25f}; // share of the singers
    float loosenessOffset = 0.0f;
    float vibratoScale = 1.0f;
    float chestOffset = 0.0f;
    float dictionOffset = 0.0f;
    float powerOffset = 0.0f;
    float breathOffset = 0.0f;
    float driftOffset = 0.0f;
};

inline constexpr std::size_t choirStyleCount = 14;

// The 14 styles in "style" choice order, each a default ChoirStyle with its own values.
std::array<ChoirStyle, choirStyleCount> buildStyleTable() noexcept;

// The style's row; indices above 13 give the last row ("CHORD TRIO"). The table is built on the
// first call (thread-safe); afterwards any thread, the audio thread included, may call this
// without allocating or locking. Call it once while preparing so the audio thread never builds it.
const ChoirStyle& choirStyle(std::uint8_t style) noexcept;

} // namespace torvalune
