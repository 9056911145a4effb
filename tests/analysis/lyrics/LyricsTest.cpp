/*
 * Turns phonemes and syllables into short strings and compares them with hand-written ones,
 * following lyric text through its stages: word to phonemes, phoneme text to ids, phonemes to
 * syllables, and whole text to marked syllables. names() spells a phoneme list, and describe()
 * builds on it, so one literal checks onset, nucleus, coda, text and marks together. The tests
 * share no state and can run in any order, but a change to the format in describe() means
 * rewriting the expected syllables of both syllable tests.
 */
#include "analysis/lyrics/Lyrics.h"

#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace torvalune {
namespace {

// Puts a space between names but none at the ends, so an empty list gives an empty string and a
// syllable without onset or coda shows as an empty field between the bars.
std::string names(const PhonemeList& list)
{
    std::string out;
    for (std::uint8_t id : list)
    {
        if (!out.empty())
            out += ' ';
        out += phonemeInfo(id).name;
    }
    return out;
}

// A syllable as "onset|nucleus|coda|text" plus marks: "!" phrase break, "^" word start.
std::string describe(const PhoneticSyllable& s)
{
    // "Hello" gives "HH|EH||Hello^" for its first syllable: the coda is empty, so two bars meet.
    // The marks follow the text directly, with "^" before "!" when a syllable has both.
    std::string out = names(s.onset) + "|" + phonemeInfo(s.nucleus).name + "|" + names(s.coda) + "|"
                      + s.text;
    if (s.wordStart)
        out += "^";
    if (s.phraseBreak)
        out += "!";
    return out;
}

std::vector<std::string> describeAll(const std::vector<PhoneticSyllable>& syllables)
{
    std::vector<std::string> out;
    for (const PhoneticSyllable& s : syllables)
        out.push_back(describe(s));
    return out;
}

TEST(Lyrics, BuiltInWordListIsWellFormed)
{
    ASSERT_EQ(builtInWords.size(), 191u);
    for (const BuiltInWord& row : builtInWords)
    {
        const std::string word = row.word;
        for (char c : word)
            EXPECT_TRUE(c >= 'a' && c <= 'z') << word;
        // Every name in a row is a table name, so nothing is dropped when it is parsed.
        std::size_t tokens = 0;
        // A token starts at a character that is not a space and has a space or the start of the
        // string before it, so doubled spaces do not raise the count.
        for (std::size_t p = 0; row.phonemes[p] != '\0'; ++p)
            if (row.phonemes[p] != ' ' && (p == 0 || row.phonemes[p - 1] == ' '))
                ++tokens;
        // parseArpabet skips names it does not know without reporting them, so a misspelt name in
        // a row shows up here as a list shorter than its token count.
        EXPECT_EQ(parseArpabet(row.phonemes).size(), tokens) << word;
    }
    EXPECT_STREQ(builtInWords.front().word, "a");
    EXPECT_STREQ(builtInWords.back().word, "him");
}

TEST(Lyrics, WordsToPhonemes)
{
    struct Case
    {
        const char* word;
        const char* phonemes;
    };
    // The expected strings pin what the rules give, not dictionary pronunciation: "kiss" ends in Z
    // and "cow" has the vowel of "low". A rule change that improves one word can move others, so
    // the table is best read as a whole.
    const Case cases[] = {
        // Built-in rows, any case, apostrophes dropped for the lookup.
        {"hallelujah", "HH AA L EH L UW Y AH"},
        {"Pacem", "P AA CH EH M"},
        {"EXCELSIS", "EH K SH EH L S IY S"},
        {"in", "IH N"},
        {"hands", "HH AE N D Z"},
        {"don't", "D AA N T"},
        {"Mmm", "M"},
        // Plural retry: voiced ending gives Z, unvoiced S.
        {"voices", "V OY S S"},
        {"choirs", "K W AY ER Z"},
        {"songs", "S AO NG Z"},
        {"lights", "L AY T S"},
        // Too short for the retry, or a stem that is not a row: letter-to-sound rules.
        {"us", "AH S"},
        {"gas", "G AE Z"},
        // Letter-to-sound rules.
        {"nation", "N AE SH AH N"},
        {"vision", "V IH ZH AH N"},
        {"school", "S K UW L"},
        {"cake", "K EY K"},
        {"kite", "K AY T"},
        {"cute", "K UW T"},
        {"city", "S IH T IY"},
        {"judge", "JH AH JH"},
        {"knife", "N AY F"},
        {"dogs", "D AA G Z"},
        {"cats", "K AE T S"},
        {"kiss", "K IH Z"},
        {"cow", "K OW"},
        {"rhythm", "R HH IH TH M"},
        {"hello", "HH EH L OW"},
        {"theme", "TH IY M"},
        {"very", "V ER IY"},
        {"hero", "HH EH R OW"},
        {"weigh", "W EY"},
        {"thought", "TH AO T"},
        {"taught", "T AO T"},
        {"catch", "K AE CH"},
        {"phone", "F OW N"},
        {"wrap", "R AE P"},
        {"queen", "K W IY N"},
        {"bridge", "B R IH JH"},
        {"town", "T AW N"},
        {"pie", "P AY"},
        {"field", "F IY L D"},
        {"new", "N UW"},
        {"star", "S T AA R"},
        {"bird", "B ER D"},
        {"boat", "B OW T"},
        {"boy", "B OY"},
        {"rain", "R EY N"},
        {"pry", "P R AY"},
        {"yes", "Y EH Z"},
        {"box", "B AA K S"},
        {"page", "P EY JH"},
        {"nigh", "N AY"},
        {"cafe", "K EY F"},
        {"", ""},
        {"'''", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(wordToPhonemes(c.word)), c.phonemes) << c.word;
}

TEST(Lyrics, ParseArpabetDropsUnknownNamesAndSilence)
{
    EXPECT_EQ(names(parseArpabet("hh eh\tL\nOW")), "HH EH L OW");
    // A stress digit makes a name unknown, so AH0 is dropped whole and not read as AH. SIL is a
    // table name but is dropped too, while BREATH stays.
    EXPECT_EQ(names(parseArpabet("AH0 IY SIL BREATH xx")), "IY BREATH");
    EXPECT_EQ(names(parseArpabet("   ")), "");
    EXPECT_TRUE(matchesAt("tion", 0, "tion"));
    EXPECT_FALSE(matchesAt("tio", 0, "tion"));
    // A position beyond the end must give false without reading the text, while an empty pattern
    // still matches exactly at the end.
    EXPECT_FALSE(matchesAt("ab", 3, "a"));
    EXPECT_TRUE(matchesAt("ab", 2, ""));
}

TEST(Lyrics, SyllabifySplitsAroundVowels)
{
    struct Case
    {
        const char* phonemes;
        std::vector<std::string> syllables;
    };
    // A single consonant between vowels opens the next syllable. Longer groups are shared out: N S
    // T R closes with N S and opens with T R. Without a vowel, a final M becomes the nucleus, and
    // P S T gets an added AH. The word text goes to the first syllable, later ones carry "-".
    const Case cases[] = {
        {"S IH NG IH NG", {"S|IH||w^", "NG|IH|NG|-"}},
        {"IH N S T R AH M EH N T", {"|IH|N S|w^", "T R|AH||-", "M|EH|N T|-"}},
        {"B Y UW T IH F AH L", {"B Y|UW||w^", "T|IH||-", "F|AH|L|-"}},
        {"HH EH L OW", {"HH|EH||w^", "L|OW||-"}},
        {"AA IY", {"|AA||w^", "|IY||-"}},              // no consonant between
        {"AE N D IY", {"|AE|N|w^", "D|IY||-"}},        // two: the first closes
        {"IH S P IY", {"|IH||w^", "S P|IY||-"}},       // s + stop opens together
        {"M", {"|M||w^"}},
        {"HH M", {"HH|M||w^"}},
        {"P S T", {"P S T|AH||w^"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeAll(syllabify(parseArpabet(c.phonemes), "w")), c.syllables) << c.phonemes;
}

TEST(Lyrics, TextToSyllables)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> syllables;
    };
    // Punctuation and line ends put a phrase break on the syllable before them, and do nothing
    // when there is none yet. Digits vanish without a break, a hyphen starts a new word, and an
    // unclosed bracket runs to the end of the text.
    const Case cases[] = {
        {"Hello, world!", {"HH|EH||Hello^", "L|OW||-!", "W|ER|L D|world^!"}},
        {"[HH EH L OW]", {"HH|EH||HH EH L OW^", "L|OW||-"}},
        {"[ah0 iy]", {"|IY||ah0 iy^"}},
        {"[] la", {"L|AA||la^"}},
        {"la [N AA", {"L|AA||la^", "N|AA||N AA^"}},
        {"don't", {"D|AA|N T|don't^"}},
        {"?!, la..; da", {"L|AA||la^!", "D|AA||da^"}},
        {"'' ''", {}},
        {"caf\xc3\xa9", {"K|AE|F|caf^"}},
        {"all-e-lu-ia", {"|AO|L|all^", "|IY||e^", "L|AH||lu^", "|IH||ia^", "|AH||-"}},
        {"la 42 da\nna", {"L|AA||la^", "D|AA||da^!", "N|AA||na^"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeAll(lyricsToSyllables(c.text)), c.syllables) << c.text;
}

} // namespace
} // namespace torvalune
