#pragma once

#include "analysis/theory/MusicTheory.h"
#include "settings/ChoirShape.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// The records of an arranged take. Pitches are MIDI note numbers, -1 = no note; times are sample
// positions at the analysed lead's rate. Sections are indexed 0 soprano, 1 alto, 2 tenor, 3 bass.

// One four-part chord. Compared, stored and hashed as its packed 32-bit form
// (soprano | alto << 8 | tenor << 16 | bass << 24, each the note's two's-complement byte, so a
// rest packs as 0xFF).
struct Voicing
{
    std::int8_t soprano = -1;
    std::int8_t alto = -1;
    std::int8_t tenor = -1;
    std::int8_t bass = -1;

    constexpr std::int32_t note(std::int32_t section) const noexcept
    {
        switch (section)
        {
        case 0: return soprano;
        case 1: return alto;
        case 2: return tenor;
        case 3: return bass;
        default: return -1;
        }
    }

    // Notes outside -1..127 are not MIDI pitches; callers pass -1 for a rest.
    constexpr void setNote(std::int32_t section, std::int32_t pitch) noexcept
    {
        const auto value = static_cast<std::int8_t>(pitch);
        switch (section)
        {
        case 0: soprano = value; break;
        case 1: alto = value; break;
        case 2: tenor = value; break;
        case 3: bass = value; break;
        default: break;
        }
    }

    constexpr std::uint32_t packed() const noexcept
    {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(soprano))
            | static_cast<std::uint32_t>(static_cast<std::uint8_t>(alto)) << 8
            | static_cast<std::uint32_t>(static_cast<std::uint8_t>(tenor)) << 16
            | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bass)) << 24;
    }

    static constexpr Voicing fromPacked(std::uint32_t bits) noexcept
    {
        Voicing v;
        v.soprano = static_cast<std::int8_t>(static_cast<std::uint8_t>(bits & 0xFFu));
        v.alto = static_cast<std::int8_t>(static_cast<std::uint8_t>((bits >> 8) & 0xFFu));
        v.tenor = static_cast<std::int8_t>(static_cast<std::uint8_t>((bits >> 16) & 0xFFu));
        v.bass = static_cast<std::int8_t>(static_cast<std::uint8_t>((bits >> 24) & 0xFFu));
        return v;
    }

    friend constexpr bool operator==(const Voicing& a, const Voicing& b) noexcept
    {
        return a.packed() == b.packed();
    }
};

// A voicing's notes by section, soprano first (-1 a rest).
using VoicingNotes = std::array<std::int32_t, kSectionCount>;

constexpr VoicingNotes notesOf(const Voicing& v) noexcept
{
    return {v.soprano, v.alto, v.tenor, v.bass};
}

inline constexpr std::uint32_t kRestingVoicing = 0xFFFFFFFFu; // every section rests

// The divisi notes of one segment: up to three distinct notes per section. When a section sings
// in the segment's voicing its first note is the voicing note.
struct PartNotes
{
    static constexpr std::int32_t kMaxNotes = 3;

    std::array<std::array<std::int8_t, kMaxNotes>, kSectionCount> notes = {{
        {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}};
    std::array<std::uint8_t, kSectionCount> count{};

    // Appends the note when it is not negative, the section holds fewer than three notes and the
    // note is not already among them; otherwise does nothing. Audio thread.
    void add(std::int32_t section, std::int32_t note) noexcept;
};

// A stretch during which the lead holds one note (or one piece of a note) over one chord.
struct TakeSegment
{
    std::int64_t start = 0; // first sample
    std::int64_t end = 0;   // sample after the last one
    Chord chord;
    std::int32_t leadPitch = 0;
    std::int32_t syllable = -1; // the lead note's syllable in the analysis, -1 none
    std::uint8_t noteOnset = 0;    // begins a newly sung lead note
    std::uint8_t passing = 0;      // passing-note tail split off a longer segment
    std::uint8_t phraseStart = 0;
    std::uint8_t phraseEnd = 0;
    std::uint8_t chordChanged = 0; // the chord differs from the previous segment's
    std::uint8_t afterGap = 0;     // follows a silence
    Voicing voicing;
    PartNotes partNotes; // what is actually sung: the voicing plus added doublings
};

// The rating of a take: twelve terms of about 0..1, their weighted total, and problem counters.
struct TakeScore
{
    float chordFit = 0.0f;
    float smoothness = 0.0f;
    float rangeComfort = 0.0f;
    float noCrossing = 0.0f;
    float clarity = 0.0f;
    float spacing = 0.0f;
    float doubling = 0.0f;
    float independence = 0.0f;
    float variety = 0.0f;
    float styleCharacter = 0.0f;
    float commonTones = 0.0f;
    float leadClash = 0.0f;
    float total = 0.0f;
    std::int32_t outOfRangeNotes = 0;
    std::int32_t crossings = 0;
    std::int32_t parallels = 0;
    std::int32_t leaps = 0;
    float averageMotion = 0.0f;    // semitones per moving voice and transition
    float blockMotionRatio = 0.0f; // share of moving transitions in block motion
};

// One complete arrangement of soprano, alto, tenor and bass parts.
struct ArrangedTake
{
    std::uint8_t style = 4; // arrangement style index 0..13
    Key key;
    std::int32_t takeNumber = 0; // position in the take list, 0..3
    std::uint64_t seed = 1;      // seed of the attempt that was kept
    std::vector<TakeSegment> segments; // time order, passing-note tails included
    // Packed voicing of every segment before passing-note splitting.
    std::vector<std::uint32_t> voicings;
    TakeScore score;
};

// A value in [0, 1) drawn from a hash: one SplitMix64 step, top 24 bits. Every random decision
// of the part writer uses it; an event happens when its chance is greater than the drawn value.
float hashUnit(std::uint64_t h) noexcept;

// How the part writer widens a signed index into a hash input (sign-extended).
constexpr std::uint64_t hashInput(std::int64_t value) noexcept
{
    return static_cast<std::uint64_t>(value);
}

} // namespace torvalune
