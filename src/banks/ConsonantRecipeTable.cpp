#include "banks/DevelopmentBank.h"

#include <array>

namespace torvalune {

namespace {

// Columns: centreHz, bandQ, highPassHz, attackMs, decayMs, burstMs, level, sustained,
// throughTract, whiteMix. Row i is noise type i; row 0 is the silent row of unknown types.
constexpr std::array<ConsonantRecipe, kNoiseTypeCount> kDefaultConsonants = {{
    {6000.0f, 1.2f, 2000.0f, 8.0f, 40.0f, 0.0f, 0.0f, 0, 0, 0.25f},    // none
    {7000.0f, 1.0f, 3500.0f, 12.0f, 45.0f, 0.0f, 0.5f, 1, 0, 0.25f},   // 1 s, z
    {3200.0f, 1.0f, 1500.0f, 15.0f, 50.0f, 0.0f, 0.55f, 1, 0, 0.25f},  // 2 sh, zh
    {5000.0f, 0.4f, 1200.0f, 12.0f, 40.0f, 0.0f, 0.22f, 1, 0, 0.25f},  // 3 f, v
    {6000.0f, 0.4f, 1500.0f, 10.0f, 35.0f, 0.0f, 0.16f, 1, 0, 0.25f},  // 4 th, dh
    {1500.0f, 0.5f, 300.0f, 15.0f, 40.0f, 0.0f, 0.35f, 1, 1, 0.25f},   // 5 h
    {5500.0f, 0.9f, 2500.0f, 1.0f, 30.0f, 12.0f, 0.7f, 0, 0, 0.25f},   // 6 t, d
    {2300.0f, 1.4f, 900.0f, 1.0f, 35.0f, 16.0f, 0.65f, 0, 0, 0.25f},   // 7 k, g
    {900.0f, 0.6f, 150.0f, 1.0f, 22.0f, 8.0f, 0.55f, 0, 0, 0.25f},     // 8 p, b
    {3600.0f, 1.0f, 1800.0f, 1.0f, 70.0f, 18.0f, 0.65f, 0, 0, 0.25f},  // 9 ch, jh
    {1500.0f, 0.7f, 350.0f, 90.0f, 180.0f, 0.0f, 0.1f, 1, 0, 0.02f},   // 10 breath
}};

} // namespace

ConsonantRecipe defaultConsonantRecipe(std::uint8_t noiseType) noexcept
{
    return noiseType >= 1 && noiseType < kNoiseTypeCount ? kDefaultConsonants[noiseType] : kDefaultConsonants[0];
}

} // namespace torvalune
