#pragma once

#include <array>
#include <cstdint>

namespace torvalune {

// The "mictype" parameter: the main array's kind.
enum class MicType : std::uint8_t
{
    AB = 0,        // "AB (spaced omni)"
    Ortf = 1,      // "ORTF"
    XY = 2,        // "XY"
    MidSide = 3,   // "Mid/Side"
    DeccaTree = 4, // "Decca Tree"
    Binaural = 5,  // "Binaural"; any other value builds this too
};

enum class PolarPattern : std::uint8_t
{
    Omni = 0,
    Subcardioid = 1,
    Cardioid = 2,
    Hypercardioid = 3,
    FigureEight = 4,
};

// One microphone capsule in stage metres. gainL and gainR say how its signal reaches the left and
// right outputs. The default is a reset capsule: at the origin, facing +y, omni, left only.
struct MicCapsule
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float ax = 0.0f, ay = 1.0f, az = 0.0f; // unit axis
    PolarPattern pattern = PolarPattern::Omni;
    float gainL = 1.0f;
    float gainR = 0.0f;
    bool headShadow = false; // the capsule sits on a head: sound from behind it loses its highs
};

// A stereo array of two or three capsules about (x, y, z).
struct MicArray
{
    MicType type = MicType::AB;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float angle = 0.0f;   // degrees; 0 faces +y
    float spacing = 0.0f; // metres
    std::array<MicCapsule, 3> capsules{};
    std::int32_t capsuleCount = 2;
};

// The microphone parameters of the choir settings. Levels are linear gains; the engine may scale
// the close and room levels.
struct MicSettings
{
    MicType mainType = MicType::AB;
    float mainX = 0.0f;
    float mainY = 0.0f;
    float mainZ = 3.0f;
    float mainSpacing = 0.6f;
    float roomX = 0.0f;
    float roomY = -8.0f;
    float roomZ = 4.5f;
    float roomSpacing = 4.0f;
    float closeDistance = 1.2f; // how far in front of its section a close microphone stands
    float closeHeight = 2.1f;
    float mainLevel = 1.0f;
    float closeLevel = 0.3548f; // -9 dB
    float roomLevel = 0.5012f;  // -6 dB
};

// Places an array's capsules from its type, position, angle and spacing. Cannot fail.
void buildMicArray(MicArray& array) noexcept;

// A capsule's sensitivity for incidence c (1 on its axis in front, -1 behind); 1 for an unknown
// pattern. Figure-eight is negative behind.
inline float polarGain(PolarPattern pattern, float c) noexcept
{
    switch (pattern)
    {
    case PolarPattern::Omni: return 1.0f;
    case PolarPattern::Subcardioid: return 0.7f + 0.3f * c;
    case PolarPattern::Cardioid: return 0.5f + 0.5f * c;
    case PolarPattern::Hypercardioid: return 0.25f + 0.75f * c;
    case PolarPattern::FigureEight: return c;
    }
    return 1.0f;
}

} // namespace torvalune
