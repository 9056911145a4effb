#pragma once

#include <cstdint>

namespace torvalune {
struct PrerenderSlot;
}

namespace torvalune::studio {

// The parameters of a part's finishing passes (shaping and breaths), fixed by its preparation.
struct SlotFinishParams
{
    double rate = 48000.0;                    // the render's sample rate
    std::uint8_t tone = 0;                    // "tone": NATURAL 0, OPERATIC 1, BELT 2, OPEN CHEST 3, NASAL 4
    bool vowelShape = false;                  // add the guide's vowel colour
    std::uint64_t settingsSeed = 0;           // the settings' arrangement seed
    float popPreference = 0.0f;               // of the choir type
    const PrerenderSlot* guideRecord = nullptr; // the part's guide record, the gated copy when there is one
    float airCut = 0.0f;                      // dB, 0 = none
    float dehiss = 0.0f;                      // dB, 0 = none
};

} // namespace torvalune::studio
