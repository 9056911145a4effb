#pragma once

#include "settings/ChoirShape.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvalune {

struct UnitRequest;

inline constexpr int kFormantRecipeCount = 18; // one per vowel-formant row
inline constexpr int kNoiseTypeCount = 11;     // noise types 0..10; 0 is "none"
inline constexpr int kFormantsPerRecipe = 5;   // F1..F5

// Unit classes of a recorded unit.
inline constexpr std::uint8_t kUnitClassVoiced = 2;   // a sung vowel or voiced consonant
inline constexpr std::uint8_t kUnitClassNoise = 3;    // an unvoiced consonant or breath
inline constexpr std::uint8_t kUnitClassEnsemble = 4; // a group sound of the ensemble layer

// The vocal tract of one singer for one vowel-formant row.
struct FormantRecipe
{
    std::array<float, kFormantsPerRecipe> formantHz{};   // F1..F5
    std::array<float, kFormantsPerRecipe> bandwidthHz{};
    float gainDb = 0.0f;
};

// One consonant noise of one singer.
struct ConsonantRecipe
{
    float centreHz = 0.0f;   // noise band-pass centre; renderers cap it at 0.45 x their rate
    float bandQ = 0.0f;
    float highPassHz = 0.0f; // high-pass after the band-pass; capped at 0.4 x the rate
    float attackMs = 0.0f;
    float decayMs = 0.0f;    // renderers scale it by the consonant's duration factor and 0.35
    float burstMs = 0.0f;    // a stop's burst; 0 for fricatives
    float level = 0.0f;
    std::uint8_t sustained = 0;    // holds while the consonant is held (fricatives, h, breath)
    std::uint8_t throughTract = 0; // fed through the formant synthesis instead of straight out (h)
    float whiteMix = 0.0f;         // share of unfiltered noise
};

// The audio of one recorded unit. Several units, and copies of a bank, may share one; it is not
// changed once its bank is published.
struct SampleData
{
    std::vector<float> samples;       // mono, full scale 1.0
    double sampleRate = 48000.0;      // Hz
    std::vector<float> marks;         // pitch marks, ascending sample positions (fractional)
    std::vector<float> markEnvelope;  // empty, or one gain per mark
    std::int32_t sustainStart = 0;    // sustain region start .. end - 1, in samples
    std::int32_t sustainEnd = 0;
    float sourcePitch = 0.0f;         // Hz, 0 = not given
    float rms = 0.1f;                 // of the sustain region once measured
};

// A new SampleData with the defaults above, made in one allocation with its control block.
std::shared_ptr<SampleData> makeSampleData();

// One recorded unit.
struct BankUnit
{
    std::int32_t index = -1;      // position in its set
    std::uint8_t unitClass = 0;   // kUnitClassVoiced, kUnitClassNoise, kUnitClassEnsemble
    std::uint8_t phoneme = 4;     // phoneme id of the recording (4 = AH)
    std::int32_t vowelRow = -1;   // vowel-formant row of a voiced or ensemble unit
    std::uint8_t noiseType = 0;   // 0..10, of a noise unit
    float pitchHz = 0.0f;         // 0 = unpitched or not given
    std::int32_t dynamic = 1;     // 0 soft, 1 medium, 2 loud
    std::uint8_t articulation = 0; // 0..6, see articulationName
    std::int32_t variant = 0;     // take number within its kind
    std::shared_ptr<const SampleData> sample;
    std::string id;               // identifier from its bank

    // Lower is better. Audio thread: allocates nothing.
    float matchCost(const UnitRequest& request) const noexcept;
};

// A store of recorded units with three indexes into `units`.
struct BankUnitSet
{
    std::vector<BankUnit> units; // each unit's index equals its position
    std::array<std::vector<std::int32_t>, kFormantRecipeCount> byVowelRow; // voiced and class-0 units
    std::array<std::vector<std::int32_t>, kNoiseTypeCount> byNoiseType;    // noise units; list 0 empty
    std::vector<std::int32_t> ensembleUnits;

    // Appends a copy, numbered by position, and indexes it by class: 4 as ensemble, 0 and 2 by
    // vowel row 0..17, any other by noise type 1..10. A unit outside those ranges is kept but
    // never found by a lookup.
    void addUnit(const BankUnit& unit);

    // The ensemble unit nearest in pitch, vowel and level; null when there is none.
    // Deterministic. Audio thread: allocates nothing.
    const BankUnit* nearestEnsembleUnit(std::int32_t vowelRow, float pitchHz, float level) const noexcept;
};

// One singer: a synthetic voice description and, optionally, recorded units.
struct SingerSource
{
    std::string name;
    std::int32_t section = 0;   // 0..3
    bool sampled = false;       // has recorded voiced units; else the voice is synthesised
    float openQuotient = 0.0f;  // glottal open quotient
    float effort = 0.0f;        // -1..1, higher brightens the source
    float breathiness = 0.0f;   // aspiration noise level
    float jitter = 0.0f;        // random per-period pitch variation depth
    float shimmer = 0.0f;       // random per-period amplitude variation depth
    float formant4Hz = 0.0f;
    float formant5Hz = 0.0f;
    float bandwidthScale = 0.0f;
    std::array<FormantRecipe, kFormantRecipeCount> formants{};
    std::array<ConsonantRecipe, kNoiseTypeCount> consonants{}; // by noise type; 0 never asked for
    float levelDb = 0.0f;
    BankUnitSet units;
    std::string licence;
    std::string attribution;

    // Audio thread: allocate nothing. Null when the singer is not sampled or has no fitting unit.
    const BankUnit* voicedUnitFor(const UnitRequest& request) const noexcept;
    const BankUnit* noiseUnitFor(const UnitRequest& request) const noexcept;
};

// Everything the voice engine knows about the singers it can use. Built on one thread through a
// unique pointer, then shared as std::shared_ptr<const SingerSourceBank> and never changed, so
// readers (the audio thread included) need no lock.
struct SingerSourceBank
{
    std::string name;
    std::string description;
    bool development = false; // meant for development only; describe() marks it
    std::array<BankUnitSet, kSectionCount> ensembles; // per-section ensemble layer
    std::vector<SingerSource> singers;
    std::array<std::vector<std::int32_t>, kSectionCount> sectionSingers; // indices into singers

    // Appends the singer to `singers` and to the list of section clamp(section, 0, 3); its own
    // `section` stays as given. Returns its index.
    std::int32_t addSinger(SingerSource singer);

    // The singer for voice slot `index` of a section, cycling through the section's singers (or
    // through all singers when the section has none). Null only on a bank without singers.
    // Audio thread: allocates nothing.
    const SingerSource* singerFor(std::int32_t section, std::int32_t index) const noexcept;

    // Adds whole copies (sample data shared) of singerFor(section, 0 .. count - 1) of `from`.
    void copySingersFrom(const SingerSourceBank& from, std::int32_t section, std::int32_t count);

    // The one-line summary shown as the bank status, e.g.
    // "Name [DEVELOPMENT ONLY]: S=12 A=12 T=12 B=12 | sampled singers 0, recorded units 0".
    std::string describe() const;
};

// Name "Development Bank", no description, the development flag set, nothing else.
std::unique_ptr<SingerSourceBank> makeEmptyBank();

} // namespace torvalune
