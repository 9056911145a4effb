#pragma once

#include "engine/voice/SectionPerformance.h"
#include "settings/ChoirShape.h"

#include <array>
#include <cstdint>

namespace torvalune {

// A singer's fixed character, drawn once from the arrangement seed, the section and the index in
// the section. Plain record, copied by value. Pitches are MIDI notes; the defaults are those of
// a neutral singer.
struct SingerIdentity
{
    std::int32_t slot = 0;    // section x 24 + index
    std::int32_t section = 0; // 0 soprano, 1 alto, 2 tenor, 3 bass
    std::int32_t index = 0;   // 0..23 within the section
    std::uint64_t hash = 1;   // seed of everything the singer does
    std::int32_t sourceIndex = 0; // which of the section's bank singers this slot sings with
    std::int32_t rangeLowest = 0;
    std::int32_t rangeLow = 0;
    std::int32_t comfortLow = 0;
    std::int32_t comfortHigh = 0;
    std::int32_t rangeHigh = 0;
    std::int32_t rangeHighest = 0;
    float formantScale = 1.0f;
    float f1Scale = 1.0f;
    float f2Scale = 1.0f;
    float f3Scale = 1.0f;
    float brightness = 0.0f;      // -1..1 spectral tilt
    float breathiness = 0.2f;
    float levelDb = 0.0f;         // -3..3 dB
    float dynamicResponse = 1.0f; // how strongly effort and level follow intensity
    float pitchBiasCents = 0.0f;
    float loudSharpCents = 0.0f;  // added at full intensity, scaled by intensity squared
    float pitchSpread = 6.0f;
    float scoopCents = 30.0f;
    float glideMs = 70.0f;
    float overshoot = 0.2f;
    float driftCents = 4.0f;
    float legatoGlideMs = 70.0f;
    float vibratoRateHz = 5.5f;
    float vibratoRateSpread = 0.25f;
    float vibratoDepthCents = 22.0f;
    float vibratoDepthSpread = 0.2f;
    float vibratoDelayMs = 280.0f;
    float rateJitter = 0.15f;
    float vibratoPhase = 0.0f;    // 0..1
    float vibratoChance = 0.5f;
    float timingBiasMs = 0.0f;
    float timingSpread = 9.0f;
    float releaseBiasMs = 0.0f;
    float consonantBiasMs = 0.0f;
    float consonantLevel = 1.0f;
    float vowelDelayMs = 0.0f;
    float attackSharpness = 0.5f; // 0..1; higher: shorter attacks, releases and formant glides
    float breathIntervalSec = 9.0f;
    float breathLevel = 0.5f;
    float breathLeadMs = 150.0f;
};

// One section of the table: its number, the sounding and placed singer counts the settings pass
// writes (the builders leave them alone) and its 24 identities.
struct SingerIdentitySection
{
    std::int32_t section = 0;
    std::int32_t soundingCount = 0;
    std::int32_t placedCount = 0;
    std::array<SingerIdentity, kSingersPerSection> singers{};
};

// The identities of all 96 slots and the seed they were drawn from.
struct SingerIdentityTable
{
    std::uint64_t seed = 0;
    std::array<SingerIdentitySection, kSectionCount> sections{};

    const SingerIdentity& slot(std::int32_t s) const noexcept
    {
        return sections[static_cast<std::size_t>(s / kSingersPerSection)].singers[static_cast<std::size_t>(s % kSingersPerSection)];
    }
};

// Per-note humanisation (milliseconds, cents, factors).
struct NoteShape
{
    float timingMs = 0.0f;
    float pitchCents = 0.0f;
    float scoopCents = 0.0f;
    float glideMs = 0.0f;
    float overshoot = 0.0f;
    float legatoGlideMs = 0.0f;
    float vibratoRateHz = 0.0f;
    float vibratoDepthCents = 0.0f;
    float vibratoDelayMs = 0.0f;
    float levelScale = 1.0f;
    float attackMs = 0.0f;
};

struct ConsonantShape
{
    float onsetMs = 0.0f;
    float gain = 1.0f;
    float durationScale = 1.0f;
};

struct BreathShape
{
    bool breathes = false;
    float onsetMs = 0.0f;
    float lengthMs = 0.0f;
    float level = 0.0f;
};

struct ReleaseShape
{
    float timingMs = 0.0f;
    float releaseMs = 0.0f;
};

// Everything below is pure arithmetic: no allocation, no lock, safe on the audio thread. Equal
// arguments give bit-identical results on every run.

// The identity of a section's index-th singer (section and index as given) when the bank lists
// singersPerSection singers for the section; slots beyond them are doubles of those singers.
SingerIdentity makeSingerIdentity(std::uint64_t seed, int section, int index, int singersPerSection) noexcept;

// Stores the seed, numbers the sections and fills all 4 x 24 identities; the counts stay.
void buildSingerIdentities(SingerIdentityTable& table, std::uint64_t seed, int singersPerSection) noexcept;
void rebuildSingerIdentities(SingerIdentityTable& table, std::uint64_t seed,
                             const std::array<std::int32_t, kSectionCount>& singersPerSection) noexcept;

// The draws: equal counters give equal results.
NoteShape noteHumanisation(const SingerIdentity& id, const SectionPerformance& perf, std::uint32_t counter,
                           float intensity, bool tied) noexcept;
ConsonantShape consonantTiming(const SingerIdentity& id, const SectionPerformance& perf, std::uint32_t counter,
                               std::uint8_t phoneme) noexcept;
BreathShape breathShape(const SingerIdentity& id, const SectionPerformance& perf, std::uint32_t counter) noexcept;
ReleaseShape releaseShape(const SingerIdentity& id, const SectionPerformance& perf, std::uint32_t counter) noexcept;
// Seconds until the singer's next own breath.
float staggerBreathTime(const SingerIdentity& id, std::uint32_t breathCount) noexcept;

// An approximately normal value (mean 0, standard deviation 1, within +-3.4641) hashed from x.
float hashGaussian(std::uint64_t x) noexcept;

} // namespace torvalune
