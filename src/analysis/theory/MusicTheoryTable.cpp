/*
 * Fixed lookup tables for scales, chord shapes, note spellings and letter names, all measured in
 * semitones. Meaning rests on position: a row's index is its identity, as when degreeTriad stores
 * type 0 to get the plain {0, 4, 7} triad, so reordering rows changes the result without a compile
 * error.
 */
#include "analysis/theory/MusicTheory.h"

namespace torvalune {

// The number before each list is its length, 7 for Major and 5 for the pentatonics, and must match
// the offsets, which rise from the tonic at 0.
const std::array<ScaleInfo, kScaleCount> scaleTable = {{
    {"Major", 7, {0, 2, 4, 5, 7, 9, 11}},
    {"Minor", 7, {0, 2, 3, 5, 7, 8, 10}},
    {"Harmonic Minor", 7, {0, 2, 3, 5, 7, 8, 11}},
    {"Dorian", 7, {0, 2, 3, 5, 7, 9, 10}},
    {"Mixolydian", 7, {0, 2, 4, 5, 7, 9, 10}},
    {"Lydian", 7, {0, 2, 4, 6, 7, 9, 11}},
    {"Phrygian", 7, {0, 1, 3, 5, 7, 8, 10}},
    {"Major Pentatonic", 5, {0, 2, 4, 7, 9}},
    {"Minor Pentatonic", 5, {0, 3, 5, 7, 10}},
    {"Chromatic", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
}};

// Tone order matters: chordTone and chordToneRole index it (the ninth of add9 comes after the
// fifth although it is the lowest interval).
const std::array<ChordType, kChordTypeCount> chordTypeTable = {{
    {"", 3, {0, 4, 7}, {0, 1, 2}},
    {"m", 3, {0, 3, 7}, {0, 1, 2}},
    {"dim", 3, {0, 3, 6}, {0, 1, 2}},
    {"aug", 3, {0, 4, 8}, {0, 1, 2}},
    {"sus2", 3, {0, 2, 7}, {0, 1, 2}},
    {"sus4", 3, {0, 5, 7}, {0, 1, 2}},
    {"maj7", 4, {0, 4, 7, 11}, {0, 1, 2, 3}},
    {"m7", 4, {0, 3, 7, 10}, {0, 1, 2, 3}},
    {"7", 4, {0, 4, 7, 10}, {0, 1, 2, 3}},
    {"m7b5", 4, {0, 3, 6, 10}, {0, 1, 2, 3}},
    {"dim7", 4, {0, 3, 6, 9}, {0, 1, 2, 3}},
    {"add9", 4, {0, 4, 7, 2}, {0, 1, 2, 4}},
    {"6", 4, {0, 4, 7, 9}, {0, 1, 2, 3}},
    {"m6", 4, {0, 3, 7, 9}, {0, 1, 2, 3}},
    {"maj9", 5, {0, 4, 7, 11, 2}, {0, 1, 2, 3, 4}},
    {"m9", 5, {0, 3, 7, 10, 2}, {0, 1, 2, 3, 4}},
    {"9", 5, {0, 4, 7, 10, 2}, {0, 1, 2, 3, 4}},
    {"5", 2, {0, 7}, {0, 2}},
}};

// Indexed by pitch class with C at 0. Each black key has a single spelling: 1 gives C#, but 3
// gives Eb.
const std::array<const char*, 12> noteNames = {
    "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B",
};

// Indexed by letter counted from A, not C: A is index 0 and gives 9, C is index 2 and gives 0.
const std::array<std::int32_t, 7> letterPitchClass = {9, 11, 0, 2, 4, 5, 7};

} // namespace torvalune
