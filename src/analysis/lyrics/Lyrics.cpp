/*
 * Turns typed lyrics into syllables of phoneme ids. The text is scanned once from left to right:
 * bracketed groups are parsed as phoneme names, while other words go through the built-in list,
 * then a plural form of it, then letter-by-letter spelling rules. Both routes produce one flat
 * phoneme list per word, which is then cut around its vowels into onset, nucleus and coda. The
 * functions share no mutable state; the constant tables and the phoneme table are all they have in
 * common. A word that yields no phonemes yields no syllable.
 */
#include "analysis/lyrics/Lyrics.h"

#include "settings/PhonemeTable.h"

namespace torvalune {

namespace {

// Phoneme ids of the phoneme table that the rules below name.
enum Ph : std::uint8_t
{
    // These values must equal the ids in the phoneme table, because they are mixed with ids from
    // phonemeFromName() and passed to phonemeInfo(). Renumbering the table means renumbering here.
    AA = 2, AE = 3, AH = 4, AO = 5, EH = 6, ER = 7, IH = 8, IY = 9, OW = 10, UW = 12,
    AY = 13, AW = 14, EY = 15, OY = 16, L = 17, R = 18, W = 19, Y = 20, M = 21, N = 22,
    NG = 23, V = 24, Z = 25, ZH = 26, F = 28, S = 29, SH = 30, TH = 31, HH = 32, B = 33,
    D = 34, G = 35, P = 36, T = 37, K = 38, CH = 39, JH = 40,
};

bool isAsciiLetter(char c) noexcept
{
    // Explicit ranges keep the result independent of the locale and well defined for negative char
    // values, which std::isalpha does not accept.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char toLowerAscii(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char toUpperAscii(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isWhiteSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The vowel letters of the single-vowel rules and of the r-colouring condition (no y).
bool isPlainVowel(char c) noexcept
{
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

bool isPhraseMark(char c) noexcept
{
    return c == '\n' || c == '!' || c == ',' || c == '.' || c == '/' || c == ';' || c == '?';
}

PhonemeClass classOf(std::uint8_t id) noexcept
{
    return phonemeInfo(id).phonemeClass;
}

// A linear scan with an exact comparison, so the caller must lower-case the word first. The
// returned pointer refers to the static table and needs no release; null means no row matched.
const BuiltInWord* findBuiltInWord(std::string_view word) noexcept
{
    for (const BuiltInWord& row : builtInWords)
        if (word == row.word)
            return &row;
    return nullptr;
}

// One rule of the multi-letter table: letters and what they emit.
struct LetterRule
{
    const char* letters;
    // How many entries of phonemes are used; the remaining ones are zero-filled and are not
    // emitted.
    std::uint8_t count;
    std::uint8_t phonemes[3];
};

// Rules 1 to 17 of the letter table, tried in order; the first that matches wins.
constexpr LetterRule kClusterRules[] = {
    {"tion", 3, {SH, AH, N}}, {"sion", 3, {ZH, AH, N}}, {"eigh", 1, {EY}}, {"ough", 1, {AO}},
    {"augh", 1, {AO}},        {"igh", 1, {AY}},         {"tch", 1, {CH}},  {"sch", 2, {S, K}},
    {"ch", 1, {CH}},          {"sh", 1, {SH}},          {"th", 1, {TH}},   {"ph", 1, {F}},
    {"wh", 1, {W}},           {"ck", 1, {K}},           {"ng", 1, {NG}},   {"qu", 2, {K, W}},
    {"dg", 1, {JH}},
};

// Vowel pairs (rules 21 to 31) that read the same wherever they occur.
constexpr LetterRule kVowelPairRules[] = {
    {"ee", 1, {IY}}, {"ea", 1, {IY}}, {"oo", 1, {UW}}, {"ou", 1, {AW}},
};

// Tried only after the "ow" test, whose result depends on the position in the word; these pairs
// read the same wherever they occur.
constexpr LetterRule kLaterVowelPairRules[] = {
    {"oa", 1, {OW}}, {"oi", 1, {OY}}, {"oy", 1, {OY}}, {"ai", 1, {EY}}, {"ay", 1, {EY}},
    {"au", 1, {AO}}, {"aw", 1, {AO}}, {"ei", 1, {EY}}, {"ey", 1, {EY}},
};

// ER is a single phoneme, whereas "ar" and "or" emit a vowel followed by a separate R, which can
// then end up in the coda or in the next onset.
constexpr LetterRule kRColouredRules[] = {
    {"er", 1, {ER}}, {"ir", 1, {ER}}, {"ur", 1, {ER}}, {"ar", 2, {AA, R}}, {"or", 2, {AO, R}},
};

void emit(PhonemeList& out, const LetterRule& rule)
{
    out.insert(out.end(), rule.phonemes, rule.phonemes + rule.count);
}

// On a match, appends the phonemes and moves i past the letters. On failure both i and out are
// untouched, so the caller can go straight on to the next group of rules.
bool tryRules(const LetterRule* first, const LetterRule* last, std::string_view w, std::size_t& i,
              PhonemeList& out)
{
    for (const LetterRule* rule = first; rule != last; ++rule)
    {
        const std::string_view letters(rule->letters);
        if (matchesAt(w, i, letters))
        {
            emit(out, *rule);
            i += letters.size();
            return true;
        }
    }
    return false;
}

template <std::size_t N>
bool tryRules(const LetterRule (&rules)[N], std::string_view w, std::size_t& i, PhonemeList& out)
{
    return tryRules(rules, rules + N, w, i, out);
}

} // namespace

bool matchesAt(std::string_view word, std::size_t position, std::string_view pattern) noexcept
{
    // The position is tested first because the unsigned subtraction would wrap if it lay beyond
    // the end, and compare() would throw inside a noexcept function.
    return position <= word.size() && word.size() - position >= pattern.size()
           && word.compare(position, pattern.size(), pattern) == 0;
}

PhonemeList parseArpabet(std::string_view text)
{
    PhonemeList out;
    std::size_t p = 0;
    std::string token;
    while (p < text.size())
    {
        while (p < text.size() && isWhiteSpace(text[p]))
            ++p;
        token.clear();
        while (p < text.size() && !isWhiteSpace(text[p]))
            token.push_back(toUpperAscii(text[p++]));
        // Empty only when trailing white space ran to the end of the text; the outer loop then
        // stops.
        if (token.empty())
            continue;
        const std::uint8_t id = phonemeFromName(token);
        if (id != 0)
            out.push_back(id);
    }
    return out;
}

// Expects lower-case letters. Each pass tries the longer patterns before single letters and either
// consumes at least one letter or returns. "make" gives M, then EY because of the closing e, then
// K, and the final e is silent.
PhonemeList spellingToPhonemes(std::string_view w)
{
    const std::size_t n = w.size();
    // Counts y as well, unlike isPlainVowel(). The count decides whether a final e is silent and
    // how a final y reads.
    int vowelLetters = 0;
    for (char c : w)
        if (isPlainVowel(c) || c == 'y')
            ++vowelLetters;

    PhonemeList out;
    std::size_t i = 0;
    while (i < n)
    {
        const char c = w[i];
        // At the last letter this is '\0', which is neither a vowel nor equal to a letter, so the
        // tests below need no separate end check.
        const char next = i + 1 < n ? w[i + 1] : '\0';
        const bool last = i + 1 == n;

        // Must run before the vowel pairs: "eigh" and "ough" would otherwise be split up by "ei"
        // and "ou".
        if (tryRules(kClusterRules, w, i, out))
            continue;
        if (matchesAt(w, i, "gh"))
        {
            i += 2; // silent
            continue;
        }
        if (i == 0 && matchesAt(w, i, "kn"))
        {
            out.push_back(N);
            i += 2;
            continue;
        }
        if (i == 0 && matchesAt(w, i, "wr"))
        {
            out.push_back(R);
            i += 2;
            continue;
        }
        if (tryRules(kVowelPairRules, w, i, out))
            continue;
        if (matchesAt(w, i, "ow"))
        {
            // "show" ends in the pair and gives OW; "down" has a letter after it and gives AW.
            out.push_back(i + 2 == n ? OW : AW);
            i += 2;
            continue;
        }
        if (tryRules(kLaterVowelPairRules, w, i, out))
            continue;
        if (matchesAt(w, i, "ie"))
        {
            // AY only when the pair closes a word of at most three letters: "pie" gives AY,
            // "field" gives IY.
            out.push_back(i + 2 == n && n <= 3 ? AY : IY);
            i += 2;
            continue;
        }
        if (matchesAt(w, i, "ue") || matchesAt(w, i, "ui") || matchesAt(w, i, "eu")
            || matchesAt(w, i, "ew"))
        {
            out.push_back(UW);
            i += 2;
            continue;
        }
        // r-coloured vowels only before a consonant or at the end; before a vowel the vowel letter
        // is read on its own.
        if (i + 2 == n || (i + 2 < n && !isPlainVowel(w[i + 2])))
            if (tryRules(kRColouredRules, w, i, out))
                continue;

        if (isPlainVowel(c))
        {
            // Exactly one non-vowel letter between this vowel and a final e, as in "hope": i = 1,
            // n = 4. A y in the middle counts as a consonant here.
            const bool magicE = i + 3 == n && !isPlainVowel(next) && w[n - 1] == 'e';
            switch (c)
            {
                case 'e':
                    // "me" has a single vowel letter, so its e is sounded as IY. Returning is
                    // enough because this is the last letter.
                    if (last && vowelLetters > 1 && !out.empty())
                        return out; // silent final e
                    out.push_back(magicE || last ? IY : EH);
                    break;
                case 'a': out.push_back(magicE ? EY : (last ? AH : AE)); break;
                case 'i': out.push_back(magicE ? AY : IH); break;
                case 'o': out.push_back(magicE || last ? OW : AA); break;
                default: out.push_back(magicE ? UW : AH); break; // u
            }
            ++i;
            continue;
        }

        // Skipping the first letter lets the tests on next and last see what follows the pair: in
        // "accent" the second c stands before e and gives S.
        if (c >= 'a' && c <= 'z' && c == next)
        {
            ++i; // a doubled consonant is read once, at its second letter
            continue;
        }

        switch (c)
        {
            case 'b': out.push_back(B); break;
            case 'c': out.push_back(next == 'e' || next == 'i' || next == 'y' ? S : K); break;
            case 'd': out.push_back(D); break;
            case 'f': out.push_back(F); break;
            // JH only for a closing "ge", as in "page"; "get" keeps G.
            case 'g': out.push_back(next == 'e' && i + 2 == n ? JH : G); break;
            case 'h': out.push_back(HH); break;
            case 'j': out.push_back(JH); break;
            case 'k': out.push_back(K); break;
            case 'l': out.push_back(L); break;
            case 'm': out.push_back(M); break;
            case 'n': out.push_back(N); break;
            case 'p': out.push_back(P); break;
            case 'q': out.push_back(K); break;
            case 'r': out.push_back(R); break;
            case 's':
            {
                // A final s takes its voicing from the last phoneme emitted, not from the
                // preceding letter. The empty check guards back() for a word that starts with s.
                const bool voicedBefore = !out.empty() && out.back() != S
                                          && phonemeInfo(out.back()).voiced != 0;
                out.push_back(last && voicedBefore ? Z : S);
                break;
            }
            case 't': out.push_back(T); break;
            case 'v': out.push_back(V); break;
            case 'w': out.push_back(W); break;
            case 'x':
                out.push_back(K);
                out.push_back(S);
                break;
            case 'y':
                if (i == 0)
                    out.push_back(Y);
                else if (last)
                    out.push_back(vowelLetters < 2 ? AY : IY);
                else
                    out.push_back(IH);
                break;
            case 'z': out.push_back(Z); break;
            default: break; // any other byte emits nothing
        }
        ++i;
    }
    return out;
}

PhonemeList wordToPhonemes(std::string_view word)
{
    // Apostrophes are dropped before the lookup, so "don't" is searched as "dont" and list rows
    // must be spelled that way to be found.
    std::string w;
    w.reserve(word.size());
    for (char c : word)
        if (isAsciiLetter(c))
            w.push_back(toLowerAscii(c));
    if (w.empty())
        return {};

    if (const BuiltInWord* row = findBuiltInWord(w))
        return parseArpabet(row->phonemes);

    // The length limit keeps two-letter words from being reduced to a single letter and looked up
    // as plurals.
    if (w.size() > 2 && w.back() == 's')
    {
        if (const BuiltInWord* row = findBuiltInWord(std::string_view(w).substr(0, w.size() - 1)))
        {
            PhonemeList list = parseArpabet(row->phonemes);
            const bool voiced = !list.empty() && phonemeInfo(list.back()).voiced != 0;
            list.push_back(voiced ? Z : S);
            return list;
        }
    }
    return spellingToPhonemes(w);
}

// Every phoneme lands in exactly one syllable, in its original order. An empty list gives no
// syllables.
std::vector<PhoneticSyllable> syllabify(const PhonemeList& phonemes, std::string_view text)
{
    std::vector<PhoneticSyllable> out;
    const PhonemeList& ph = phonemes;
    if (ph.empty())
        return out;

    std::vector<std::size_t> nuclei;
    for (std::size_t i = 0; i < ph.size(); ++i)
    {
        const PhonemeClass cls = classOf(ph[i]);
        if (cls == PhonemeClass::Vowel || cls == PhonemeClass::Diphthong)
            nuclei.push_back(i);
    }

    if (nuclei.empty())
    {
        // A syllabic nasal or approximant carries it (mm, hmm); otherwise a neutral vowel.
        PhoneticSyllable s;
        s.text = std::string(text);
        s.wordStart = true;
        std::size_t k = 0;
        // The first nasal or approximant becomes the nucleus; what precedes it is the onset and
        // what follows is the coda.
        while (k < ph.size() && classOf(ph[k]) != PhonemeClass::Nasal
               && classOf(ph[k]) != PhonemeClass::Approximant)
            ++k;
        if (k < ph.size())
        {
            s.onset.assign(ph.begin(), ph.begin() + static_cast<std::ptrdiff_t>(k));
            s.nucleus = ph[k];
            s.coda.assign(ph.begin() + static_cast<std::ptrdiff_t>(k) + 1, ph.end());
        }
        else
        {
            s.onset = ph;
            s.nucleus = AH;
        }
        out.push_back(std::move(s));
        return out;
    }

    // splits[j] is the index of the first phoneme of syllable j. The first stays 0, so all leading
    // consonants belong to the first onset, however many there are.
    std::vector<std::size_t> splits(nuclei.size(), 0);
    for (std::size_t j = 1; j < nuclei.size(); ++j)
    {
        // The consonants between two nuclei occupy [a, b). A single one opens the later syllable;
        // with none, the split falls on the vowel itself and the onset is empty.
        const std::size_t a = nuclei[j - 1] + 1;
        const std::size_t b = nuclei[j];
        if (b - a == 1)
            splits[j] = a;
        else if (b == a)
            splits[j] = b;
        else
        {
            // At most two consonants open a syllable after the first.
            const std::uint8_t c = ph[b - 2];
            const std::uint8_t l = ph[b - 1];
            const PhonemeClass cc = classOf(c);
            const bool liquidOrGlide = l == L || l == R || l == W || l == Y;
            const bool obstruent = cc == PhonemeClass::Stop || cc == PhonemeClass::VoicedStop
                                   || cc == PhonemeClass::Fricative || c == S || c == SH;
            const bool sCluster = c == S && (l == P || l == T || l == K || l == M || l == N);
            // At least two consonants lie between the nuclei here, so b - 2 cannot reach back into
            // the previous nucleus. M IH S T ER has b = 4 and S before T, so it splits at 2 into M
            // IH and S T ER. W IH N T ER forms no such cluster and splits at 3 into W IH N and T
            // ER.
            splits[j] = (liquidOrGlide && obstruent) || sCluster ? b - 2 : b - 1;
        }
    }

    for (std::size_t j = 0; j < nuclei.size(); ++j)
    {
        PhoneticSyllable s;
        // The coda runs up to the next syllable's split, or to the end of the word for the last
        // syllable.
        const std::size_t end = j + 1 < nuclei.size() ? splits[j + 1] : ph.size();
        s.onset.assign(ph.begin() + static_cast<std::ptrdiff_t>(splits[j]),
                       ph.begin() + static_cast<std::ptrdiff_t>(nuclei[j]));
        s.nucleus = ph[nuclei[j]];
        s.coda.assign(ph.begin() + static_cast<std::ptrdiff_t>(nuclei[j]) + 1,
                      ph.begin() + static_cast<std::ptrdiff_t>(end));
        s.text = j == 0 ? std::string(text) : std::string("-");
        s.wordStart = j == 0;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<PhoneticSyllable> lyricsToSyllables(std::string_view text)
{
    std::vector<PhoneticSyllable> result;
    const auto append = [&result](std::vector<PhoneticSyllable>&& part) {
        for (PhoneticSyllable& s : part)
            result.push_back(std::move(s));
    };

    std::size_t p = 0;
    while (p < text.size())
    {
        const char c = text[p];
        if (c == '[')
        {
            const std::size_t close = text.find(']', p + 1);
            // Without a closing bracket, the group takes the rest of the text. Phrase marks inside
            // a group belong to its text and end no phrase.
            const std::size_t innerEnd = close == std::string_view::npos ? text.size() : close;
            const std::string_view inner = text.substr(p + 1, innerEnd - (p + 1));
            append(syllabify(parseArpabet(inner), inner));
            p = close == std::string_view::npos ? text.size() : close + 1;
        }
        else if (isPhraseMark(c))
        {
            // The mark applies to the last syllable produced so far. One before the first syllable
            // is ignored, and repeated marks have no further effect.
            if (!result.empty())
                result.back().phraseBreak = true;
            ++p;
        }
        else if (isAsciiLetter(c) || c == '\'')
        {
            std::size_t q = p;
            while (q < text.size() && (isAsciiLetter(text[q]) || text[q] == '\''))
                ++q;
            const std::string_view word = text.substr(p, q - p);
            append(syllabify(wordToPhonemes(word), word));
            p = q;
        }
        else
        {
            // Skipped bytes still separate words, so a hyphenated word is looked up as two.
            ++p; // blanks, digits, hyphens, bytes above 127
        }
    }
    return result;
}

} // namespace torvalune
