#pragma once

#include "analysis/records/Ctl1.h"
#include "analysis/records/VocalAnalysis.h"
#include "settings/PhonemeTable.h"
#include "support/FuzzSupport.h"

#include <string>

namespace torvalune::fuzz {

// The promises of an analysis: events and notes in ascending start order within the timeline,
// every index into syllables, phrases and events in range, phrases covering the syllables in
// order.
inline void checkAnalysis(const VocalAnalysis& a)
{
    const auto syllableCount = static_cast<std::int32_t>(a.syllables.size());
    const auto phraseCount = static_cast<std::int32_t>(a.phrases.size());
    for (std::size_t i = 0; i < a.events.size(); ++i)
    {
        const PhonemeEvent& e = a.events[i];
        FUZZ_CHECK(i == 0 || e.start >= a.events[i - 1].start);
        FUZZ_CHECK(e.start >= 0 && e.start <= a.length);
        FUZZ_CHECK(e.phoneme < kPhonemeCount);
        FUZZ_CHECK(e.syllable >= -1 && e.syllable < syllableCount);
        FUZZ_CHECK(e.phrase >= -1 && e.phrase < phraseCount);
    }
    for (std::size_t j = 0; j < a.notes.size(); ++j)
    {
        const SungNote& n = a.notes[j];
        FUZZ_CHECK(j == 0 || n.start >= a.notes[j - 1].start);
        FUZZ_CHECK(n.start >= 0 && n.start <= a.length);
        FUZZ_CHECK(n.syllable >= -1 && n.syllable < syllableCount);
        FUZZ_CHECK(a.syllables.empty() || n.syllable >= 0);
    }
    std::int32_t nextSyllable = 0;
    for (std::int32_t p = 0; p < phraseCount; ++p)
    {
        const Phrase& phrase = a.phrases[static_cast<std::size_t>(p)];
        FUZZ_CHECK(phrase.index == p && phrase.firstSyllable == nextSyllable && phrase.syllableCount > 0);
        nextSyllable += phrase.syllableCount;
    }
    FUZZ_CHECK(nextSyllable == syllableCount);
    for (std::int32_t s = 0; s < syllableCount; ++s)
    {
        const Syllable& syllable = a.syllables[static_cast<std::size_t>(s)];
        FUZZ_CHECK(syllable.index == s);
        FUZZ_CHECK(syllable.phrase >= 0 && syllable.phrase < phraseCount);
        FUZZ_CHECK(syllable.nucleusEvent >= 0 && syllable.nucleusEvent < static_cast<std::int32_t>(a.events.size()));
        FUZZ_CHECK(s == 0 || syllable.start >= a.syllables[static_cast<std::size_t>(s) - 1].start);
    }
}

// A text this system wrote is accepted by the reader, and writing what was read gives the same
// text again: write-read-write is a fixed point.
inline void checkCtl1FixedPoint(const VocalAnalysis& a)
{
    const std::string written = writeCtl1(a);
    VocalAnalysis back;
    std::string error;
    FUZZ_CHECK(readCtl1(back, written, error));
    FUZZ_CHECK(writeCtl1(back) == written);
    checkAnalysis(back);
}

} // namespace torvalune::fuzz
