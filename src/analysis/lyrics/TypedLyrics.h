#pragma once

#include "analysis/records/VocalAnalysis.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvalune {

// Typed lyrics and a VocalAnalysis. All of these allocate and run on the worker thread.
// (VocalAnalysis::wordsText, which spells the syllables as phoneme names, is defined with them.)

// Puts typed words on a sung analysis: the measured timing of every syllable and note stays, the
// detected phonemes of the first min(sung, typed) syllables are replaced by the typed ones, and
// consonant events are inserted where the typed syllable has more than were detected. Sets the
// analysis's lyrics to the text and stamps the vowels into its frames.
void applyTypedWords(VocalAnalysis& analysis, const std::string& text);

// A whole analysis from text alone: secondsPerSyllable per syllable on one MIDI pitch, consonant
// lengths from the phoneme table, with synthetic frames.
VocalAnalysis analysisFromText(const std::string& text, double sampleRate,
                               double secondsPerSyllable, int midiPitch);

// Appends an event placed from text lyrics (strength 0.8, confidence 1).
void appendPhonemeEvent(VocalAnalysis& analysis, std::uint8_t phoneme, std::int64_t start,
                        std::int32_t duration, std::uint8_t syllableRole);

// Inserts a consonant placed from typed words at the position (strength 0.7, confidence 1),
// taking its time from the event before (a silence gives 85 %, a vowel 35 %) or else from the
// event at the position (35 %), at most wantedDuration samples and only when at least 32 samples
// can be taken; otherwise it gets duration 0. Returns the position.
std::size_t insertPhonemeEvent(std::vector<PhonemeEvent>& events, std::size_t position,
                               std::uint8_t phoneme, std::int32_t wantedDuration);

} // namespace torvalune
