#pragma once

namespace torvalune {

// One step of the voicing gate of the learned take: the gate moves by swing toward 1 while the
// live input is quiet where the take sings, toward 0 otherwise, within [0, 1]; it opens above
// 0.7 and shuts below 0.3, keeping its state in between. Audio thread.
inline void stepLeadInGate(float& gate, bool& open, bool liveQuiet, float swing) noexcept
{
    gate += liveQuiet ? swing : -swing;
    gate = gate > 0.0f ? (gate < 1.0f ? gate : 1.0f) : 0.0f;
    if (gate > 0.7f)
        open = true;
    else if (gate < 0.3f)
        open = false;
}

} // namespace torvalune
