#pragma once

#include "engine/stage/StageKernels.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace torvalune {

// How one microphone (or one receiver of one wall image) hears a voice: a delay, a gain per
// output side and a one-pole low-pass, with the previous delays and gains kept for the 30 ms
// transition to new ones. A tap is silent when both gains are 0.
struct PickupTap
{
    std::int32_t delayL = 0; // samples
    std::int32_t previousDelayL = 0;
    std::int32_t delayR = 0;
    std::int32_t previousDelayR = 0;
    float gainL = 0.0f;
    float gainR = 0.0f;
    float previousGainL = 0.0f;
    float previousGainR = 0.0f;
    float lowpass = 1.0f; // one-pole coefficient; 1 passes everything
    float lowpassState = 0.0f;
    bool active = false;
};

// What the last tap computation measured of a voice; the stage snapshot shows some of them.
struct VoiceReadings
{
    float distanceToMain = 0.0f;  // metres from the main array's position
    float distanceToClose = 0.0f; // to its own section's close microphone
    float distanceToRoom = 0.0f;  // to the room pair's position
    float meanMainGain = 0.0f;
    float closeGain = 0.0f;       // its own section's close tap
    float meanRoomGain = 0.0f;
    float delayMs = 0.0f;         // distanceToMain at 343 m/s
    float reflectionLevel = 0.0f;
    float cutoffHz = 20000.0f;
};

// One sound source on a stage: a singer, a section's ensemble layer or the lead. The stage
// acoustics own 100 of them; everything here runs on the engine's thread.
struct SpatialVoice
{
    static constexpr std::size_t kMainTaps = 0;  // taps 0, 1, 2: main capsules
    static constexpr std::size_t kCloseTaps = 3; // taps 3..6: close microphones of sections 0..3
    static constexpr std::size_t kRoomTaps = 7;  // taps 7, 8: room pair capsules
    static constexpr std::size_t kSoloTap = 9;

    bool active = false;      // placed at least once and not switched off
    bool initialised = false; // taps computed once since the last reset or jump
    bool dirty = true;        // taps must be recomputed
    bool transition = false;  // a 30 ms transition is running
    float fade = 1.0f;        // the transition's progress 0..1
    std::int32_t section = 0; // 0..3, selects the buses it writes
    float separation = 0.0f;  // 0..1, how far it is singled out from the choir
    float pan = 0.0f;         // its pan as a soloist; 0 when not separated
    std::array<float, 3> position{};
    std::array<float, 3> target{};
    std::array<float, 3> facing{0.0f, -1.0f, 0.0f};
    std::array<PickupTap, 10> taps{};
    std::array<PickupTap, 24> reflections{}; // image m, receiver j at 4 m + j
    float reflectionLowpass = 1.0f;
    float reflectionState = 0.0f;
    VoiceReadings readings{};
    // The ring writes of a block without a transition; steadyWriteCount is -1 until they are found
    // again after the taps change.
    std::array<SteadyWrite, 2 * (10 + 24)> steadyWrites{};
    std::int32_t steadyWriteCount = -1;
};

} // namespace torvalune
