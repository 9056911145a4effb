#pragma once

#include <algorithm>
#include <cmath>

namespace torvalune {

// Value guards shared by the renderers, the stage and the arranger. Pure; safe on the audio thread.

// v limited to [0, 1]; a NaN passes through unchanged.
inline float clamp01(float v) noexcept
{
    return std::clamp(v, 0.0f, 1.0f);
}

// value where it is finite, else fallback: a non-finite setting restored from outside would carry
// NaN into every position and tap delay, so it counts as its default.
inline float finiteOr(float value, float fallback) noexcept
{
    return std::isfinite(value) ? value : fallback;
}

} // namespace torvalune
