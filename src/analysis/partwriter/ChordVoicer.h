#pragma once

#include "analysis/partwriter/ArrangedTake.h"
#include "analysis/theory/MusicTheory.h"
#include "settings/styles/ChoirStyle.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// A section's pitch limits, MIDI notes from the lowest to the highest.
struct SectionRange
{
    std::int32_t absLow;
    std::int32_t comfortLow;
    std::int32_t idealLow;
    std::int32_t idealHigh;
    std::int32_t comfortHigh;
    std::int32_t absHigh;

    constexpr std::int32_t centre() const noexcept { return (idealLow + idealHigh) / 2; }
};

// Soprano, alto, tenor, bass.
inline constexpr std::array<SectionRange, kSectionCount> sectionRanges = {{
    {57, 59, 62, 79, 82, 86},
    {52, 53, 55, 72, 75, 79},
    {45, 47, 48, 67, 69, 72},
    {36, 38, 41, 60, 62, 65},
}};

// The request for one moment of voicing.
struct VoicingContext
{
    Key key;
    Chord chord;
    Chord previousChord;
    std::uint8_t hasPrevious = 0;  // a previous chord and voicing exist
    std::uint8_t chordChanged = 1;
    std::int32_t leadPitch = 60;
    std::int32_t previousLeadPitch = -1; // -1 none
    std::uint8_t phraseStart = 0;  // carried for callers
    std::uint8_t phraseEnd = 0;    // cadence rules apply
    std::uint8_t afterGap = 0;     // transition costs are softened
    std::uint8_t uncertainChord = 0; // no colour tones are added
    std::int32_t chordChangeCount = 0; // seeds the colour and soprano-presence draws
    float conductor = 0.5f;        // divisi strength in auto mode
    std::int32_t takeIndex = 0;    // selects the take adjustment; above 0 adds candidate noise
    std::uint64_t seed = 1;
    std::int32_t segmentIndex = 0; // seeds the candidate noise
    std::int32_t melody = -2;      // -2 the style's melodySection, -1 nobody, 0..3
    std::uint8_t divisi = 1;       // 0 off, 1 auto, 2 on
    float density = 1.0f;
};

// The section carrying the tune: the request's choice when it is -1 or above, else the style's.
constexpr std::int32_t melodySectionOf(const VoicingContext& context, const ChoirStyle& style) noexcept
{
    return context.melody >= -1 ? context.melody : style.melodySection;
}

// The pitch classes a section may sing, with their chord roles (ChordRole).
struct ChordToneSet
{
    static constexpr std::int32_t kCapacity = 8;

    std::array<std::int32_t, kCapacity> pitchClass{};
    std::array<std::int32_t, kCapacity> role{};
    std::array<std::uint8_t, kCapacity> colour{}; // 1 for an added colour tone
    std::int32_t count = 0;

    // Appends only when the pitch class is absent and there is room.
    void add(std::int32_t pitchClass, std::int32_t role, std::uint8_t colour) noexcept;
    // Index of the pitch's class in the set, -1 when absent.
    std::int32_t find(std::int32_t pitch) const noexcept;
};

struct VoicingCandidate
{
    Voicing voicing;
    float cost = 0.0f; // the candidate's own cost
};

// Rates moves from one voicing to many (the same as ChordVoicer::transitionCost), working out
// once what depends only on the earlier voicing and the moment. Keeps references to the context
// and the style, which must outlive it.
class TransitionFrom
{
public:
    TransitionFrom(const Voicing& previous, const VoicingContext& context, const ChoirStyle& style) noexcept;

    float to(const Voicing& next) const noexcept;

private:
    const VoicingContext& context_;
    const ChoirStyle& style_;
    std::int32_t melody_ = -2;
    bool resolutionRules_ = false; // a chord change after a previous chord, outside unison
    bool leadingToneRule_ = false; // ... from a chord holding the leading tone to one holding the tonic
    std::array<std::int32_t, kSectionCount> notes_{};
    std::array<bool, kSectionCount> leadingTone_{};     // the note has the key's leading tone's class
    std::array<bool, kSectionCount> previousSeventh_{}; // the note is the previous chord's seventh
    // For section pairs (upper, lower) both sounding: the interval's pitch class, and whether it
    // is a unison/octave or a fifth.
    std::array<std::array<std::int32_t, kSectionCount>, kSectionCount> pairInterval_{};
    std::array<std::array<bool, kSectionCount>, kSectionCount> parallelPair_{};
};

// A copy of the style adjusted for take 0..3 (the index is taken modulo 4).
ChoirStyle takeStyle(const ChoirStyle& style, std::int32_t takeIndex) noexcept;

// Under a unison style: the pitch has the lead's class. Otherwise its class is in the tone set.
bool isVoicingTone(std::int32_t pitch, const VoicingContext& context, const ChoirStyle& style,
                   const ChordToneSet& tones) noexcept;

// Proposes and rates four-part voicings of one chord under one lead note. Everything is
// deterministic: random choices are hashes of the context's seed. The constructor allocates the
// candidate buffer; afterwards nothing allocates, so chooseVoicing may run on the audio thread.
// A voicer is scratch for one thread at a time.
class ChordVoicer
{
public:
    static constexpr std::int32_t kCapacity = 8192;
    static constexpr std::int32_t kPitchesPerSection = 39;

    ChordVoicer();

    static ChordToneSet chordTones(const VoicingContext& context, const ChoirStyle& style) noexcept;

    // Lists every admissible voicing with its own cost into the candidate buffer, in
    // enumeration order, and returns their number (at most kCapacity).
    std::int32_t enumerateVoicings(const VoicingContext& context, const ChoirStyle& style) noexcept;

    static float voicingCost(const Voicing& voicing, const VoicingContext& context,
                             const ChoirStyle& style, const ChordToneSet& tones) noexcept;
    static float transitionCost(const Voicing& previous, const Voicing& next,
                                const VoicingContext& context, const ChoirStyle& style) noexcept;

    // The best voicing for the moment, with the take-adjusted style of the style index; previous
    // may be null. Without candidates: the previous voicing, else the chord root in every section.
    // It skips candidates that provably cannot win and may leave the candidate buffer as it was,
    // so candidates() and count() describe the last enumerateVoicings only. Audio thread.
    Voicing chooseVoicing(const VoicingContext& context, std::uint8_t styleIndex,
                          const Voicing* previous) noexcept;

    const VoicingCandidate* candidates() const noexcept { return candidates_.data(); }
    std::int32_t count() const noexcept { return count_; }

private:
    std::vector<VoicingCandidate> candidates_;
    std::int32_t count_ = 0;
};

} // namespace torvalune
