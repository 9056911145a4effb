#pragma once

#include "analysis/records/AnalysisFrame.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torvalune {

// One timed phoneme. Times are sample indices at the analysis's rate.
struct PhonemeEvent
{
    // Running number: from 0 per analyser reset; the phrase builder renumbers to the vector
    // position; -1 for inserted events.
    std::int32_t index = -1;
    std::uint8_t phoneme = 0;      // phoneme-table id 0..40
    std::uint8_t phonemeClass = 0; // table class of phoneme; kept equal to it
    std::uint8_t syllableRole = 0; // 0 none, 1 onset consonant, 2 nucleus, 3 coda consonant
    std::uint8_t fromLyrics = 0;   // 1 when placed from typed or text lyrics
    std::int64_t start = 0;
    // Samples; 0 as the analyser emits it, set by the phrase builder from the next start. -1
    // only transiently, as the removal mark of the capture clean-up.
    std::int32_t duration = 0;
    float strength = 0.0f;   // 0..1 articulation strength
    float confidence = 0.0f; // 0..1 confidence of the phoneme decision
    float f1 = 0.0f;         // Hz, normalised as in the frames
    float f2 = 0.0f;
    float f3 = 0.0f;
    std::int32_t syllable = -1; // index into syllables, -1 none
    std::int32_t phrase = -1;   // index into phrases, -1 none
};

// One sung note.
struct SungNote
{
    std::int64_t start = 0;
    std::int32_t length = 0; // samples; 0 while the note is still open
    std::int32_t pitch = 60; // MIDI note number
    float cents = 0.0f;      // mean deviation of the sung pitch from pitch
    float level = 0.0f;      // 0..1
    float vibratoRate = 0.0f;  // Hz, 0 when too few vibrato frames
    float vibratoDepth = 0.0f; // cents
    std::int32_t syllable = -1;
    // 1 when the note follows the previous one without a new attack; after the phrase builder,
    // 1 when it is the second or later note on its syllable.
    std::uint8_t joined = 0;
};

// One consonant of a syllable.
struct PhonemeRef
{
    std::int32_t eventIndex = -1; // index into events
    std::uint8_t phoneme = 0;
    std::int64_t start = 0;
    std::int32_t duration = 0;
    std::uint8_t voiced = 0; // the phoneme's voiced flag from the phoneme table
};

struct Syllable
{
    std::int32_t index = 0; // position in syllables
    std::int64_t start = 0; // first onset consonant's start, else the nucleus start
    std::int64_t end = 0;   // last coda consonant's end, else the nucleus end
    std::vector<PhonemeRef> onset;
    std::int32_t nucleusEvent = -1;
    std::uint8_t nucleusPhoneme = 4; // AH
    std::int64_t nucleusStart = 0;
    std::int32_t nucleusDuration = 0;
    std::int32_t vowelRow = 2;   // 2 when the nucleus phoneme has none
    std::int32_t glideRow = -1;  // second row of a diphthong nucleus, -1 none
    std::vector<PhonemeRef> coda;
    std::int32_t firstNote = -1;
    std::int32_t noteCount = 0;
    std::int32_t phrase = -1;
    std::string text; // the syllable's letters, empty when the lyrics give none
};

struct Phrase
{
    std::int32_t index = 0;
    std::int64_t start = 0; // start of its first syllable
    std::int64_t end = 0;   // end of its last syllable
    std::int32_t firstSyllable = 0;
    std::int32_t syllableCount = 0;
    std::uint8_t afterBreath = 0; // 1 when a BREATH event precedes the phrase
};

// The analysis of a lead vocal: frames, phoneme events and notes, with the syllables and phrases
// built from them. A plain value; events and notes are kept in ascending start order.
struct VocalAnalysis
{
    double sampleRate = 48000.0;
    std::int32_t hop = 192;  // samples per frame
    std::int64_t length = 0; // samples covered
    std::vector<AnalysisFrame> frames;
    std::vector<PhonemeEvent> events;
    std::vector<SungNote> notes;
    std::vector<Syllable> syllables;
    std::vector<Phrase> phrases;
    std::string lyrics;

    // Normalises the events (index, class, duration, roles), groups them into syllables and
    // phrases and attaches every note to a syllable. The only builder of syllables and phrases.
    void rebuildPhrases();

    // Writes the phoneme in force into every frame and, for events placed from lyrics, that
    // phoneme's vowel target (with a glide for diphthongs). Needs both frames and events.
    void stampVowels();

    // Replaces the frames by frames made from the events and notes alone, then stamps vowels.
    void synthesizeFrames();

    // Restores the frames from a persisted frame array (see readFrameArray); when the array is
    // rejected the frames are rebuilt from events and notes instead. Event indexes read back
    // are clamped to the events held. Returns true when the persisted frames were used.
    bool restoreFrames(std::span<const std::uint8_t> bytes, std::int32_t recordSize);

    // The words of all phrases as one text (built with the typed lyrics).
    std::string wordsText() const;
};

} // namespace torvalune
