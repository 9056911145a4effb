#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace torvalune {

// What kind of sound a phoneme is. Stored as u8 in tables and files.
enum class PhonemeClass : std::uint8_t
{
    Silence = 0,
    Breath = 1,
    Vowel = 2,
    Diphthong = 3,
    Approximant = 4,
    Nasal = 5,
    VoicedFricative = 6,
    Fricative = 7, // unvoiced, not sibilant
    Sibilant = 8,  // unvoiced
    VoicedStop = 9,
    Stop = 10, // unvoiced
    Affricate = 11,
};

// One row of the phoneme table. A phoneme id (u8, 0..40) is the row number; id 0 (SIL) also
// stands for "no phoneme".
//
// Noise types: 0 none, 1 s/z, 2 sh/zh, 3 f/v, 4 th/dh, 5 h, 6 t/d, 7 k/g, 8 p/b, 9 ch/jh,
// 10 breath. Voiced and unvoiced partners share a noise type.
struct PhonemeInfo
{
    const char* name;           // upper-case ARPAbet
    PhonemeClass phonemeClass;
    std::uint8_t voiced;        // 0/1
    std::uint8_t continuant;    // 0/1: 1 for every phoneme but stops and affricates
    std::int32_t vowelRow;      // VowelFormantTable row of the tract target, -1 none
    std::int32_t glideRow;      // diphthongs: the row they glide to, else -1
    std::uint8_t noiseType;     // 0..10, above
    float voicingLevel;         // 0..1, level of the voiced source
    float durationMs;           // nominal length
};

// One vocal-tract target: the first three formants, a level and a bandwidth scale.
struct VowelFormantRow
{
    float F1; // Hz
    float F2; // Hz
    float F3; // Hz
    float gain;           // dB, 0 for vowels
    float bandwidthScale; // multiplies a voice's formant bandwidths
};

inline constexpr int kPhonemeCount = 41;
inline constexpr int kVowelFormantRowCount = 18;
// Rows 0..10 of the formant table are the vowels AA AE AH AO EH ER IH IY OW UH UW; then L R W Y
// and the nasals M N NG.
inline constexpr int kVowelRowCount = 11;

// Constant data; nothing writes to them. Prefer the clamping lookups below.
extern const std::array<PhonemeInfo, kPhonemeCount> PhonemeTable;
extern const std::array<VowelFormantRow, kVowelFormantRowCount> VowelFormantTable;
// The phoneme id of each formant row (2..12, then 17..23).
extern const std::array<std::uint8_t, kVowelFormantRowCount> kFormantRowPhonemes;

// All lookups are pure and allocation-free, safe on the audio thread.

// The id of the row whose name equals the whole string, byte for byte (case-sensitive); 0 (SIL)
// when none does. Callers upper-case first where they accept other spellings.
std::uint8_t phonemeFromName(std::string_view name) noexcept;

// The row of an id; ids of 41 or more give the SIL row.
const PhonemeInfo& phonemeInfo(std::uint8_t id) noexcept;

// The formant row, clamped to 0..17 (so -1 gives AA's row).
const VowelFormantRow& vowelFormants(std::int32_t row) noexcept;

// The phoneme id that a formant row belongs to, row clamped to 0..17.
std::uint8_t phonemeForFormantRow(std::int32_t row) noexcept;

} // namespace torvalune
