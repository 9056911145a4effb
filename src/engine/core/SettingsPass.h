#pragma once

#include "engine/voice/SingerIdentity.h"
#include "settings/ChoirSettings.h"
#include "settings/ChoirShape.h"

#include <array>
#include <cstdint>

namespace torvalune {

// What the "conductor" setting (0..1) does to the whole choir.
struct ConductorShape
{
    float activeFraction = 1.0f;  // share of the placed singers that sing
    float powerOffset = 0.0f;
    float dynamics = 0.7f;        // the voices' neutral level
    float vibratoScale = 1.0f;
    float dictionOffset = 0.0f;
    float loosenessOffset = 0.0f;
    float roomLevelScale = 1.0f;  // on the microphones' room level
    float closeLevelScale = 1.0f; // on the microphones' close level
    float lateLevelScale = 1.1f;  // on the room's late level
    float gain = 1.0f;            // choir gain, -5 dB .. +5 dB
};

// The conductor setting, clamped to 0..1 (a NaN counts as 0.5), as the choir's shape.
ConductorShape conductorShape(float conductor) noexcept;

// Shares "people" singers (clamped to 0..96) between the enabled sections: a fixed count (1..24)
// is taken first, the rest goes to the automatic sections (fixed 0) by weight, each getting at
// least one when there are enough and at most 24. Fixed counts never change, so the total may
// exceed people or, with every automatic section full, fall short of it. Disabled sections get 0.
void distributeSingers(std::int32_t people, const std::array<float, kSectionCount>& weights,
                       const std::array<std::int32_t, kSectionCount>& fixed,
                       const std::array<bool, kSectionCount>& enabled,
                       std::array<std::int32_t, kSectionCount>& counts) noexcept;

// Stores each section's placed count (clamped to 0..24) and how many of them sing (placed x
// fraction rounded, at least 1 of a non-empty section) in the table; returns the sounding total.
std::int32_t soundingSingerCounts(SingerIdentityTable& table, const std::array<std::int32_t, kSectionCount>& placed,
                                  float fraction) noexcept;

// The section counts of the settings pass, stored in the table: "people" shared between the
// sections the choir type sings, weighted by the style and the choir type (distributeSingers),
// then the conductor's share of each (soundingSingerCounts). Returns the sounding total, the
// number of slots the pass sets sounding.
std::int32_t settingsSingerCounts(const ChoirSettings& settings, SingerIdentityTable& table) noexcept;

} // namespace torvalune
