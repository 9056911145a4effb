#include "engine/stage/VoiceSpatialiser.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <tuple>
#include <utility>


namespace torvalune {

namespace {

using Vec3 = std::array<float, 3>;

constexpr float kSpeedOfSound = 343.0f; // m/s
constexpr float kQuarterPi = std::numbers::pi_v<float> / 4.0f;
constexpr float kFlush = 1e-20f;

// A filter state after a block: below 1e-20 in magnitude it becomes 0 (so silent voices reach
// their early exit), and so does a non-finite one, so one bad input block does not silence the
// voice for good.
float settled(float z) noexcept
{
    return (z < kFlush && z > -kFlush) || !std::isfinite(z) ? 0.0f : z;
}

float dot(const Vec3& a, const Vec3& b) noexcept
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

float length(const Vec3& a) noexcept
{
    return std::sqrt(dot(a, a));
}

Vec3 at(const MicCapsule& c) noexcept
{
    return {c.x, c.y, c.z};
}

Vec3 axis(const MicCapsule& c) noexcept
{
    return {c.ax, c.ay, c.az};
}

float distance(const Vec3& a, const Vec3& b) noexcept
{
    return length({a[0] - b[0], a[1] - b[1], a[2] - b[2]});
}

// The nearest whole number of samples sound takes over r metres, halves away from zero, limited
// so that a tap never overtakes the slot the buses drain next.
std::int32_t tapDelay(const StageAcoustics& s, float r) noexcept
{
    const std::int32_t limit = s.ringSize / 2 - s.maxBlock - 4;
    const double samples = std::round(static_cast<double>(r) / kSpeedOfSound * s.sampleRate);
    return samples < static_cast<double>(limit) ? static_cast<std::int32_t>(samples) : limit;
}

float onePole(double fc, double fs) noexcept
{
    return static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * fc / fs));
}

void silence(PickupTap& t) noexcept
{
    t.gainL = 0.0f;
    t.gainR = 0.0f;
    t.delayL = t.previousDelayL;
    t.delayR = t.previousDelayR;
    t.active = true;
}

void scale(PickupTap& t, float left, float right) noexcept
{
    t.gainL *= left;
    t.gainR *= right;
}

void shiftEarlier(PickupTap& t, std::int32_t a) noexcept
{
    t.delayL = std::max(0, t.delayL - a);
    t.delayR = std::max(0, t.delayR - a);
}

// The one-pole low-pass y += (x - y) a over a block, its state flushed below 1e-20 afterwards.
void lowpassBlock(const float* x, float* y, std::int32_t n, float a, float& state) noexcept
{
    float z = state;
    for (std::int32_t i = 0; i < n; ++i)
    {
        z += (x[i] - z) * a;
        y[i] = z;
    }
    state = settled(z);
}

// Whether a tap is heard in this block: active, and not silent unless a transition fades its
// previous gains out.
bool tapWrites(const PickupTap& tap, bool transition) noexcept
{
    const bool silent = tap.gainL == 0.0f && tap.gainR == 0.0f;
    const bool wasSilent = tap.previousGainL == 0.0f && tap.previousGainR == 0.0f;
    return tap.active && !(silent && (!transition || wasSilent));
}

// Which bus a direct tap writes: main (with the soloist), close or room.
StageAcoustics::BusKind busOf(std::size_t tap) noexcept
{
    using Kind = StageAcoustics::BusKind;
    return (tap < 3 || tap == SpatialVoice::kSoloTap) ? Kind::kMainBus : (tap < 7 ? Kind::kCloseBus : Kind::kRoomBus);
}

// Appends a write of chain c times g to ring at delay; a write to the same ring at the same delay
// as the one before joins it as a further term: nothing was written to those slots in between, so
// one pass adding the terms in order gives the bits of one pass each.
void planWrite(SpatialVoice& v, std::int32_t& count, std::int32_t ring, std::int32_t delay, std::size_t c,
               float g) noexcept
{
    if (count > 0)
    {
        SteadyWrite& last = v.steadyWrites[static_cast<std::size_t>(count - 1)];
        if (last.ring == ring && last.delay == delay && last.terms < SteadyWrite::kMaxTerms)
        {
            last.chain[last.terms] = static_cast<std::uint8_t>(c);
            last.gain[last.terms] = g;
            ++last.terms;
            return;
        }
    }
    SteadyWrite& w = v.steadyWrites[static_cast<std::size_t>(count++)];
    w.delay = delay;
    w.ring = static_cast<std::uint8_t>(ring);
    w.terms = 1;
    w.chain.fill(static_cast<std::uint8_t>(c)); // the unused slots repeat a valid input
    w.gain = {g, 0.0f, 0.0f, 0.0f};
}

// The writes of a steady block in the order the taps write: each bus's left side, then its right,
// for the heard direct taps bus by bus (they come main, close, room), then the reflections'
// buses (receivers 0 and 1 of each image on the main one, 2 and 3 on the room one).
void planSteadyWrites(SpatialVoice& v, const std::array<std::size_t, 10>& heard, std::size_t heardCount) noexcept
{
    std::int32_t count = 0;
    auto side = [&](std::int32_t bus, const PickupTap* const* taps, const std::size_t* chains, std::size_t m) {
        for (std::size_t c = 0; c < m; ++c)
            if (tapWrites(*taps[c], false) && taps[c]->gainL != 0.0f)
                planWrite(v, count, 2 * bus, taps[c]->delayL, chains[c], taps[c]->gainL);
        for (std::size_t c = 0; c < m; ++c)
            if (tapWrites(*taps[c], false) && taps[c]->gainR != 0.0f)
                planWrite(v, count, 2 * bus + 1, taps[c]->delayR, chains[c], taps[c]->gainR);
    };
    std::array<const PickupTap*, 12> taps{};
    std::array<std::size_t, 12> chains{};
    for (std::size_t c = 0; c < heardCount;)
    {
        const StageAcoustics::BusKind kind = busOf(heard[c]);
        std::size_t m = 0;
        for (; c < heardCount && busOf(heard[c]) == kind; ++c, ++m)
        {
            taps[m] = &v.taps[heard[c]];
            chains[m] = c;
        }
        side(3 * v.section + kind, taps.data(), chains.data(), m);
    }
    for (std::size_t pair = 0; pair < 2; ++pair)
    {
        std::size_t m = 0;
        for (std::size_t r = 2 * pair; r < v.reflections.size(); r += 4)
            for (std::size_t j = 0; j < 2; ++j, ++m)
            {
                taps[m] = &v.reflections[r + j];
                chains[m] = heardCount;
            }
        side(pair == 0 ? StageAcoustics::kMainReflectionBus : StageAcoustics::kRoomReflectionBus, taps.data(),
             chains.data(), m);
    }
    v.steadyWriteCount = count;
}

// The bus rings as the steady writes name them: bus b's left at 2 b, its right at 2 b + 1.
using BusRings = std::array<float*, 2 * std::tuple_size_v<decltype(StageAcoustics::buses)>>;

BusRings busRings(StageAcoustics& object) noexcept
{
    BusRings rings{};
    for (std::size_t b = 0; b < object.buses.size(); ++b)
    {
        rings[2 * b] = object.buses[b].left.data();
        rings[2 * b + 1] = object.buses[b].right.data();
    }
    return rings;
}

// A steady block's planned writes, in the order the taps write.
void addSteadyWrites(const StageAcoustics& object, const BusRings& rings, const SpatialVoice& v,
                     const float* const* filtered, std::int32_t n) noexcept
{
    addSteadyWritesOn(object.kernelPath, rings.data(), object.writeIndex, object.ringMask, v.steadyWrites.data(),
                      v.steadyWriteCount, filtered, n);
}

} // namespace

void computeTap(const StageAcoustics& object, const SpatialVoice& voice, const MicCapsule& capsule, PickupTap& tap,
                float* distanceOut, float* absGainOut, float* cutoffOut) noexcept
{
    const Vec3& P = voice.position;
    const Vec3 toCapsule{capsule.x - P[0], capsule.y - P[1], capsule.z - P[2]};
    const float dist = length(toCapsule);
    // Written so that a NaN distance counts as the minimum.
    const float r = dist > object.minimumDistance ? dist : object.minimumDistance;
    const Vec3 u{toCapsule[0] / r, toCapsule[1] / r, toCapsule[2] / r};

    const float c = -dot(u, axis(capsule));      // 1 on the capsule's axis in front of it
    const float s = 0.5f * dot(u, voice.facing) + 0.5f; // 1 when the singer faces the capsule
    const float gain = polarGain(capsule.pattern, c) * (3.0f / r) * (0.7f + 0.3f * s);

    const double fs = object.sampleRate;
    float fc = std::clamp(20000.0f / (r / 9.0f + 1.0f), 2500.0f, 20000.0f) * (0.35f + 0.65f * s);
    if (capsule.headShadow)
        fc *= 0.25f + 0.75f * (0.5f * c + 0.5f);
    fc = fc < 800.0f ? 800.0f : std::min(fc, static_cast<float>(0.45 * fs));

    tap.delayL = tap.delayR = tapDelay(object, r);
    tap.gainL = gain * capsule.gainL;
    tap.gainR = gain * capsule.gainR;
    tap.lowpass = onePole(fc, fs);
    tap.active = true;
    if (distanceOut != nullptr)
        *distanceOut = r;
    if (absGainOut != nullptr)
        *absGainOut = std::fabs(gain);
    if (cutoffOut != nullptr)
        *cutoffOut = fc;
}

void computeVoiceTaps(StageAcoustics& object, SpatialVoice& voice) noexcept
{
    constexpr std::size_t kMain = SpatialVoice::kMainTaps;
    constexpr std::size_t kClose = SpatialVoice::kCloseTaps;
    constexpr std::size_t kRoom = SpatialVoice::kRoomTaps;
    constexpr std::size_t kSolo = SpatialVoice::kSoloTap;
    const bool aligned = object.alignedMainPickup;
    const MicSettings& mics = object.mics;
    const Vec3& P = voice.position;
    const double fs = object.sampleRate;
    auto& taps = voice.taps;
    VoiceReadings& readings = voice.readings;

    // 1. The current taps become the previous ones.
    auto keepPrevious = [](PickupTap& t) {
        t.previousDelayL = t.delayL;
        t.previousDelayR = t.delayR;
        t.previousGainL = t.gainL;
        t.previousGainR = t.gainR;
    };
    for (PickupTap& t : taps)
        keepPrevious(t);
    for (PickupTap& t : voice.reflections)
        keepPrevious(t);

    // 2. Main array.
    const std::size_t capsules = static_cast<std::size_t>(std::clamp(object.mainArray.capsuleCount, 1, 3));
    float sumMain = 0.0f;
    float mainCutoff = 20000.0f;
    for (std::size_t i = 0; i < 3; ++i)
    {
        if (i < capsules)
        {
            float g = 0.0f;
            computeTap(object, voice, object.mainArray.capsules[i], taps[kMain + i], nullptr, &g, &mainCutoff);
            sumMain += g;
        }
        else
            silence(taps[kMain + i]);
    }

    // 3. The earliest main arrival and the loudest capsule of each side, over the array's own
    //    capsules: an unused capsule's tap keeps stale delays that must not count.
    std::int32_t minDelay = taps[kMain].delayL;
    std::size_t iL = 0, iR = 0;
    for (std::size_t i = 0; i < capsules; ++i)
    {
        const PickupTap& t = taps[kMain + i];
        minDelay = std::min(minDelay, t.delayL);
        if (std::fabs(t.gainL) > std::fabs(taps[kMain + iL].gainL))
            iL = i;
        if (std::fabs(t.gainR) > std::fabs(taps[kMain + iR].gainR))
            iR = i;
    }
    const std::int32_t dL = aligned ? minDelay : taps[kMain + iL].delayL;
    const std::int32_t dR = aligned ? minDelay : taps[kMain + iR].delayL;

    // 4. Separation: the main pickup recedes and a panned solo feed takes its place.
    const float G = voice.separation;
    float phi = 0.0f;
    if (G > 0.0f)
    {
        float meanMain = 0.0f;
        for (std::size_t i = 0; i < 3; ++i)
            meanMain += std::fabs(taps[kMain + i].gainL) + std::fabs(taps[kMain + i].gainR);
        meanMain /= static_cast<float>(capsules);
        const float J = (taps[kMain + iL].lowpass + taps[kMain + iR].lowpass) / 2.0f;
        for (std::size_t i = 0; i < 3; ++i)
        {
            PickupTap& t = taps[kMain + i];
            scale(t, 1.0f - 0.6f * G, 1.0f - 0.6f * G);
            if (aligned && i < capsules)
            {
                t.delayL = t.delayR = minDelay;
                t.lowpass = J;
            }
        }
        // 0.9599311 rad is 55 degrees: from there on the soloist is panned fully to one side.
        const float across = P[0] - mics.mainX;
        const float ahead = std::max(std::fabs(P[1] - mics.mainY), 0.05f);
        const float t = std::clamp(std::atan2(across, ahead) / 0.9599311f, -1.0f, 1.0f);
        const float soloPhi = (t + 1.0f) * kQuarterPi;
        const float O = 0.95f * G * meanMain;
        PickupTap& solo = taps[kSolo];
        solo.gainL = O * std::cos(soloPhi);
        solo.gainR = O * std::sin(soloPhi);
        solo.lowpass = J;
        solo.delayL = dL;
        solo.delayR = dR;
        solo.active = true;
        voice.pan = 0.45f * t * G;
    }
    else
    {
        silence(taps[kSolo]);
        voice.pan = 0.0f;
    }
    const bool panned = voice.pan != 0.0f;
    float panL = 1.0f, panR = 1.0f;
    if (panned)
    {
        phi = (voice.pan + 1.0f) * kQuarterPi;
        panL = std::numbers::sqrt2_v<float> * std::cos(phi);
        panR = std::numbers::sqrt2_v<float> * std::sin(phi);
    }

    // 5. Readings of the main pickup.
    const Vec3 mainAt{object.mainArray.x, object.mainArray.y, object.mainArray.z};
    readings.distanceToMain = distance(mainAt, P);
    readings.delayMs = readings.distanceToMain / kSpeedOfSound * 1000.0f;
    readings.meanMainGain = sumMain / static_cast<float>(capsules);
    readings.cutoffHz = mainCutoff;

    // 6. Close microphones, time-aligned with the main pickup.
    for (std::size_t k = 0; k < 4; ++k)
    {
        PickupTap& t = taps[kClose + k];
        float r = 0.0f, g = 0.0f;
        computeTap(object, voice, object.closeMics[k], t, &r, &g);
        t.delayL = dL;
        t.delayR = dR;
        if (static_cast<std::int32_t>(k) == voice.section)
        {
            readings.distanceToClose = r;
            readings.closeGain = g;
        }
    }

    // 7. A separated voice leaves the close microphones.
    if (G > 0.0f)
    {
        const float f = aligned ? 0.0f : 1.0f - 0.5f * G;
        for (std::size_t k = 0; k < 4; ++k)
            scale(taps[kClose + k], f, f);
    }

    // 8. Added in phase with the main pickup, the close microphones raise the level no more than
    //    an incoherent sum would.
    if (!aligned)
    {
        for (int side = 0; side < 2; ++side)
        {
            auto gainOf = [side](PickupTap& t) -> float& { return side == 0 ? t.gainL : t.gainR; };
            const float M = std::fabs(gainOf(taps[kMain + (side == 0 ? iL : iR)])) * mics.mainLevel;
            float U = 0.0f, squares = M * M;
            for (std::size_t k = 0; k < 4; ++k)
            {
                const float c = std::fabs(gainOf(taps[kClose + k])) * mics.closeLevel;
                U += c;
                squares += c * c;
            }
            if (U > 1e-9f)
            {
                const float h = std::clamp((std::sqrt(squares) - M) / U, 0.0f, 1.0f);
                for (std::size_t k = 0; k < 4; ++k)
                    gainOf(taps[kClose + k]) *= h;
            }
        }
    }

    // 9. Room pair, re-panned with a soloist.
    float sumRoom = 0.0f;
    for (std::size_t j = 0; j < 2; ++j)
    {
        float g = 0.0f;
        computeTap(object, voice, object.roomPair.capsules[j], taps[kRoom + j], nullptr, &g);
        sumRoom += g;
        if (panned)
            scale(taps[kRoom + j], panL, panR);
    }
    readings.distanceToRoom = distance({object.roomPair.x, object.roomPair.y, object.roomPair.z}, P);
    readings.meanRoomGain = sumRoom / 2.0f;

    // 10. First-order reflections: six images heard by the main pair and the room pair.
    const RoomGeometry& room = object.geometry;
    const std::array<Vec3, 6> images{{
        {2.0f * room.xMin - P[0], P[1], P[2]},
        {2.0f * room.xMax - P[0], P[1], P[2]},
        {P[0], 2.0f * room.yMin - P[1], P[2]},
        {P[0], 2.0f * room.yMax - P[1], P[2]},
        {P[0], P[1], -P[2]}, // the floor
        {P[0], P[1], 2.0f * room.ceiling - P[2]},
    }};
    const std::array<const MicCapsule*, 4> receivers{&object.mainArray.capsules[0], &object.mainArray.capsules[1],
                                                     &object.roomPair.capsules[0], &object.roomPair.capsules[1]};
    float reflectionSum = 0.0f;
    for (std::size_t m = 0; m < 6; ++m)
    {
        const Vec3& I = images[m];
        Vec3 w{I[0] - P[0], I[1] - P[1], I[2] - P[2]};
        const float wl = length(w);
        w = wl > 1e-6f ? Vec3{w[0] / wl, w[1] / wl, w[2] / wl} : Vec3{0.0f, -1.0f, 0.0f};
        const float wall = (m == 4 ? 0.6f : 1.0f) * room.reflectivity
                           * (0.6f + 0.4f * (0.5f * dot(w, voice.facing) + 0.5f));
        for (std::size_t j = 0; j < 4; ++j)
        {
            const MicCapsule& cap = *receivers[j];
            const Vec3 C = at(cap);
            const Vec3 fromImage{C[0] - I[0], C[1] - I[1], C[2] - I[2]};
            const float e = length(fromImage);
            const float r = e > 1.0f ? e : 1.0f;
            const float c = -dot({fromImage[0] / r, fromImage[1] / r, fromImage[2] / r}, axis(cap));
            const float g = polarGain(cap.pattern, c) * wall * 3.0f / r;
            PickupTap& t = voice.reflections[4 * m + j];
            t.delayL = t.delayR = tapDelay(object, r);
            t.gainL = g * cap.gainL;
            t.gainR = g * cap.gainR;
            t.active = true;
            if (j < 2)
                reflectionSum += std::fabs(g);
        }
    }
    readings.reflectionLevel = reflectionSum / 2.0f;

    // 11, 12. Re-panned with a soloist; distance-compensated on request (the lead).
    const float compensation = object.distanceCompensatedReflections
                                   ? std::clamp(std::sqrt(readings.distanceToMain / 3.0f), 1.0f, 3.0f)
                                   : 1.0f;
    for (PickupTap& t : voice.reflections)
    {
        if (panned)
            scale(t, panL, panR);
        scale(t, compensation, compensation);
    }

    // 13. The reflections' shared low-pass.
    const float absorption = std::clamp(object.room.absorption, 0.0f, 1.0f);
    voice.reflectionLowpass = onePole(std::min(0.45 * fs, 11000.0 - 8500.0 * absorption), fs);

    // 14. Aligned pickup: the earliest main arrival has no delay, everything else moves earlier
    //     by as much. Taken over the array's own capsules, like step 3.
    if (aligned)
    {
        std::int32_t a = taps[kMain].delayL;
        for (std::size_t i = 1; i < capsules; ++i)
            a = std::min(a, taps[kMain + i].delayL);
        for (std::size_t i = 0; i < kSolo; ++i)
            shiftEarlier(taps[i], a);
        if (G > 0.0f)
            shiftEarlier(taps[kSolo], a);
        for (PickupTap& t : voice.reflections)
            shiftEarlier(t, a);
    }

    // 15.
    voice.dirty = false;
    voice.steadyWriteCount = -1;
}

// Audio thread.
void ringAdd(const StageAcoustics& object, float* ring, std::int32_t delay, const float* x, std::int32_t n, float g,
             float dg) noexcept
{
    // In at most two runs, split where the ring wraps, so the loops need no index masking.
    const std::int32_t start = (object.writeIndex + delay) & object.ringMask;
    const std::int32_t first = std::min(n, object.ringMask + 1 - start);
    if (dg == 0.0f)
    {
        addScaledOn(object.kernelPath, ring + start, x, first, g);
        addScaledOn(object.kernelPath, ring, x + first, n - first, g);
    }
    else
    {
        addRampedOn(object.kernelPath, ring + start, x, first, g, dg, 0);
        addRampedOn(object.kernelPath, ring, x + first, n - first, g, dg, first);
    }
}

// Audio thread.
void ringSplat(const StageAcoustics& object, float* ring, float D, float dD, const float* x, std::int32_t n, float g,
               float dg) noexcept
{
    const std::int32_t mask = object.ringMask;
    for (std::int32_t i = 0; i < n; ++i)
    {
        const float d = D + static_cast<float>(i) * dD;
        const std::int32_t k = static_cast<std::int32_t>(d);
        const float f = d - static_cast<float>(k);
        const float v = (g + static_cast<float>(i) * dg) * x[i];
        const std::int32_t slot = object.writeIndex + i + k;
        ring[slot & mask] += (1.0f - f) * v;
        ring[(slot + 1) & mask] += f * v;
    }
}

// Audio thread.
void glideWrite(const StageAcoustics& object, float* ring, std::int32_t d0, std::int32_t d1, float g0, float g1,
                const float* x, std::int32_t n, float t0, float step) noexcept
{
    if (g0 == 0.0f && g1 == 0.0f)
        return;
    if (d0 == d1) // only the gain moves: the whole-sample writer does the same sums
    {
        ringAdd(object, ring, d0, x, n, g0 + t0 * (g1 - g0), step * (g1 - g0));
        return;
    }
    const float dd = static_cast<float>(d1 - d0);
    ringSplat(object, ring, static_cast<float>(d0) + t0 * dd, step * dd, x, n, g0 + t0 * (g1 - g0), step * (g1 - g0));
}

// Audio thread.
void writeTap(StageAcoustics& object, StereoRing& ring, PickupTap& tap, const float* x, std::int32_t n, bool filter,
              bool transition, float t0, float t1) noexcept
{
    if (!tapWrites(tap, transition))
    {
        // Nothing of this tap is heard; a state left behind would keep the voice from its
        // silence exit.
        tap.lowpassState = 0.0f;
        return;
    }
    const float* in = x;
    if (filter)
    {
        float* y = object.scratch[0].data();
        lowpassBlock(x, y, n, tap.lowpass, tap.lowpassState);
        in = y;
    }
    float* const L = ring.left.data();
    float* const R = ring.right.data();
    if (!transition)
    {
        if (tap.gainL != 0.0f)
            ringAdd(object, L, tap.delayL, in, n, tap.gainL, 0.0f);
        if (tap.gainR != 0.0f)
            ringAdd(object, R, tap.delayR, in, n, tap.gainR, 0.0f);
        return;
    }
    const float step = (t1 - t0) / static_cast<float>(n);
    const std::int32_t th = static_cast<std::int32_t>(object.sampleRate * 0.0006);
    if (std::abs(tap.delayL - tap.previousDelayL) <= th && std::abs(tap.delayR - tap.previousDelayR) <= th)
    {
        glideWrite(object, L, tap.previousDelayL, tap.delayL, tap.previousGainL, tap.gainL, in, n, t0, step);
        glideWrite(object, R, tap.previousDelayR, tap.delayR, tap.previousGainR, tap.gainR, in, n, t0, step);
        return;
    }
    if (tap.previousGainL != 0.0f)
        ringAdd(object, L, tap.previousDelayL, in, n, (1.0f - t0) * tap.previousGainL, -tap.previousGainL * step);
    if (tap.previousGainR != 0.0f)
        ringAdd(object, R, tap.previousDelayR, in, n, (1.0f - t0) * tap.previousGainR, -tap.previousGainR * step);
    if (tap.gainL != 0.0f)
        ringAdd(object, L, tap.delayL, in, n, t0 * tap.gainL, tap.gainL * step);
    if (tap.gainR != 0.0f)
        ringAdd(object, R, tap.delayR, in, n, t0 * tap.gainR, tap.gainR * step);
}

namespace {

// One voice's block between its control part and its ring writes: the transition it is in, the
// taps that are heard and the filter chains (the heard taps in order, then the reflections).
struct VoiceBlock
{
    static constexpr std::size_t kChains = 11; // 10 direct taps and the reflections
    SpatialVoice* voice;
    float t0;
    float t1;
    std::size_t count; // heard taps; chain count is the reflections' chain
    std::array<std::size_t, 10> heard;
    std::array<float, kChains> coefficient;
    std::array<float, kChains> state;
    std::array<float*, kChains> filtered;
};

// The control part of a voice's block: validity, taps (recomputed on a move), the silence exit
// and the filter chains, whose outputs go to the given buffers (kChains of them, maxBlock each).
// False when the voice writes nothing this block.
bool beginVoiceBlock(StageAcoustics& object, std::int32_t index, const float* x, std::int32_t n, float* buffers,
                     VoiceBlock& block) noexcept
{
    if (index < 0 || static_cast<std::size_t>(index) >= object.voices.size() || x == nullptr)
        return false;
    SpatialVoice& v = object.voices[static_cast<std::size_t>(index)];
    if (!v.active)
        return false;

    const float transitionSamples = static_cast<float>(0.03 * object.sampleRate);
    float t0 = 1.0f, t1 = 1.0f;
    if (!v.initialised)
    {
        // Twice, so that previous equals current: no transition.
        computeVoiceTaps(object, v);
        computeVoiceTaps(object, v);
        v.initialised = true;
        v.transition = false;
        v.fade = 1.0f;
    }
    else if (v.transition)
    {
        // A running transition is never recomputed; a move meanwhile waits for its end.
        t0 = v.fade;
        t1 = std::min(1.0f, t0 + static_cast<float>(n) / transitionSamples);
        v.fade = t1;
    }
    else
    {
        const Vec3 towards{v.target[0] - v.position[0], v.target[1] - v.position[1], v.target[2] - v.position[2]};
        const float away = length(towards);
        if (away > 0.005f || v.dirty)
        {
            const float step = object.jumpToTarget ? 1e9f : 0.25f;
            if (away <= step)
                v.position = v.target;
            else
                for (std::size_t c = 0; c < 3; ++c)
                    v.position[c] += towards[c] / away * step;
            computeVoiceTaps(object, v);
            v.transition = true;
            t0 = 0.0f;
            t1 = std::min(1.0f, static_cast<float>(n) / transitionSamples);
            v.fade = t1;
        }
    }

    bool quiet = v.reflectionState == 0.0f;
    for (std::size_t i = 0; quiet && i < v.taps.size(); ++i)
        quiet = v.taps[i].lowpassState == 0.0f;
    for (std::int32_t i = 0; quiet && i < n; ++i)
        quiet = x[i] == 0.0f;
    if (quiet)
    {
        if (v.transition && t1 >= 1.0f)
            v.transition = false;
        return false;
    }

    // Filter every direct tap that is heard, and the reflections' input, in one pass; a tap that
    // is not heard lets its filter rest.
    constexpr std::array<std::size_t, 10> kOrder{0, 1, 2, SpatialVoice::kSoloTap, 3, 4, 5, 6, 7, 8};
    const auto stride = static_cast<std::size_t>(object.maxBlock);
    block.voice = &v;
    block.t0 = t0;
    block.t1 = t1;
    std::size_t count = 0;
    for (const std::size_t i : kOrder)
    {
        PickupTap& t = v.taps[i];
        if (!tapWrites(t, v.transition))
        {
            t.lowpassState = 0.0f;
            continue;
        }
        block.heard[count] = i;
        block.coefficient[count] = t.lowpass;
        block.state[count] = t.lowpassState;
        block.filtered[count] = buffers + count * stride;
        ++count;
    }
    block.count = count;
    block.coefficient[count] = v.reflectionLowpass;
    block.state[count] = v.reflectionState;
    block.filtered[count] = buffers + count * stride;
    return true;
}

// The rest of a voice's block once its chains are filtered: the settled states and the ring writes.
void writeVoiceBlock(StageAcoustics& object, const BusRings& rings, VoiceBlock& block, std::int32_t n) noexcept
{
    SpatialVoice& v = *block.voice;
    const std::size_t count = block.count;
    const std::size_t reflectionChain = count;
    std::array<float, VoiceBlock::kChains>& state = block.state;
    for (std::size_t c = 0; c <= reflectionChain; ++c)
        state[c] = settled(state[c]);
    for (std::size_t c = 0; c < count; ++c)
        v.taps[block.heard[c]].lowpassState = state[c];
    v.reflectionState = state[reflectionChain];

    const bool transition = v.transition;
    const std::int32_t k = v.section;
    const std::array<std::size_t, 10>& heard = block.heard;
    const std::array<float*, VoiceBlock::kChains>& filtered = block.filtered;
    const float* const y = filtered[reflectionChain];
    if (transition)
    {
        for (std::size_t c = 0; c < count; ++c)
        {
            const std::size_t i = heard[c];
            writeTap(object, object.bus(k, busOf(i)), v.taps[i], filtered[c], n, false, true, block.t0, block.t1);
        }
        for (std::size_t r = 0; r < v.reflections.size(); ++r)
        {
            StereoRing& ring = object.buses[(r % 4) < 2 ? StageAcoustics::kMainReflectionBus
                                                        : StageAcoustics::kRoomReflectionBus];
            writeTap(object, ring, v.reflections[r], y, n, false, true, block.t0, block.t1);
        }
    }
    else
    {
        if (v.steadyWriteCount < 0)
            planSteadyWrites(v, heard, count);
        addSteadyWrites(object, rings, v, filtered.data(), n);
    }

    if (v.transition && block.t1 >= 1.0f)
        v.transition = false;
}

} // namespace

// Audio thread.
void StageAcoustics::processVoice(std::int32_t index, const float* x, std::int32_t n) noexcept
{
    processVoices(&index, &x, 1, n);
}

// Audio thread: voices are gathered up to kBatchVoices at a time; a voice already in the batch
// (listed twice) first lets the batch finish, so the result is that of one call per voice.
void StageAcoustics::processVoices(const std::int32_t* indices, const float* const* x, std::int32_t count,
                                   std::int32_t n) noexcept
{
    n = std::min(n, maxBlock);
    if (n <= 0 || indices == nullptr || x == nullptr || batchScratch.empty())
        return;
    std::array<VoiceBlock, kBatchVoices> blocks;
    std::array<StageLowpassVoice, kBatchVoices> filters;
    std::int32_t pending = 0;
    const BusRings rings = busRings(*this);
    auto finish = [&]() noexcept {
        lowpassVoicesOn(kernelPath, filters.data(), pending, n);
        for (std::int32_t b = 0; b < pending; ++b)
            writeVoiceBlock(*this, rings, blocks[static_cast<std::size_t>(b)], n);
        pending = 0;
    };
    const std::size_t stride = static_cast<std::size_t>(kScratchCount) * static_cast<std::size_t>(maxBlock);
    for (std::int32_t e = 0; e < count; ++e)
    {
        const std::int32_t index = indices[e];
        for (std::int32_t b = 0; b < pending; ++b)
            if (blocks[static_cast<std::size_t>(b)].voice - voices.data() == index)
            {
                finish();
                break;
            }
        VoiceBlock& block = blocks[static_cast<std::size_t>(pending)];
        if (!beginVoiceBlock(*this, index, x[e], n, batchScratch.data() + static_cast<std::size_t>(pending) * stride,
                             block))
            continue;
        filters[static_cast<std::size_t>(pending)] =
            StageLowpassVoice{x[e], block.coefficient.data(), block.state.data(), block.filtered.data(),
                              static_cast<std::int32_t>(block.count + 1)};
        if (++pending == kBatchVoices)
            finish();
    }
    if (pending > 0)
        finish();
}

} // namespace torvalune
