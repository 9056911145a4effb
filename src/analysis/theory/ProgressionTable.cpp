#include "analysis/theory/ProgressionSearch.h"

namespace torvalune {

//                                       I     ii    iii   IV    V     vi    vii
const std::array<float, 7> degreeBias = {0.15f, 0.04f, 0.0f, 0.1f, 0.1f, 0.07f, -0.2f};

const std::array<std::array<float, 7>, 7> degreeTransitions = {{
    {0.02f, 0.08f, 0.03f, 0.12f, 0.12f, 0.10f, -0.05f}, // from I
    {0.0f, 0.02f, 0.0f, 0.02f, 0.20f, 0.02f, 0.05f},    // from ii
    {0.0f, 0.03f, 0.02f, 0.12f, 0.02f, 0.15f, 0.0f},    // from iii
    {0.12f, 0.06f, 0.0f, 0.02f, 0.18f, 0.04f, 0.02f},   // from IV
    {0.25f, 0.0f, 0.02f, 0.04f, 0.02f, 0.14f, 0.0f},    // from V
    {0.04f, 0.12f, 0.04f, 0.15f, 0.10f, 0.02f, 0.0f},   // from vi
    {0.20f, 0.0f, 0.05f, 0.0f, 0.0f, 0.0f, 0.0f},       // from vii
}};

} // namespace torvalune
