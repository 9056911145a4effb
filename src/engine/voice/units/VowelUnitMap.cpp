#include "engine/voice/units/RecordedUnits.h"

namespace torvalune {

// clang-format off
const std::array<VowelUnitMapRow, 18> VowelUnitMap = {{
    {0, -1, 0.0f, 20000.0f, 1.0f},               // AA
    {0, 4, 0.45f, 20000.0f, 1.0f},               // AE
    {0, 8, 0.30f, 20000.0f, 1.0f},               // AH
    {8, 0, 0.40f, 20000.0f, 1.0f},               // AO
    {4, -1, 0.0f, 20000.0f, 1.0f},               // EH
    {4, 8, 0.50f, 2400.0f, 1.0f},                // ER
    {7, 4, 0.45f, 20000.0f, 1.0f},               // IH
    {7, -1, 0.0f, 20000.0f, 1.0f},               // IY
    {8, -1, 0.0f, 20000.0f, 1.0f},               // OW
    {10, 8, 0.45f, 20000.0f, 1.0f},              // UH
    {10, -1, 0.0f, 20000.0f, 1.0f},              // UW
    {8, 10, 0.50f, 1700.0f, 0.6f},               // L
    {8, 4, 0.40f, 1500.0f, 0.6f},                // R
    {10, -1, 0.0f, 1400.0f, 0.6f},               // W
    {7, -1, 0.0f, 3600.0f, 0.6f},                // Y
    {kLastUnitRow, -1, 0.0f, 420.0f, 0.5f},      // M
    {kLastUnitRow, -1, 0.0f, 520.0f, 0.5f},      // N
    {kLastUnitRow, -1, 0.0f, 480.0f, 0.5f},      // NG
}};
// clang-format on

} // namespace torvalune
