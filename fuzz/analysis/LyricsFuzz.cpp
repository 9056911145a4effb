// Lyrics to syllables, ARPAbet lists and single words over any text.

#include "analysis/lyrics/Lyrics.h"
#include "settings/PhonemeTable.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// An empty list passes. The ids are unsigned, so the upper bound is the whole range check.
void checkPhonemes(const torvalune::PhonemeList& list)
{
    for (const std::uint8_t id : list)
        FUZZ_CHECK(id < torvalune::kPhonemeCount);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<PhoneticSyllable> syllables = lyricsToSyllables(text);
    for (const PhoneticSyllable& s : syllables)
    {
        FUZZ_CHECK(s.nucleus < kPhonemeCount);
        checkPhonemes(s.onset);
        checkPhonemes(s.coda);
        FUZZ_CHECK(!s.text.empty());
    }
    const PhonemeList arpabet = parseArpabet(text);
    checkPhonemes(arpabet);
    // Id 0 lies within the phoneme table, so checkPhonemes lets it through and its absence needs
    // this second pass.
    for (const std::uint8_t id : arpabet)
        FUZZ_CHECK(id != 0); // SIL is dropped
    // Only the first 64 bytes are used as the word, which bounds its length. The cut may fall
    // inside a multi-byte character.
    checkPhonemes(wordToPhonemes(text.substr(0, 64)));
    return 0;
}
