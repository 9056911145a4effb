/*
 * Turns an array's type, position, angle and spacing into aimed capsules with output gains.
 * buildMicArray resets all slots, derives horizontal right and front axes from the angle, and lets
 * the type choose offsets, patterns and gains, which place writes into each capsule. All offsets
 * and axes are horizontal, so the capsules share the array's height.
 */
#include "engine/stage/Microphones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

struct Vec
{
    float x, y, z;
};

void place(MicCapsule& c, const MicArray& a, const Vec& along, float distance, const Vec& axis,
           PolarPattern pattern, float gainL, float gainR, bool headShadow = false) noexcept
{
    c.x = a.x + along.x * distance;
    c.y = a.y + along.y * distance;
    c.z = a.z + along.z * distance;
    c.ax = axis.x;
    c.ay = axis.y;
    c.az = axis.z;
    c.pattern = pattern;
    c.gainL = gainL;
    c.gainR = gainR;
    c.headShadow = headShadow;
}

} // namespace

void buildMicArray(MicArray& array) noexcept
{
    array.capsuleCount = 2;
    // Only the Decca tree fills the third slot, so without this reset a rebuilt array would keep
    // an old centre capsule there.
    for (MicCapsule& c : array.capsules)
        c = MicCapsule{};
    // Positive angles turn towards +x: 90 degrees gives front (1, 0) and right (0, -1).
    const float t = array.angle * std::numbers::pi_v<float> / 180.0f;
    const Vec right{std::cos(t), -std::sin(t), 0.0f};
    const Vec front{std::sin(t), std::cos(t), 0.0f};
    const Vec left{-right.x, -right.y, 0.0f};
    // The front turned by a degrees to the right; negative a turns it left.
    auto turned = [t](float degrees) {
        const float a = t + degrees * std::numbers::pi_v<float> / 180.0f;
        return Vec{std::sin(a), std::cos(a), 0.0f};
    };
    auto& c = array.capsules;
    const float half = array.spacing / 2.0f;

    switch (array.type)
    {
    case MicType::AB:
        place(c[0], array, right, -half, front, PolarPattern::Omni, 1.0f, 0.0f);
        place(c[1], array, right, half, front, PolarPattern::Omni, 0.0f, 1.0f);
        break;
    case MicType::Ortf:
        // The 0.17 m between capsules and 110 degrees between axes are fixed; array.spacing plays
        // no part.
        place(c[0], array, right, -0.085f, turned(-55.0f), PolarPattern::Cardioid, 1.0f, 0.0f);
        place(c[1], array, right, 0.085f, turned(55.0f), PolarPattern::Cardioid, 0.0f, 1.0f);
        break;
    case MicType::XY:
        place(c[0], array, right, 0.0f, turned(-45.0f), PolarPattern::Cardioid, 1.0f, 0.0f);
        place(c[1], array, right, 0.0f, turned(45.0f), PolarPattern::Cardioid, 0.0f, 1.0f);
        break;
    case MicType::MidSide:
        // The side capsule's positive lobe points left and feeds the right output inverted.
        place(c[0], array, right, 0.0f, front, PolarPattern::Cardioid, 0.7071f, 0.7071f);
        // Left is 0.7071 * (mid + side), right 0.7071 * (mid - side). A source at 90 degrees left
        // gives mid 0.5 and side 1, so about 1.06 and -0.35.
        place(c[1], array, right, 0.0f, left, PolarPattern::FigureEight, 0.7071f, -0.7071f);
        break;
    case MicType::DeccaTree:
    {
        // The outer capsules stand at the full spacing (at least 0.5 m) either side, not half.
        const float outer = std::max(array.spacing, 0.5f);
        place(c[0], array, right, -outer, front, PolarPattern::Omni, 1.0f, 0.0f);
        place(c[1], array, right, outer, front, PolarPattern::Omni, 0.0f, 1.0f);
        // The centre capsule stands ahead of the other two and feeds both outputs equally.
        place(c[2], array, front, 0.75f, front, PolarPattern::Omni, 0.5f, 0.5f);
        array.capsuleCount = 3;
        break;
    }
    case MicType::Binaural:
    default:
        place(c[0], array, right, -0.0875f, left, PolarPattern::Subcardioid, 1.0f, 0.0f, true);
        place(c[1], array, right, 0.0875f, right, PolarPattern::Subcardioid, 0.0f, 1.0f, true);
        break;
    }
}

} // namespace torvalune
