/*
 * Keeps the microphones, room and voice placements of one stage and mixes what the voices wrote
 * into the bus rings down to section and room outputs. setRoom and setMicrophones store values and
 * raise flags; setStagePoints then rebuilds flagged geometry through updateGeometry, which marks
 * every voice for recomputation. In each block the voices write relative to writeIndex, after
 * which renderBuses drains and zeroes those slots, feeds the reflections to the reverberator and
 * moves writeIndex on. Call prepare first: before it the voice setters ignore every index and
 * renderBuses gives silence.
 */
#include "engine/stage/StageAcoustics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace torvalune {

namespace {

constexpr float kQuarterPi = std::numbers::pi_v<float> / 4.0f;

// True whenever either value is NaN, so a NaN setting counts as a change on every call.
bool differs(float a, float b) noexcept
{
    return !(a == b);
}

// Also false for every index before prepare, while voices is still empty.
bool validIndex(const StageAcoustics& s, std::int32_t index) noexcept
{
    return index >= 0 && static_cast<std::size_t>(index) < s.voices.size();
}

// Reads n samples of both rings from writeIndex, writes gain x sample into the outputs (adding
// when add is set) and zeroes every slot it read.
void drainBus(const StageAcoustics& s, StereoRing& ring, float* outL, float* outR, std::int32_t n, float gain,
              bool add) noexcept
{
    // In at most two runs, split where the ring wraps.
    const std::int32_t first = std::min(n, s.ringMask + 1 - s.writeIndex);
    float* const rings[2] = {ring.left.data(), ring.right.data()};
    float* const outs[2] = {outL, outR};
    for (std::size_t c = 0; c < 2; ++c)
    {
        // With a ring of 32768, writeIndex 32700 and n 128, this run takes 68 samples and the next
        // one takes the remaining 60 from slot 0. Without a wrap the second run has length 0. n
        // must not exceed the ring size.
        drainOn(s.kernelPath, rings[c] + s.writeIndex, outs[c], first, gain, add);
        drainOn(s.kernelPath, rings[c], outs[c] != nullptr ? outs[c] + first : nullptr, n - first, gain, add);
    }
}

// Puts the microphone closeDistance away from the section point, on the horizontal line towards
// the stage origin, and aims it back at the point. For p = (-3, 4, 1.6) h is 5 and the direction
// (0.6, -0.8), so a distance of 1 gives x = -2.4, y = 3.2.
void buildCloseMic(MicCapsule& c, const std::array<float, 3>& p, const MicSettings& m, float stageMaxAbsX) noexcept
{
    c = MicCapsule{};
    const float h = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    // A section point on the origin has no direction towards it, so -y is used instead of dividing
    // by zero.
    const float dx = h > 1e-6f ? -p[0] / h : 0.0f;
    const float dy = h > 1e-6f ? -p[1] / h : -1.0f;
    c.x = p[0] + dx * m.closeDistance;
    c.y = p[1] + dy * m.closeDistance;
    c.z = m.closeHeight;
    const float ax = p[0] - c.x, ay = p[1] - c.y, az = p[2] - c.z;
    const float length = std::sqrt(ax * ax + ay * ay + az * az);
    // Microphone and section point coincide, for instance at closeDistance 0 with equal heights;
    // the axis still has to be a unit vector.
    if (length < 1e-6f)
    {
        c.ax = 0.0f;
        c.ay = -1.0f;
        c.az = 0.0f;
    }
    else
    {
        c.ax = ax / length;
        c.ay = ay / length;
        c.az = az / length;
    }
    c.pattern = PolarPattern::Cardioid;
    // Equal-power panning by the section's place relative to the main array. The squares of the
    // gains sum to 1: in line with mainX both are 0.707, and at the stage's right edge or beyond
    // gainL falls to about 0 and gainR is 1. The lower limit of 2 m keeps the divisor away from
    // zero.
    const float across = std::clamp((p[0] - m.mainX) / std::max(stageMaxAbsX, 2.0f), -1.0f, 1.0f);
    const float phi = (across + 1.0f) * kQuarterPi;
    c.gainL = std::cos(phi);
    c.gainR = std::sin(phi);
}

} // namespace

float reverbPatternFactor(PolarPattern pattern) noexcept
{
    switch (pattern)
    {
    case PolarPattern::Omni: return 1.0f;
    case PolarPattern::Subcardioid: return 0.81f;
    case PolarPattern::Cardioid: return 0.58f;
    case PolarPattern::Hypercardioid: return 0.5f;
    case PolarPattern::FigureEight: return 0.58f;
    }
    // Reached only by a value that is none of the enumerators; it counts as omni.
    return 1.0f;
}

void StageAcoustics::prepare(double rate, std::int32_t block)
{
    sampleRate = rate;
    maxBlock = std::max(16, block);
    // The size has to be a power of two, because positions wrap by masking with ringSize - 1.
    ringSize = rate > 60000.0 ? 65536 : 32768;
    ringMask = ringSize - 1;
    for (StereoRing& ring : buses)
    {
        ring.left.assign(static_cast<std::size_t>(ringSize), 0.0f);
        ring.right.assign(static_cast<std::size_t>(ringSize), 0.0f);
    }
    voices.assign(static_cast<std::size_t>(kVoiceCount), SpatialVoice{});
    for (auto& buffer : scratch)
        buffer.assign(static_cast<std::size_t>(maxBlock), 0.0f);
    batchScratch.assign(static_cast<std::size_t>(kBatchVoices * kScratchCount) * static_cast<std::size_t>(maxBlock),
                        0.0f);
    // Comes before updateGeometry, since RoomModel::prepare sets up its own default room, which
    // the stage's configure then replaces. The voices must exist by then too, as updateGeometry
    // marks them dirty.
    reverb.prepare(rate);
    sectionPoints = {{{-3.0f, 4.0f, 1.6f}, {-1.0f, 4.0f, 1.6f}, {1.0f, 4.0f, 1.6f}, {3.0f, 4.0f, 1.6f}}};
    geometryDirty = true;
    updateGeometry();
    reset();
}

void StageAcoustics::reset() noexcept
{
    for (StereoRing& ring : buses)
    {
        std::fill(ring.left.begin(), ring.left.end(), 0.0f);
        std::fill(ring.right.begin(), ring.right.end(), 0.0f);
    }
    for (SpatialVoice& v : voices)
    {
        // Besides asking for fresh taps, this makes the next setVoicePlacement put the voice
        // straight on its target instead of leaving it to move there.
        v.initialised = false;
        v.dirty = true;
        v.transition = false;
        v.fade = 1.0f;
        v.reflectionState = 0.0f;
        for (PickupTap& t : v.taps)
            t.lowpassState = 0.0f;
    }
    reverb.clear();
    writeIndex = 0;
}

// One differing field stores the whole set and requests a rebuild. renderBuses reads early and
// late directly from room, so these two act from the next block, while geometry and reverberator
// wait for updateGeometry.
void StageAcoustics::setRoom(const RoomSettings& settings) noexcept
{
    if (differs(settings.size, room.size) || differs(settings.absorption, room.absorption)
        || differs(settings.diffusion, room.diffusion) || differs(settings.reverbTime, room.reverbTime)
        || differs(settings.early, room.early) || differs(settings.late, room.late))
    {
        room = settings;
        geometryDirty = true;
    }
}

void StageAcoustics::setMicrophones(const MicSettings& settings) noexcept
{
    // A reference to the stored settings, not a copy: the assignment to mics has to stay last, or
    // every comparison would find the values equal.
    const MicSettings& m = mics;
    if (settings.mainType != m.mainType || differs(settings.mainX, m.mainX) || differs(settings.mainY, m.mainY)
        || differs(settings.mainZ, m.mainZ) || differs(settings.mainSpacing, m.mainSpacing)
        || differs(settings.roomX, m.roomX) || differs(settings.roomY, m.roomY) || differs(settings.roomZ, m.roomZ)
        || differs(settings.roomSpacing, m.roomSpacing) || differs(settings.closeDistance, m.closeDistance)
        || differs(settings.closeHeight, m.closeHeight))
        geometryDirty = true;
    // Close-microphone limiting weighs the close taps against the main level, so both levels
    // live in the taps; the room level is applied when the buses are drained.
    if (differs(settings.mainLevel, m.mainLevel) || differs(settings.closeLevel, m.closeLevel))
        for (SpatialVoice& v : voices)
            v.dirty = true;
    mics = settings;
}

void StageAcoustics::setStagePoints(const std::array<std::array<float, 3>, 4>& points, float maxY,
                                    float maxAbsX) noexcept
{
    // A non-finite value would carry NaN into the microphones and the room; it keeps the stored one.
    if (!std::isfinite(maxY))
        maxY = stageMaxY;
    if (!std::isfinite(maxAbsX))
        maxAbsX = stageMaxAbsX;
    if (std::fabs(maxY - stageMaxY) > 0.05f || std::fabs(maxAbsX - stageMaxAbsX) > 0.05f)
        geometryDirty = true;
    for (std::size_t k = 0; k < 4; ++k)
    {
        std::array<float, 3> p = points[k];
        // Replaced per coordinate before the distance test, because a comparison with NaN is false
        // and would let the bad value through unnoticed.
        for (std::size_t c = 0; c < 3; ++c)
            if (!std::isfinite(p[c]))
                p[c] = sectionPoints[k][c];
        const float dx = p[0] - sectionPoints[k][0];
        const float dy = p[1] - sectionPoints[k][1];
        const float dz = p[2] - sectionPoints[k][2];
        // Compares squared distances, which spares the root. A move of 0.015 m in both x and y
        // gives 0.00045 against 0.0004 and rebuilds, though neither axis alone would.
        if (dx * dx + dy * dy + dz * dz > 0.02f * 0.02f)
            geometryDirty = true;
        sectionPoints[k] = p;
    }
    stageMaxY = maxY;
    stageMaxAbsX = maxAbsX;
    if (geometryDirty)
        updateGeometry();
}

// Order matters: the close microphones need the section points and stage width, the room is
// widened around the finished microphone settings, and the reverberator is configured from the
// widened room.
void StageAcoustics::updateGeometry() noexcept
{
    mainArray.type = mics.mainType;
    mainArray.x = mics.mainX;
    mainArray.y = mics.mainY;
    mainArray.z = mics.mainZ;
    mainArray.spacing = mics.mainSpacing;
    mainArray.angle = 0.0f;
    buildMicArray(mainArray);

    roomPair.type = MicType::AB;
    roomPair.x = mics.roomX;
    roomPair.y = mics.roomY;
    roomPair.z = mics.roomZ;
    roomPair.spacing = mics.roomSpacing;
    roomPair.angle = 0.0f;
    buildMicArray(roomPair);

    for (std::size_t k = 0; k < 4; ++k)
        buildCloseMic(closeMics[k], sectionPoints[k], mics, stageMaxAbsX);

    // The room must hold the microphones too.
    geometry = roomGeometry(room, stageMaxY, stageMaxAbsX);
    geometry.yMin = std::min({geometry.yMin, mics.roomY - 1.0f, mics.mainY - 1.0f});
    // Takes absolute positions because the room is kept symmetric about x = 0. A room pair at x =
    // -3 with 4 m spacing needs 3 + 2 + 0.5 = 5.5 m on both sides.
    geometry.xMax = std::max({geometry.xMax, std::fabs(mics.roomX) + mics.roomSpacing / 2.0f + 0.5f,
                              std::fabs(mics.mainX) + 1.5f});
    geometry.xMin = -geometry.xMax;
    geometry.ceiling = std::max({geometry.ceiling, mics.mainZ + 0.5f, mics.roomZ + 0.5f});

    reverb.configure(room, geometry);
    for (SpatialVoice& v : voices)
        v.dirty = true;
    geometryDirty = false;
}

void StageAcoustics::setVoicePlacement(std::int32_t index, std::int32_t section,
                                       const std::array<float, 3>& position, const std::array<float, 3>& facing,
                                       bool jump) noexcept
{
    if (!validIndex(*this, index))
        return;
    SpatialVoice& v = voices[static_cast<std::size_t>(index)];
    // The section selects a bus at 3 * section + kind; a value above 3 would reach the reflection
    // buses at 12 and 13 or run past the array.
    v.section = std::clamp(section, 0, 3);
    // A non-finite coordinate would poison the voice's filter states; it keeps the stored one.
    for (std::size_t c = 0; c < 3; ++c)
    {
        if (std::isfinite(position[c]))
            v.target[c] = position[c];
        if (std::isfinite(facing[c]))
            v.facing[c] = facing[c];
    }
    // A voice that is new, reset or switched off has no audible place to move from, so it starts
    // on its target. Otherwise only target changes here and position stays behind.
    if (jump || !v.initialised || !v.active)
    {
        v.position = v.target;
        v.initialised = false;
    }
    v.active = true;
}

void StageAcoustics::setVoiceSeparation(std::int32_t index, float value) noexcept
{
    if (!validIndex(*this, index))
        return;
    SpatialVoice& v = voices[static_cast<std::size_t>(index)];
    // A non-finite value becomes 0, so the comparison below never meets a NaN that would mark the
    // voice dirty on every call.
    const float g = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
    if (g != v.separation)
    {
        v.separation = g;
        v.dirty = true;
    }
}

void StageAcoustics::switchVoiceOff(std::int32_t index) noexcept
{
    if (validIndex(*this, index))
        voices[static_cast<std::size_t>(index)].active = false;
}

// Audio thread.
void StageAcoustics::renderBuses(const std::array<StereoOut, 4>& sections, StereoOut roomOut, std::int32_t n) noexcept
{
    // The scratch buffers hold maxBlock samples, so a longer request is cut, and samples beyond
    // that are not written.
    n = std::clamp(n, 0, maxBlock);
    float* const RL = roomOut.left;
    float* const RR = roomOut.right;
    if (RL != nullptr)
        std::fill(RL, RL + n, 0.0f);
    if (RR != nullptr)
        std::fill(RR, RR + n, 0.0f);
    if (scratch[0].empty()) // not prepared: silence
    {
        for (const StereoOut& out : sections)
            for (float* channel : {out.left, out.right})
                if (channel != nullptr)
                    std::fill(channel, channel + n, 0.0f);
        return;
    }

    for (std::int32_t k = 0; k < 4; ++k)
    {
        const StereoOut& out = sections[static_cast<std::size_t>(k)];
        // The first drain overwrites the section output and the second adds to it, so their order
        // is fixed. The room drain always adds, which is why RL and RR were zeroed above.
        drainBus(*this, bus(k, kMainBus), out.left, out.right, n, mics.mainLevel, false);
        drainBus(*this, bus(k, kCloseBus), out.left, out.right, n, mics.closeLevel, true);
        drainBus(*this, bus(k, kRoomBus), RL, RR, n, mics.roomLevel, true);
    }

    float* const ML = scratch[2].data();
    float* const MR = scratch[3].data();
    float* const QL = scratch[4].data();
    float* const QR = scratch[5].data();
    drainBus(*this, buses[kMainReflectionBus], ML, MR, n, 1.0f, false);
    drainBus(*this, buses[kRoomReflectionBus], QL, QR, n, 1.0f, false);

    const float early = room.early;
    if (RL != nullptr && RR != nullptr)
        for (std::int32_t i = 0; i < n; ++i)
        {
            RL[i] += (ML[i] * mics.mainLevel + QL[i] * mics.roomLevel) * early;
            RR[i] += (MR[i] * mics.mainLevel + QR[i] * mics.roomLevel) * early;
        }
    // Reverberation input, in place of the main-receiver sums.
    for (std::int32_t i = 0; i < n; ++i)
    {
        // Overwrites ML and MR, so it must follow the loop that mixes the plain reflections into
        // the room output.
        ML[i] += 0.5f * QL[i];
        MR[i] += 0.5f * QR[i];
    }
    float* const A = scratch[0].data();
    float* const B = scratch[1].data();
    float* const C = scratch[6].data();
    float* const D = scratch[7].data();
    reverb.kernelPath = kernelPath;
    // Runs even when a room channel is null, so the reverberator's state keeps up with the sound.
    reverb.process(ML, MR, A, B, C, D, n);

    const float g = room.late * 1.6f;
    // The two capsules' factors are averaged: for a cardioid pair, late 0.5 and main level 1 this
    // is 0.58 * 0.8 * 0.6, about 0.28.
    const float mainGain = (reverbPatternFactor(mainArray.capsules[0].pattern)
                            + reverbPatternFactor(mainArray.capsules[1].pattern))
                           / 2.0f * g * mics.mainLevel * 0.6f;
    const float roomGain = g * mics.roomLevel;
    float left = 1.0f, right = 1.0f;
    if (reverbBalance != 0.0f && std::isfinite(reverbBalance))
    {
        // Equal-power balance scaled by the root of 2, so the centre gives 1 on both sides,
        // matching the skipped case; at +1 left is about 0 and right 1.41.
        const float phi = (reverbBalance + 1.0f) * kQuarterPi;
        left = std::numbers::sqrt2_v<float> * std::cos(phi);
        right = std::numbers::sqrt2_v<float> * std::sin(phi);
    }
    if (RL != nullptr && RR != nullptr)
        for (std::int32_t i = 0; i < n; ++i)
        {
            RL[i] += (mainGain * A[i] + roomGain * C[i]) * left;
            RR[i] += (mainGain * B[i] + roomGain * D[i]) * right;
        }
    // Only after every bus has been drained from the old origin. The slots passed over are zero
    // now and can take later writes; 32700 + 128 wraps to 60 in a ring of 32768.
    writeIndex = (writeIndex + n) & ringMask;
}

} // namespace torvalune
