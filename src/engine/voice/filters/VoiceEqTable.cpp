#include "engine/voice/filters/VoiceEq.h"

namespace torvalune {

// clang-format off
const std::array<std::array<VoiceEqRow, 2>, 3> VoiceEqTable = {{
    // OPERATIC
    {{{420.0f, -4.3f, 1124.0f, 4.1f, 1.33f, 2732.0f, 5.6f, 1.25f, 6380.0f, 1.9f},
      {393.0f, -4.3f, 926.0f, -4.1f, 1.6f, 3823.0f, 8.1f, 0.4f, 12000.0f, -1.4f}}},
    // BELT
    {{{526.0f, -4.6f, 1139.0f, 3.9f, 1.06f, 3462.0f, 7.9f, 1.14f, 7588.0f, 3.0f},
      {500.0f, -4.6f, 1824.0f, 5.0f, 1.6f, 3667.0f, 8.1f, 0.63f, 5125.0f, 5.2f}}},
    // OPEN CHEST
    {{{234.0f, -8.4f, 1124.0f, 2.5f, 1.23f, 2677.0f, 3.5f, 1.07f, 5267.0f, 1.2f},
      {244.0f, -8.3f, 1046.0f, -3.3f, 1.6f, 2356.0f, 5.4f, 0.4f, 5141.0f, 1.3f}}},
}};
// clang-format on

} // namespace torvalune
