#pragma once

namespace torvalune {

// The room parameters of the choir settings ("roomsize", "roomabsorb", "roomdiffusion",
// "reverbtime", "roomearly", "roomlate"). The engine may scale the late level.
struct RoomSettings
{
    float size = 0.5f;       // 0..1
    float absorption = 0.4f; // 0..1
    float diffusion = 0.7f;  // 0..1
    float reverbTime = 2.0f; // seconds
    float early = 0.7f;      // early-reflection level
    float late = 0.6f;       // late-reverberation level
};

// The room around the stage, in stage metres: walls from xMin to xMax and yMin to yMax, floor at
// z = 0 and a ceiling.
struct RoomGeometry
{
    float width = 20.0f;
    float length = 30.0f;
    float height = 10.0f;
    float xMin = -10.0f;
    float xMax = 10.0f;
    float yMin = -18.0f;
    float yMax = 12.0f;
    float ceiling = 10.0f;
    float reflectivity = 0.8f;  // amplitude factor of one wall reflection
    float reverbTime = 2.0f;    // seconds
    float meanFreePath = 30.0f; // milliseconds
};

// The room that the settings and the stage's extent (largest y and largest |x| of the placed
// singers) call for: size 0 is 8 m x 10 m x 3.5 m, size 1 is 40 m x 60 m x 22 m, always at least
// 1.5 m beyond the stage; reverberation time limited to 0.2..10 s. Cannot fail.
RoomGeometry roomGeometry(const RoomSettings& room, float stageMaxY, float stageMaxAbsX) noexcept;

} // namespace torvalune
