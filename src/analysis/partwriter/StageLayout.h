#pragma once

#include "settings/ChoirShape.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace torvalune {

// Where the choir's 96 singer slots stand. Slot s belongs to section s / 24 (0 soprano, 1 alto,
// 2 tenor, 3 bass). Coordinates are metres. The engine owns one and lays the stage out in it;
// initVoiceSlots gives a new one its default state.
struct StageLayout
{
    static constexpr std::size_t kSlotCount = ::torvalune::kSlotCount;
    static constexpr std::size_t kSlotsPerSection = ::torvalune::kSingersPerSection;
    static constexpr std::size_t kHeaderSize = 16;
    // The last four header values are the singer counts of soprano, alto, tenor and bass.
    static constexpr std::size_t kSectionCountsAt = kHeaderSize - 4;

    std::array<std::array<float, 3>, kSlotCount> position{}; // x, y, z
    std::array<std::array<float, 3>, kSlotCount> facing{};   // per-slot direction vector x, y, z
    std::array<std::int32_t, kHeaderSize> header{};
    std::array<std::array<float, 2>, kSlotCount> offset{};   // the user's drag offset x, y
};

} // namespace torvalune
