#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvalune {

// Keys, scales and chords shared by the analysis, the part writer and the voice engine.
//
// Pitches are MIDI note numbers (60 = middle C); a pitch class is a pitch reduced into 0..11
// (C = 0). Every function that takes a pitch or a pitch class reduces it first, so any integer is
// accepted. Everything here is pure. The functions marked "audio thread" allocate nothing, take no
// lock and run in bounded time; the ones returning strings or vectors allocate.

// Reduces any integer into 0..11.
constexpr std::int32_t pitchClass(std::int32_t x) noexcept
{
    return ((x % 12) + 12) % 12;
}

inline constexpr std::int32_t kScaleCount = 10;
inline constexpr std::int32_t kChordTypeCount = 18;

struct Key
{
    std::int32_t root = 0;  // pitch class of the tonic
    std::uint8_t scale = 0; // row of scaleTable, 0..9
};

// The default chord is C major without a bass note.
struct Chord
{
    std::int32_t root = 0;   // pitch class of the chord root
    std::uint8_t type = 0;   // row of chordTypeTable, 0..17
    std::int32_t bass = -1;  // pitch class of a bass note other than the root, -1 for none
    float confidence = 1.0f; // 0..1
};

// A chord over the samples [start, end).
struct ChordEvent
{
    std::int64_t start = 0;
    std::int64_t end = 0;
    Chord chord;
};

// Root, type and bass equal; the confidence is not compared.
constexpr bool sameChord(const Chord& a, const Chord& b) noexcept
{
    return a.root == b.root && a.type == b.type && a.bass == b.bass;
}

struct ScaleInfo
{
    const char* name;
    std::int32_t toneCount;
    std::array<std::int32_t, 12> intervals; // semitones above the tonic, ascending; toneCount used
};

// What a chord tone is to its chord. The sixth of "6" and "m6" counts as a seventh; the second and
// fourth of the suspended chords count as thirds.
enum ChordRole : std::int32_t
{
    kRoleRoot = 0,
    kRoleThird = 1,
    kRoleFifth = 2,
    kRoleSeventh = 3,
    kRoleNinth = 4,
};

struct ChordType
{
    const char* suffix;
    std::int32_t toneCount;                // 2..5
    std::array<std::int32_t, 5> intervals; // semitones above the root, in tone order
    std::array<std::int32_t, 5> roles;     // ChordRole per tone
};

// Major, Minor, Harmonic Minor, Dorian, Mixolydian, Lydian, Phrygian, Major Pentatonic,
// Minor Pentatonic, Chromatic.
extern const std::array<ScaleInfo, kScaleCount> scaleTable;
// Indexed by Chord::type: "", m, dim, aug, sus2, sus4, maj7, m7, 7, m7b5, dim7, add9, 6, m6, maj9,
// m9, 9, 5.
extern const std::array<ChordType, kChordTypeCount> chordTypeTable;
// Index = pitch class: C C# D Eb E F F# G Ab A Bb B.
extern const std::array<const char*, 12> noteNames;
// Pitch class of the letters A..G, indexed by letter - 'A'.
extern const std::array<std::int32_t, 7> letterPitchClass;

// Minor, Harmonic Minor, Dorian, Phrygian and Minor Pentatonic. The relative major of a
// minor-like key has its root 3 semitones up.
bool isMinorLikeScale(std::int32_t scale) noexcept;

// Names. noteName and scaleName return constant texts; scaleName clamps the index to 0..9.
const char* noteName(std::int32_t pitchClass) noexcept;
const char* scaleName(std::int32_t index) noexcept;
std::string keyName(const Key& key); // "A Minor", "F# Dorian"

// Reads a letter A..G (either case) and any following "#" or "b" from text at position and
// advances position past them. Fails, leaving position unchanged, when there is no letter.
bool parseNoteName(std::string_view text, std::size_t& position, std::int32_t& pitchClass);

// Scale operations (audio thread).
// Index of the pitch's interval in the key's scale, -1 when the pitch class is not in it.
std::int32_t scaleDegree(const Key& key, std::int32_t pitch) noexcept;
bool isInScale(const Key& key, std::int32_t pitch) noexcept;
// The nearest scale pitch within six semitones (the lower at equal distance); the pitch itself
// when none is.
std::int32_t snapToScale(const Key& key, std::int32_t pitch) noexcept;
// The pitch that many scale steps away from the snapped pitch; negative steps go down.
std::int32_t moveByScaleSteps(const Key& key, std::int32_t pitch, std::int32_t steps) noexcept;
// The chord built in thirds on a scale degree (degree 7 equals degree 0). Pentatonic and chromatic
// keys use the minor or major scale instead.
Chord diatonicChord(const Key& key, std::int32_t degree, bool withSevenths) noexcept;

// Chord operations (audio thread).
// The chord that best explains a pitch-class set (bit p = pitch class p; bits above 11 ignored).
// bassHint is a pitch class or -1; it favours chords on it and becomes the bass when it is another
// tone of the result. The confidence (0..1) is stored in the chord and, when asked for, reported;
// an empty set gives the default chord with confidence 0 reported.
Chord detectChord(std::uint32_t mask, std::int32_t bassHint, float* confidence = nullptr) noexcept;
// Writes the chord's name into buffer, cut to size - 1 characters and always terminated when size
// is above 0.
void chordName(const Chord& chord, char* buffer, std::size_t size) noexcept;
std::int32_t chordToneCount(const Chord& chord) noexcept;
// Tone n (clamped to the chord's tones) as a pitch class, and its ChordRole.
std::int32_t chordTone(const Chord& chord, std::int32_t n) noexcept;
std::int32_t chordToneRole(const Chord& chord, std::int32_t n) noexcept;
// The ChordRole of the pitch in the chord, -1 when it is not a chord tone.
std::int32_t chordRoleOf(const Chord& chord, std::int32_t pitch) noexcept;

// "Am7", "C/E", "Bbmaj7".
std::string chordName(const Chord& chord);

// Reads one chord symbol ("F#m7", "Bb/D", "C°", "Gsus"); white space inside is ignored. On
// success chord is set with confidence 1; on failure chord is left unchanged.
bool parseChordSymbol(std::string_view text, Chord& chord);
// Reads chord symbols separated by white space, "|", "," or "-"; unreadable ones are skipped.
std::vector<Chord> parseChordList(std::string_view text);

} // namespace torvalune
