#pragma once

#include "engine/stage/StageAcoustics.h"

#include <cstdint>

namespace torvalune {

// The per-voice half of the stage acoustics: how each microphone hears a voice, and how its
// samples enter the bus rings. StageAcoustics::processVoice drives these; all run on the engine's
// thread and allocate nothing.

// One capsule's tap for a voice: delay from the distance at 343 m/s (at most
// ringSize / 2 - maxBlock - 4 samples), gain from distance, pattern and the singer's direction, and
// a low-pass for air and the back of the head. The optional outputs receive the distance used
// (at least the object's minimumDistance), |gain| and the cut-off in Hz.
void computeTap(const StageAcoustics& object, const SpatialVoice& voice, const MicCapsule& capsule, PickupTap& tap,
                float* distance = nullptr, float* absGain = nullptr, float* cutoff = nullptr) noexcept;

// All 34 taps of a voice (main, close, room, solo and 24 reflections) and its readings, from its
// current position; the previous delays and gains keep the old ones. Clears dirty.
void computeVoiceTaps(StageAcoustics& object, SpatialVoice& voice) noexcept;

// One tap's block into a stereo ring pair: optionally low-passed first (the tap's own filter),
// with constant gains, or during a transition from t0 to t1 either gliding the delay (both sides
// moved at most 0.6 ms) or cross-fading from the previous delays to the new ones.
void writeTap(StageAcoustics& object, StereoRing& ring, PickupTap& tap, const float* x, std::int32_t n, bool filter,
              bool transition, float t0, float t1) noexcept;

// Delay and gain moving linearly from the previous to the new values, for the part t0 .. of the
// transition this block covers (step per sample).
void glideWrite(const StageAcoustics& object, float* ring, std::int32_t d0, std::int32_t d1, float g0, float g1,
                const float* x, std::int32_t n, float t0, float step) noexcept;

// ring[writeIndex + delay + i] += (g + i dg) x[i].
void ringAdd(const StageAcoustics& object, float* ring, std::int32_t delay, const float* x, std::int32_t n, float g,
             float dg) noexcept;

// Like ringAdd at a fractional delay D + i dD, split linearly between the two nearest slots.
void ringSplat(const StageAcoustics& object, float* ring, float D, float dD, const float* x, std::int32_t n, float g,
               float dg) noexcept;

} // namespace torvalune
