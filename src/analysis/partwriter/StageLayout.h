#pragma once

#include "settings/ChoirShape.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace torvalune {

// Where the choir's 96 singer slots stand. Slot s belongs to section s / 24 (0 soprano, 1 alto,
// 2 tenor, 3 bass). Coordinates are metres: x across the stage (negative towards the left
// output), y from the main microphone into the stage, z height. The engine owns one and lays the
// stage out in it; initVoiceSlots gives a new one its default state.
struct StageLayout
{
    static constexpr std::size_t kSlotCount = ::torvalune::kSlotCount;
    static constexpr std::size_t kSlotsPerSection = ::torvalune::kSingersPerSection;
    static constexpr std::size_t kSectionCount = ::torvalune::kSectionCount;

    std::array<std::array<float, 3>, kSlotCount> position{}; // x, y, z
    std::array<std::array<float, 3>, kSlotCount> facing{};   // horizontal unit vector x, y, z
    // Mean position of each section's placed singers in the last layout; (0, 3.0, 1.6) when the
    // section was empty.
    std::array<std::array<float, 3>, kSectionCount> sectionCentre{};
    // Head counts of the last layout, soprano, alto, tenor, bass; each 0..24.
    std::array<std::int32_t, kSectionCount> sectionCount{};
    std::array<std::array<float, 2>, kSlotCount> offset{}; // the user's drag offset x, y
};

// Centres and counts take the 16 32-bit values between the facings and the offsets.
static_assert(offsetof(StageLayout, sectionCentre) == kSlotCount * 3 * 2 * 4);
static_assert(offsetof(StageLayout, offset) == (kSlotCount * 3 * 2 + 16) * 4);
static_assert(sizeof(StageLayout) == (kSlotCount * 3 * 2 + 16 + kSlotCount * 2) * 4);

} // namespace torvalune
