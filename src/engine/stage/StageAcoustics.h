#pragma once

#include "engine/stage/Microphones.h"
#include "engine/stage/RoomGeometry.h"
#include "engine/stage/RoomModel.h"
#include "engine/stage/SpatialVoice.h"
#include "engine/stage/StageKernels.h"

#include <array>
#include <cstddef>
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

// One voice's block between its control part and its ring writes: the transition it is in, the
// taps that are heard and the filter chains (the heard taps in order, then the reflections).
// Left without initialisers: the stage fills them on every block.
struct StageVoiceBlock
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
    // Rings are numbered bus b's left 2 b, its right 2 b + 1; a mask of rings has bit 1 << ring
    // set for each ring in it.
    static constexpr std::uint32_t kAllRings = ~0u;
    // Per-tap and reflection filtering in processVoice; reflection and reverberation sums in
    // renderBuses.
    static constexpr std::int32_t kScratchCount = 12;
    // processVoices filters this many voices together.
    static constexpr std::int32_t kBatchVoices = 4;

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
    // The step's voices of the parallel form (empty until prepareParallel): a block, a flag that
    // it writes and kScratchCount blocks of maxBlock filtered samples per listed voice.
    std::vector<StageVoiceBlock> parallelBlocks;
    std::vector<std::uint8_t> parallelWrites;
    std::vector<float> parallelScratch;
    std::vector<std::int32_t> parallelIndices;
    std::vector<const float*> parallelInputs;
    std::int32_t parallelCount = 0;
    std::int32_t parallelBlock = 0;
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
    // The parallel form of processVoices, for an engine with helper threads (never the live one):
    // beginParallelVoices lists the voices (each at most once; false, listing nothing, when one
    // comes twice or prepareParallel was not called); then filterParallelGroup for every group
    // below parallelFilterGroups(), in any order and on any threads, each group once; once all
    // have finished, writeParallelRings for every ring group below kRingGroups the same way; then
    // endParallelVoices. The filters of a voice touch only that voice, and each ring group adds
    // every listed voice in list order into rings no other group writes, so the bits are those of
    // processVoices. Audio thread for begin and end; the groups allocate nothing and take no lock.
    static constexpr std::int32_t kRingGroups = 6;
    // Sizes the parallel form's storage for kVoiceCount voices of maxBlock (prepare keeps it
    // sized). Allocates.
    void prepareParallel();
    bool beginParallelVoices(const std::int32_t* indices, const float* const* x, std::int32_t count,
                             std::int32_t n) noexcept;
    std::int32_t parallelFilterGroups() const noexcept { return (parallelCount + kBatchVoices - 1) / kBatchVoices; }
    void filterParallelGroup(std::int32_t group) noexcept;
    void writeParallelRings(std::int32_t group) noexcept;
    void endParallelVoices() noexcept;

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
