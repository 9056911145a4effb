#pragma once

#include <cstdint>

namespace torvalune {

struct SampleData;

// A trapezoidal state-variable band-pass: k x band has unit gain at the centre.
struct SvfCoefficients
{
    float g = 0.0f;
    float k = 1.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float a3 = 0.0f;
};

// One consonant or breath noise burst: attack, hold (or sustain while held), release.
struct ConsonantPlayer
{
    bool active = false;
    bool sustained = false; // lasts while held
    bool released = false;  // release requested
    bool toTract = false;   // goes through the formant resonators
    float envelope = 0.0f;
    float attackStep = 0.0f;
    float releaseFactor = 0.0f;
    float gain = 0.0f;
    float dryMix = 0.0f;
    std::int32_t holdSamples = 0;
    std::int32_t sustainLimit = -1; // samples, -1 none
    std::uint32_t stage = 0;        // 0 attack, 1 hold, 2 release
    SvfCoefficients band{};
    float ic1 = 0.0f;
    float ic2 = 0.0f;
    float highPassState = 0.0f;
    float highPassCoefficient = 0.0f;
    const SampleData* samples = nullptr; // a recorded noise unit, not owned; null = synthetic
    double position = 0.0;
    double rate = 1.0;
    std::int32_t direction = 1;
};

// A continuous frication noise (index 0 the S band, 1 the SH band) whose level the voice sets.
struct FricationSource
{
    const SampleData* samples = nullptr; // null = synthetic
    double position = 0.0;
    std::int32_t direction = 1;
    float level = 0.0f;
    float target = 0.0f;
    SvfCoefficients band{};
    float ic1 = 0.0f;
    float ic2 = 0.0f;
    float highPassState = 0.0f;
    float highPassCoefficient = 0.0f;
    float dryMix = 0.0f;
};

} // namespace torvalune
