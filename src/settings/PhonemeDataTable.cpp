/*
 * Holds the constant phoneme data: one table describes each phoneme, a second gives formant
 * values, and a third maps formant rows back to phonemes. The tables refer to each other by
 * position, so a row's index is its number. A lookup goes from a phoneme through its vowel column
 * to a formant row, and for a diphthong through the glide column to a second one. Moving a row in
 * one table means renumbering the others.
 */
#include "settings/PhonemeTable.h"

namespace torvalune {

using C = PhonemeClass;

// The vowel and glide columns index VowelFormantTable, with -1 for none. AY has 0 and 6, so it
// starts on the AA row and ends on IH. Voiced consonants without a row of their own borrow one: V,
// DH and B use 2, the AH row. Voiced and voiceless partners share a noise number, as Z and S do
// with 1. Too few rows would still compile, leaving zeroed entries at the end.
const std::array<PhonemeInfo, kPhonemeCount> PhonemeTable = {{
    // name       class                voiced cont vowel glide noise voicing duration
    {"SIL",    C::Silence,          0, 1, -1, -1, 0,  0.0f,  80.0f},
    {"BREATH", C::Breath,           0, 1, -1, -1, 10, 0.0f,  320.0f},
    {"AA",     C::Vowel,            1, 1, 0,  -1, 0,  1.0f,  220.0f},
    {"AE",     C::Vowel,            1, 1, 1,  -1, 0,  1.0f,  220.0f},
    {"AH",     C::Vowel,            1, 1, 2,  -1, 0,  1.0f,  180.0f},
    {"AO",     C::Vowel,            1, 1, 3,  -1, 0,  1.0f,  220.0f},
    {"EH",     C::Vowel,            1, 1, 4,  -1, 0,  1.0f,  200.0f},
    {"ER",     C::Vowel,            1, 1, 5,  -1, 0,  1.0f,  200.0f},
    {"IH",     C::Vowel,            1, 1, 6,  -1, 0,  1.0f,  170.0f},
    {"IY",     C::Vowel,            1, 1, 7,  -1, 0,  1.0f,  220.0f},
    {"OW",     C::Vowel,            1, 1, 8,  -1, 0,  1.0f,  220.0f},
    {"UH",     C::Vowel,            1, 1, 9,  -1, 0,  1.0f,  170.0f},
    {"UW",     C::Vowel,            1, 1, 10, -1, 0,  1.0f,  220.0f},
    {"AY",     C::Diphthong,        1, 1, 0,  6,  0,  1.0f,  260.0f},
    {"AW",     C::Diphthong,        1, 1, 0,  9,  0,  1.0f,  260.0f},
    {"EY",     C::Diphthong,        1, 1, 4,  7,  0,  1.0f,  250.0f},
    {"OY",     C::Diphthong,        1, 1, 3,  7,  0,  1.0f,  260.0f},
    {"L",      C::Approximant,      1, 1, 11, -1, 0,  0.75f, 65.0f},
    {"R",      C::Approximant,      1, 1, 12, -1, 0,  0.75f, 65.0f},
    {"W",      C::Approximant,      1, 1, 13, -1, 0,  0.7f,  60.0f},
    {"Y",      C::Approximant,      1, 1, 14, -1, 0,  0.7f,  55.0f},
    {"M",      C::Nasal,            1, 1, 15, -1, 0,  0.5f,  75.0f},
    {"N",      C::Nasal,            1, 1, 16, -1, 0,  0.5f,  70.0f},
    {"NG",     C::Nasal,            1, 1, 17, -1, 0,  0.5f,  80.0f},
    {"V",      C::VoicedFricative,  1, 1, 2,  -1, 3,  0.4f,  65.0f},
    {"Z",      C::VoicedFricative,  1, 1, 6,  -1, 1,  0.35f, 80.0f},
    {"ZH",     C::VoicedFricative,  1, 1, 6,  -1, 2,  0.35f, 85.0f},
    {"DH",     C::VoicedFricative,  1, 1, 2,  -1, 4,  0.4f,  50.0f},
    {"F",      C::Fricative,        0, 1, -1, -1, 3,  0.0f,  85.0f},
    {"S",      C::Sibilant,         0, 1, -1, -1, 1,  0.0f,  100.0f},
    {"SH",     C::Sibilant,         0, 1, -1, -1, 2,  0.0f,  105.0f},
    {"TH",     C::Fricative,        0, 1, -1, -1, 4,  0.0f,  75.0f},
    {"HH",     C::Fricative,        0, 1, -1, -1, 5,  0.0f,  65.0f},
    {"B",      C::VoicedStop,       1, 0, 2,  -1, 8,  0.2f,  55.0f},
    {"D",      C::VoicedStop,       1, 0, 6,  -1, 6,  0.2f,  50.0f},
    {"G",      C::VoicedStop,       1, 0, 9,  -1, 7,  0.2f,  60.0f},
    {"P",      C::Stop,             0, 0, -1, -1, 8,  0.0f,  70.0f},
    {"T",      C::Stop,             0, 0, -1, -1, 6,  0.0f,  65.0f},
    {"K",      C::Stop,             0, 0, -1, -1, 7,  0.0f,  75.0f},
    {"CH",     C::Affricate,        0, 0, -1, -1, 9,  0.0f,  100.0f},
    {"JH",     C::Affricate,        1, 0, 6,  -1, 9,  0.2f,  85.0f},
}};

// Diphthongs have no row here, being described by two of the vowel rows. The approximants and
// nasals follow the vowels from row 11, with lowered gain and a wider bandwidth scale.
const std::array<VowelFormantRow, kVowelFormantRowCount> VowelFormantTable = {{
    // F1      F2       F3       gain   bandwidth scale
    {730.0f, 1090.0f, 2440.0f, 0.0f,  1.0f}, // AA
    {660.0f, 1720.0f, 2410.0f, 0.0f,  1.0f}, // AE
    {640.0f, 1190.0f, 2390.0f, 0.0f,  1.0f}, // AH
    {570.0f, 840.0f,  2410.0f, 0.0f,  1.0f}, // AO
    {530.0f, 1840.0f, 2480.0f, 0.0f,  1.0f}, // EH
    {490.0f, 1350.0f, 1690.0f, 0.0f,  1.0f}, // ER
    {390.0f, 1990.0f, 2550.0f, 0.0f,  1.0f}, // IH
    {270.0f, 2290.0f, 3010.0f, 0.0f,  1.0f}, // IY
    {450.0f, 880.0f,  2400.0f, 0.0f,  1.0f}, // OW
    {440.0f, 1020.0f, 2240.0f, 0.0f,  1.0f}, // UH
    {300.0f, 870.0f,  2240.0f, 0.0f,  1.0f}, // UW
    {360.0f, 1150.0f, 2750.0f, -3.0f, 1.2f}, // L
    {420.0f, 1300.0f, 1650.0f, -3.0f, 1.2f}, // R
    {290.0f, 650.0f,  2200.0f, -4.0f, 1.2f}, // W
    {270.0f, 2150.0f, 3000.0f, -4.0f, 1.2f}, // Y
    {250.0f, 1050.0f, 2150.0f, -8.0f, 2.2f}, // M
    {250.0f, 1500.0f, 2500.0f, -8.0f, 2.2f}, // N
    {250.0f, 1900.0f, 2700.0f, -8.0f, 2.2f}, // NG
}};

// Entry r is the phoneme that row r is named after, so PhonemeTable[entry].vowel equals r: entry
// 11 is 17, L, whose vowel column is 11. The jump from 12 to 17 passes over the four diphthongs.
const std::array<std::uint8_t, kVowelFormantRowCount> kFormantRowPhonemes = {
    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 19, 20, 21, 22, 23,
};

} // namespace torvalune
