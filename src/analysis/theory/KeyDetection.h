#pragma once

#include "analysis/theory/MusicTheory.h"
#include "analysis/records/VocalAnalysis.h"

#include <array>
#include <cstdint>
#include <span>

namespace torvalune {

// Key detection from sung notes and from a pitch-class weight vector (a chroma: any non-negative
// weight per pitch class). Keys found here are major or minor only (scale 0 or 1). The chroma
// functions allocate nothing, take no lock and do a fixed amount of work (audio thread).

// The empty estimate (nothing measured) is C major with confidence 0 and score -2.
struct KeyEstimate
{
    std::int32_t root = 0;
    std::uint8_t scale = 0; // 0 Major, 1 Minor
    float confidence = 0.0f; // 0..1
    float score = -2.0f;
};

// Probe-tone profiles, index = semitones above the tonic.
extern const std::array<float, 12> majorKeyProfile;
extern const std::array<float, 12> minorKeyProfile;

// Natural-log probabilities of sung notes and of phrase-final notes, index = semitones above the
// tonic; used by the note-based detector.
enum MelodyProfile : std::size_t
{
    kMajorNotes = 0,
    kMajorPhraseEnds = 1,
    kMinorNotes = 2,
    kMinorPhraseEnds = 3,
};
extern const std::array<std::array<float, 12>, 4> melodyProfiles;

// Pearson correlation of the weights rotated to root against the profile; 0 when either has no
// spread.
float keyProfileCorrelation(std::span<const float, 12> weights, std::span<const float, 12> profile,
                            std::int32_t root) noexcept;

// The best major or minor key. Full confidence needs a score of at least 0.5 and a lead of at
// least 0.2 over every other relative major/minor pair.
KeyEstimate detectKeyFromChroma(std::span<const float, 12> weights) noexcept;

// The score the key gets under the measure of detectKeyFromChroma; -2 when the weights sum to 0
// or less. Minor-like scales are measured as minor, all others as major.
float keyFit(std::span<const float, 12> weights, const Key& key) noexcept;

// Pitch classes that belong to the scales of some but not all keys scoring within margin of the
// best, and that were barely heard (bit p = pitch class p).
std::uint16_t keyCandidateMask(std::span<const float, 12> weights, float margin) noexcept;

// True when the leading note (a semitone below the root) was heard more than the flat seventh.
bool hasRaisedSeventh(std::span<const float, 12> weights, const Key& key) noexcept;

// The key of a sung melody (notes in start order, times in samples at sampleRate Hz): note
// lengths per pitch class and the pitch classes that end phrases (before a gap of a quarter
// second, and the last note) scored against the melody profiles, among the keys whose scale
// covers nearly as much of the melody as the best one, plus what marks a tonic: the first and
// last note on it, time on its triad and, for a minor key, a leading note heard more than the
// flat seventh. The confidence measures how much the best key stands out from every other one,
// its relative major or minor included. When asked for, uncertainNotes is set (0 at entry) to the
// barely sung pitch classes in the scales of some but not all keys within 4 of the best score.
KeyEstimate detectKeyFromNotes(std::span<const SungNote> notes, double sampleRate,
                               std::uint16_t* uncertainNotes = nullptr);

} // namespace torvalune
