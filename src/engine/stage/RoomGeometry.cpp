/*
 * Derives a box-shaped room and its acoustic figures from the settings and the stage's extent. The
 * walls come first, because volume, surface and mean free path are computed from their final
 * positions.
 */
#include "engine/stage/RoomGeometry.h"
#include "settings/dsp/Numbers.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

RoomGeometry roomGeometry(const RoomSettings& room, float stageMaxY, float stageMaxAbsX) noexcept
{
    const RoomSettings defaults;
    const float s = std::clamp(finiteOr(room.size, defaults.size), 0.0f, 1.0f);
    const float absorption = finiteOr(room.absorption, defaults.absorption);
    const float time = finiteOr(room.reverbTime, defaults.reverbTime);
    const float a = finiteOr(stageMaxY, 8.0f);
    const float b = finiteOr(stageMaxAbsX, 6.0f);

    RoomGeometry g;
    g.height = 18.5f * s + 3.5f;
    const float nominalLength = 50.0f * s + 10.0f;
    g.yMin = -0.6f * nominalLength;
    g.ceiling = g.height;
    g.xMax = std::max(b + 1.5f, (32.0f * s + 8.0f) / 2.0f);
    g.xMin = -g.xMax;
    g.width = 2.0f * g.xMax;
    // Only this wall gives way to a deep stage: at size 0.5 it stands at 14 m, but a stage
    // reaching 14 m moves it to 15.5 m.
    g.yMax = std::max(a + 1.5f, 0.4f * nominalLength);
    g.length = g.yMax - g.yMin;
    // The root turns reflected energy into amplitude: absorption 0.4 gives sqrt(0.6), about 0.775.
    g.reflectivity = std::sqrt(1.0f - std::clamp(0.8f * absorption + 0.08f, 0.0f, 0.95f));
    g.reverbTime = time < 0.2f ? 0.2f : std::min(time, 10.0f);
    const float volume = g.length * g.width * g.height;
    const float surface = 2.0f * (g.width * g.height + g.length * g.width + g.length * g.height);
    g.meanFreePath = 4.0f * volume / surface / 343.0f * 1000.0f;
    return g;
}

} // namespace torvalune
