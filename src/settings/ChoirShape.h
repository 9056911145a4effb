#pragma once

namespace torvalune {

// The shape of the choir every subsystem shares: four sections (0 soprano, 1 alto, 2 tenor,
// 3 bass) of up to 24 singers, in 96 singer slots. Slot s belongs to section s / 24.
inline constexpr int kSectionCount = 4;
inline constexpr int kSingersPerSection = 24;
inline constexpr int kSlotCount = kSectionCount * kSingersPerSection;

} // namespace torvalune
