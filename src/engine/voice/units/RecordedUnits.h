#pragma once

#include <array>
#include <cstdint>

namespace torvalune {

struct BankUnit;
struct SampleData;

// One recorded vowel unit being played: it runs from the unit's attack (or a random place inside
// its sustain region) and then wanders back and forth between turn points inside the region.
struct UnitPlayer
{
    const BankUnit* unit = nullptr; // not owned; null = free
    double position = 0.0;          // read position in unit samples
    double lowTurn = 0.0;
    double highTurn = 0.0;
    std::int32_t direction = 1;     // +1 or -1
    bool looping = false;           // has reached the sustain region
    float gain = 0.0f;              // cross-fade gain
    float target = 0.0f;            // the gain it moves to
};

// One Hann-windowed grain of two unit periods, centred on a pitch mark.
struct Grain
{
    bool active = false;
    const SampleData* samples = nullptr; // not owned
    double position = 0.0;               // read position in unit samples
    double rate = 0.0;                   // unit samples per output sample
    float phase = 0.0f;                  // window phase, 0..1
    float phaseStep = 0.0f;
    float gain = 0.0f;
    // Taken from samples when the grain starts, for the block loop: the sample data, the bound
    // below which a position reads inside the unit (its size - 1), and whether the unit is too
    // long for the vector reads' 32-bit whole parts.
    const float* x = nullptr;
    double readEnd = 0.0;
    bool narrowReads = false;
};

// At most two recorded vowel rows (0..10, -1 none) with their shares, and the vowel's low-pass
// cutoff and gain.
struct UnitPlan
{
    std::int32_t row0 = -1;
    std::int32_t row1 = -1;
    float weight0 = 0.0f;
    float weight1 = 0.0f;
    float cutoff = 20000.0f; // Hz
    float gain = 1.0f;
};

// Per vowel-formant row (0..17): the recorded rows that stand in for it when the singer has no
// unit for it, the share of the second, and the row's low-pass cutoff and gain.
struct VowelUnitMapRow
{
    std::int32_t first;  // a recorded row 0..10, or kLastUnitRow
    std::int32_t second; // -1 none
    float secondShare;
    float cutoffHz;
    float gain;
};

// Stands for the renderer's last full-band row (the nasals sing the vowel before them).
inline constexpr std::int32_t kLastUnitRow = -2;

extern const std::array<VowelUnitMapRow, 18> VowelUnitMap;

} // namespace torvalune
