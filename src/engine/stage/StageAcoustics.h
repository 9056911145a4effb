#pragma once

#include "engine/stage/Microphones.h"
#include "engine/stage/RoomGeometry.h"
#include "engine/stage/RoomModel.h"
#include "engine/stage/SpatialVoice.h"
#include "engine/stage/StageKernels.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// Two float rings of ringSize samples, left and right.
struct StereoRing
{
    std::vector<float> left;
    std::vector<float> right;
};

// A caller's stereo pair of output buffers.
struct StereoOut
{
    float* left = nullptr;
    float* right = nullptr;
};

// The recording situation of one stage: a main array in front of the choir, a close microphone per
// section, a room pair further back, the room's reflections and its late reverberation. Every
// sound placed on the stage is one of its 100 voices; processVoice writes a voice's block into
// the bus rings and renderBuses turns them into four section outputs and a room output.
//
// prepare allocates everything; afterwards nothing allocates or locks. Everything runs on the
// thread that runs the engine. The fields are read by the spatialiser, the stage snapshot and
// tests; only the member functions change them.
struct StageAcoustics
{
    static constexpr std::int32_t kVoiceCount = 100;
    enum BusKind : std::int32_t
    {
        kMainBus = 0,
        kCloseBus = 1,
        kRoomBus = 2,
    };
    static constexpr std::int32_t kMainReflectionBus = 12; // reflections heard by the main capsules
    static constexpr std::int32_t kRoomReflectionBus = 13; // reflections heard by the room pair
    // Per-tap and reflection filtering in processVoice; reflection and reverberation sums in
    // renderBuses.
    static constexpr std::int32_t kScratchCount = 12;
    // processVoices filters this many voices together: eight fill the lanes of the AVX2 filters.
    static constexpr std::int32_t kBatchVoices = 8;

    double sampleRate = 48000.0;
    std::int32_t maxBlock = 512;
    std::int32_t ringSize = 32768;
    std::int32_t ringMask = 32767;
    std::int32_t writeIndex = 0; // the bus read/write origin of the current block
    RoomSettings room{};
    MicSettings mics{};
    RoomGeometry geometry{};
    MicArray mainArray{};
    MicArray roomPair{};                      // always AB
    std::array<MicCapsule, 4> closeMics{};    // soprano, alto, tenor, bass
    std::array<std::array<float, 3>, 4> sectionPoints{{{-3.0f, 4.0f, 1.6f},
                                                       {-1.0f, 4.0f, 1.6f},
                                                       {1.0f, 4.0f, 1.6f},
                                                       {3.0f, 4.0f, 1.6f}}};
    float stageMaxY = 8.0f;
    float stageMaxAbsX = 6.0f;
    bool geometryDirty = true;
    bool jumpToTarget = false; // a voice reaches a new target in one step
    float minimumDistance = 0.3f; // shortest source-to-capsule distance in the pickup formulas
    float reverbBalance = 0.0f;   // -1..1 stereo balance of the late reverberation
    bool distanceCompensatedReflections = false;
    bool alignedMainPickup = false; // the earliest main arrival has no delay (the lead)
    std::vector<SpatialVoice> voices;
    // Sections 0..3 times main, close, room at 3 k + kind; then the two reflection buses.
    std::array<StereoRing, 14> buses;
    RoomModel reverb;
    std::array<std::vector<float>, kScratchCount> scratch;
    // The filtered taps of a batch of voices: kScratchCount blocks of maxBlock per batch voice.
    std::vector<float> batchScratch;
    // The inner loops' instruction set; every path gives the same bits (tests pick each one).
    StageKernelPath kernelPath = stageKernelPathInUse();

    // Sizes rings (65536 samples above 60 kHz, else 32768), voices and scratch for blocks of up to
    // max(16, block) samples, builds the default geometry and resets. Allocates; never while a
    // block is rendered.
    void prepare(double rate, std::int32_t block);
    // Clears all sound; settings and placements stay. The next block of each voice computes its
    // taps afresh.
    void reset() noexcept;

    // The settings setters compare with the stored values and only mark what changed (a NaN
    // always differs). Engine thread.
    void setRoom(const RoomSettings& settings) noexcept;
    // Geometry values rebuild the geometry at the next setStagePoints; the main or close level
    // makes every voice recompute; the room level alone acts in renderBuses.
    void setMicrophones(const MicSettings& settings) noexcept;
    // The section centres the close microphones aim at and the stage's extent; rebuilds the
    // geometry when something moved (extent by more than 0.05 m, a point by more than 0.02 m) or
    // an earlier setter asked for it.
    void setStagePoints(const std::array<std::array<float, 3>, 4>& points, float maxY, float maxAbsX) noexcept;
    // Rebuilds microphones, close microphones, room and reverberator; every voice recomputes.
    void updateGeometry() noexcept;

    // Where voice index (0..99) stands and faces; jump (or a voice not yet set up) puts it there
    // at once. The voice becomes active.
    void setVoicePlacement(std::int32_t index, std::int32_t section, const std::array<float, 3>& position,
                           const std::array<float, 3>& facing, bool jump) noexcept;
    // Separation 0..1 from the choir; a change makes the voice recompute.
    void setVoiceSeparation(std::int32_t index, float value) noexcept;
    // The voice writes nothing more until it is placed again; what it wrote still drains.
    void switchVoiceOff(std::int32_t index) noexcept;

    // One block of n (at most maxBlock) mono samples of a voice into the buses. Audio thread.
    void processVoice(std::int32_t index, const float* x, std::int32_t n) noexcept;
    // The blocks of count voices (indices[e] with the samples x[e]), the same as processVoice
    // for each in order, with several voices' filters run together. Audio thread.
    void processVoices(const std::int32_t* indices, const float* const* x, std::int32_t count,
                       std::int32_t n) noexcept;
    // The step's buses into four section outputs and a room output (n at most maxBlock), after
    // all the step's voices were processed; advances the ring origin. A null channel is not
    // written; the room's reflections and reverberation need both room channels. Audio thread.
    void renderBuses(const std::array<StereoOut, 4>& sections, StereoOut roomOut, std::int32_t n) noexcept;

    StereoRing& bus(std::int32_t section, BusKind kind) noexcept
    {
        return buses[static_cast<std::size_t>(3 * section + kind)];
    }
};

// The late-reverberation factor of a capsule pattern in the room output.
float reverbPatternFactor(PolarPattern pattern) noexcept;

} // namespace torvalune
