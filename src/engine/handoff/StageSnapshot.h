#pragma once

#include "analysis/partwriter/ArrangedTake.h"
#include "engine/stage/SpatialVoice.h"
#include "settings/ChoirShape.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace torvalune {

// One singer slot as the editor draws it. Valid while the slot is active; an inactive slot shows
// sounding 0 and envelope 0 and keeps its other last values.
struct SingerSnap
{
    std::uint8_t enabled = 0;
    std::uint8_t sounding = 0;   // envelope > 0.01
    float x = 0.0f;              // stage metres
    float y = 0.0f;
    float z = 0.0f;
    float pitch = 0.0f;          // sounding pitch, MIDI note number
    float deviationCents = 0.0f; // sounding pitch minus written note
    float consonantMs = 0.0f;
    float vibratoPhase = 0.0f;   // 0..1
    float vibratoDepth = 0.0f;   // cents
    float vibratoRate = 0.0f;    // Hz
    float envelope = 0.0f;
    std::uint8_t phoneme = 0;
    std::uint8_t group = 0;      // divisi group
    std::int16_t unitIndex = -1; // recorded unit played, -1 none
    std::uint8_t sourceIndex = 0; // bank singer of the section, low byte
    float unitDistance = 0.0f;   // semitones from the sung pitch
    float distanceToMain = 0.0f; // metres
    float distanceToClose = 0.0f;
    float meanMainGain = 0.0f;
    float reflectionLevel = 0.0f;
    float cutoffHz = 0.0f;       // air absorption
};

// What the editor shows of the engine, published once per step (see ChoirEngine::readSnapshot).
// A default record is a valid empty stage: no slot enabled, lead level -100 dB, no unit.
struct StageSnapshot
{
    float leadF0 = 0.0f; // Hz of the last live analysis frame, 0 unvoiced
    float leadClarity = 0.0f;
    float leadLevelDb = -100.0f;
    std::int32_t leadNote = -1;
    std::uint8_t leadPhoneme = 0;
    std::uint8_t leadActive = 0;
    PartNotes sectionNotes;
    char chordName[16] = {}; // not terminated when 16 long
    float chordConfidence = 0.0f;
    std::int32_t chordSource = 0; // 0 key, 1 held MIDI notes, 2 side-chain chord, 3 arranged take
    std::int32_t stepWordCount = 0;
    std::int32_t keyRoot = 0;
    std::int32_t keyScale = 0;
    float keyConfidence = 0.0f;
    std::array<std::int32_t, kSectionCount> sectionSingers{};
    std::int32_t totalSingers = 0;
    std::int32_t soundingVoices = 0;
    std::int32_t syllableCount = 0;
    std::int32_t phonemeCount = 0;
    double takePosSeconds = 0.0;
    bool takePlaying = false;
    float reverbTime = 0.0f; // seconds
    float outputPeak = 0.0f; // main mix, channels 0 and 1

    std::array<SingerSnap, kSlotCount> singers{};

    // Per section, the enabled slots' unit-renderer block counts by unit-match class 0..3.
    std::array<std::array<std::int32_t, 4>, kSectionCount> unitMatchCounts{};
    std::array<float, 3> mainArray{};
    std::array<float, 3> roomPair{};
    std::array<std::array<float, 3>, kSectionCount> closeMics{};
    std::array<float, 5> roomBounds{}; // xMin, xMax, yMin, yMax, ceiling
    std::array<std::array<float, 2>, kSectionCount> sectionCentres{}; // x, y of the stage layout
};

static_assert(std::is_trivially_copyable_v<StageSnapshot>);

struct StageAcoustics;

// The stage's part of a snapshot: the room's reverberation time, the main array, the room pair,
// the four close microphones and the room walls. Engine thread.
void snapshotStage(StageSnapshot& snapshot, const StageAcoustics& stage) noexcept;

// The five spatialiser readings of a slot's voice. Engine thread.
void snapshotReadings(SingerSnap& singer, const VoiceReadings& readings) noexcept;

} // namespace torvalune
