#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvalune {

// A phoneme list: ids of the phoneme table (settings/PhonemeTable.h), in order.
using PhonemeList = std::vector<std::uint8_t>;

// One syllable of typed lyrics.
struct PhoneticSyllable
{
    PhonemeList onset;          // before the nucleus, in order
    std::uint8_t nucleus = 4;   // the vowel (or syllabic consonant); 4 = AH
    PhonemeList coda;           // after the nucleus, in order
    // First syllable of a word: the word as typed (letters and apostrophes, case kept) or the
    // text inside the brackets; "-" for every later syllable of the same word.
    std::string text;
    bool phraseBreak = false;   // a phrase ends after this syllable
    bool wordStart = false;     // first syllable of its word or bracket group
};

// One row of the built-in pronunciation list: a lower-case word and its phoneme names separated
// by blanks.
struct BuiltInWord
{
    const char* word;
    const char* phonemes;
};

inline constexpr std::size_t kBuiltInWordCount = 191;

// Searched in order; the first matching row answers.
extern const std::array<BuiltInWord, kBuiltInWordCount> builtInWords;

// Typed lyrics to syllables. Words are runs of ASCII letters and apostrophes; "[...]" holds
// explicit phoneme names (one word however many syllables); newline ! , . / ; ? end a phrase;
// every other byte is skipped. Linear in the text length; allocates, so never on the audio thread.
std::vector<PhoneticSyllable> lyricsToSyllables(std::string_view text);

// Phoneme names separated by white space, any case; unknown names, names with stress digits
// and SIL are dropped.
PhonemeList parseArpabet(std::string_view text);

// The built-in list, then the list plus a plural ending, then the letter-to-sound rules. Only the
// word's ASCII letters count.
PhonemeList wordToPhonemes(std::string_view word);

// Letter-to-sound rules over a word of lower-case letters.
PhonemeList spellingToPhonemes(std::string_view word);

// True when the word continues with the whole pattern at the position.
bool matchesAt(std::string_view word, std::size_t position, std::string_view pattern) noexcept;

// Splits a word's phonemes into syllables around their vowels; the first gets the text, later
// ones "-".
std::vector<PhoneticSyllable> syllabify(const PhonemeList& phonemes, std::string_view text);

} // namespace torvalune
