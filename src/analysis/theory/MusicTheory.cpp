/*
 * Answers questions about keys and chords by pitch-class arithmetic on the rows of scaleTable and
 * chordTypeTable. The scale functions build on scaleDegree: membership tests it, snapping searches
 * with membership, and stepping starts from the snapped pitch. Chords are produced by
 * diatonicChord, detectChord and the parsers as a root plus a table row number, which the naming,
 * tone and role functions then use to read the same row back. No state is kept.
 */
#include "analysis/theory/MusicTheory.h"

#include <algorithm>
#include <bit>

namespace torvalune {
namespace {

// Keys and chords from this subsystem always hold valid rows; other callers' values are clamped so
// a bad index can never read outside a table.
const ScaleInfo& scaleRow(std::int32_t scale) noexcept
{
    return scaleTable[static_cast<std::size_t>(std::clamp(scale, 0, kScaleCount - 1))];
}

const ChordType& chordTypeRow(std::int32_t type) noexcept
{
    return chordTypeTable[static_cast<std::size_t>(std::clamp(type, 0, kChordTypeCount - 1))];
}

// Rounds towards minus infinity where plain division rounds towards zero: -1 / 12 is 0 with a
// remainder and differing signs, so the result is -1. Pitches below the root need this to land in
// the octave beneath. b must not be 0.
constexpr std::int32_t floorDiv(std::int32_t a, std::int32_t b) noexcept
{
    const std::int32_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// For a positive b the result lies in 0..b - 1: floorMod(-1, 7) is -1 + 7 = 6.
constexpr std::int32_t floorMod(std::int32_t a, std::int32_t b) noexcept
{
    return a - floorDiv(a, b) * b;
}

// Index of (pc) in the row's intervals, -1 when absent.
std::int32_t intervalIndex(const ScaleInfo& row, std::int32_t pc) noexcept
{
    for (std::int32_t i = 0; i < row.toneCount; ++i)
        if (row.intervals[static_cast<std::size_t>(i)] == pc)
            return i;
    return -1;
}

// Sets one bit per chord tone, wrapped into 0..11. Intervals 0, 3, 7 on root 9 give bits 9, 0 and
// 4, 0x211.
std::uint32_t chordTemplate(std::int32_t root, const ChordType& type) noexcept
{
    std::uint32_t bits = 0;
    for (std::int32_t i = 0; i < type.toneCount; ++i)
        bits |= 1u << pitchClass(root + type.intervals[static_cast<std::size_t>(i)]);
    return bits;
}

// Tells detectChord whether the type has a perfect fifth that a player might leave out. The role
// is checked as well as the interval.
bool hasRoleFifthAtSeven(const ChordType& type) noexcept
{
    for (std::int32_t i = 0; i < type.toneCount; ++i)
        if (type.intervals[static_cast<std::size_t>(i)] == 7)
            return type.roles[static_cast<std::size_t>(i)] == kRoleFifth;
    return false;
}

// Plain comparisons do not depend on the locale and accept negative char values, which UTF-8 bytes
// can have and std::isspace does not allow.
bool isSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char upperAscii(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char lowerAscii(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Appends text to buffer at pos, keeping room for the terminator.
void append(char* buffer, std::size_t size, std::size_t& pos, const char* text) noexcept
{
    for (; *text != '\0' && pos + 1 < size; ++text)
        buffer[pos++] = *text;
}

bool hasBassOtherThanRoot(const Chord& chord) noexcept
{
    return chord.bass >= 0 && chord.bass != chord.root;
}

} // namespace

bool isMinorLikeScale(std::int32_t scale) noexcept
{
    // These are row numbers of scaleTable, so reordering that table means changing this list too.
    return scale == 1 || scale == 2 || scale == 3 || scale == 6 || scale == 8;
}

const char* noteName(std::int32_t pc) noexcept
{
    return noteNames[static_cast<std::size_t>(pitchClass(pc))];
}

const char* scaleName(std::int32_t index) noexcept
{
    return scaleRow(index).name;
}

std::string keyName(const Key& key)
{
    std::string name = noteName(key.root);
    name += ' ';
    name += scaleName(key.scale);
    return name;
}

bool parseNoteName(std::string_view text, std::size_t& position, std::int32_t& pc)
{
    if (position >= text.size())
        return false;
    const char letter = upperAscii(text[position]);
    if (letter < 'A' || letter > 'G')
        return false;
    std::int32_t value = letterPitchClass[static_cast<std::size_t>(letter - 'A')];
    std::size_t p = position + 1;
    // Accidentals add up and may leave 0..11 until the final reduction: "Cb" goes from 0 to -1 and
    // ends as 11. Only the first character is read as a letter, so "bb" is B flat.
    for (; p < text.size() && (text[p] == '#' || text[p] == 'b'); ++p)
        value += text[p] == '#' ? 1 : -1;
    position = p;
    pc = pitchClass(value);
    return true;
}

std::int32_t scaleDegree(const Key& key, std::int32_t pitch) noexcept
{
    return intervalIndex(scaleRow(key.scale), pitchClass(pitch - key.root));
}

bool isInScale(const Key& key, std::int32_t pitch) noexcept
{
    return scaleDegree(key, pitch) >= 0;
}

std::int32_t snapToScale(const Key& key, std::int32_t pitch) noexcept
{
    if (isInScale(key, pitch))
        return pitch;
    // Six semitones each way reach every pitch class. Trying the lower side first settles ties: in
    // C major, 61 becomes 60.
    for (std::int32_t d = 1; d <= 6; ++d)
    {
        if (isInScale(key, pitch - d))
            return pitch - d;
        if (isInScale(key, pitch + d))
            return pitch + d;
    }
    return pitch;
}

std::int32_t moveByScaleSteps(const Key& key, std::int32_t pitch, std::int32_t steps) noexcept
{
    const ScaleInfo& row = scaleRow(key.scale);
    const std::int32_t root = pitchClass(key.root);
    const std::int32_t s = snapToScale(key, pitch);
    // The pitch is turned into one running count of scale steps, octave times toneCount plus
    // degree, so that adding steps carries across octaves. In C major, 71 up one step: octave 5,
    // degree 6, position 1 + 6 + 35 = 42, which converts back to 12 * 6 + 0 = 72.
    const std::int32_t octave = floorDiv(s - root, 12);
    const std::int32_t h = intervalIndex(row, pitchClass(s - root));
    const std::int32_t position = steps + (h > 0 ? h : 0) + octave * row.toneCount;
    return root + 12 * floorDiv(position, row.toneCount)
        + row.intervals[static_cast<std::size_t>(floorMod(position, row.toneCount))];
}

Chord diatonicChord(const Key& key, std::int32_t degree, bool withSevenths) noexcept
{
    const ScaleInfo* row = &scaleRow(key.scale);
    // Taking every second degree yields thirds only in a seven-tone scale. Row 8 falls back to
    // minor and other rows without seven tones to major.
    if (row->toneCount != 7)
        row = &scaleTable[key.scale == 8 ? 1 : 0];

    std::int32_t tones[4];
    // floorMod lets the degree be negative or above 6: -1 is the seventh degree.
    for (std::int32_t k = 0; k < 4; ++k)
        tones[k] = pitchClass(key.root + row->intervals[static_cast<std::size_t>(floorMod(degree + 2 * k, 7))]);

    Chord chord;
    chord.root = tones[0];
    const std::int32_t third = pitchClass(tones[1] - tones[0]);
    const std::int32_t fifth = pitchClass(tones[2] - tones[0]);
    const std::int32_t seventh = pitchClass(tones[3] - tones[0]);
    std::uint8_t type = 0;
    // The numbers assigned here are rows of chordTypeTable. Degree 4 of C major with sevenths
    // gives G B D F: third 4, fifth 7, seventh 10, hence row 8, "7". An augmented chord stays a
    // triad even when sevenths are asked for.
    if (third == 4 && fifth == 7)
        type = withSevenths ? (seventh == 11 ? 6 : 8) : 0;
    else if (third == 4 && fifth == 8)
        type = 3;
    else if (third == 3 && fifth == 7)
        type = withSevenths ? 7 : 1;
    else if (third == 3 && fifth == 6)
        type = withSevenths ? (seventh == 9 ? 10 : 9) : 2;
    else if (third == 3)
        type = 1;
    chord.type = type;
    return chord;
}

Chord detectChord(std::uint32_t mask, std::int32_t bassHint, float* confidence) noexcept
{
    mask &= 0xFFFu;
    const std::int32_t hint = bassHint < 0 ? -1 : pitchClass(bassHint);
    const std::int32_t n = std::popcount(mask);
    Chord result;
    if (n == 0)
    {
        if (confidence != nullptr)
            *confidence = 0.0f;
        return result;
    }

    float best = -1000.0f;
    for (std::int32_t r = 0; r < 12; ++r)
    {
        const bool rootHeard = (mask >> r) & 1u;
        // With three or more tones heard, the root must be among them. Sparser sets may imply an
        // unheard root, at a cost of 1 below.
        if (!rootHeard && n >= 3)
            continue;
        for (std::int32_t t = 0; t < kChordTypeCount; ++t)
        {
            const ChordType& type = chordTypeTable[static_cast<std::size_t>(t)];
            const std::uint32_t tmpl = chordTemplate(r, type);
            const std::int32_t matched = std::popcount(tmpl & mask);
            const std::int32_t missing = std::popcount(tmpl & ~mask);
            const std::int32_t extra = std::popcount(mask & ~tmpl);
            // The small row term makes earlier types win otherwise equal fits. C E G A scores 4 -
            // 0.14 = 3.86 as Am7 (row 7) and 4 - 0.24 = 3.76 as C6 (row 12). A bass hint of C adds
            // 0.35 to C6, which then wins with 4.11.
            float h = static_cast<float>(matched) - 0.6f * static_cast<float>(missing)
                - 0.9f * static_cast<float>(extra) - 0.02f * static_cast<float>(t);
            if (!rootHeard)
                h -= 1.0f;
            if (r == hint)
                h += 0.35f;
            const bool fifthHeard = (mask >> pitchClass(r + 7)) & 1u;
            // If the only missing tone is the perfect fifth, half of the 0.6 penalty is given
            // back, since chords are often played without it.
            if (missing == 1 && !fifthHeard && hasRoleFifthAtSeven(type))
                h += 0.3f;
            if (h > best)
            {
                best = h;
                result.root = r;
                result.type = static_cast<std::uint8_t>(t);
            }
        }
    }

    // A hint outside the chosen chord is dropped, so a detected bass is always a chord tone.
    if (hint >= 0 && hint != result.root && chordRoleOf(result, hint) >= 0)
        result.bass = hint;

    // Dividing by the larger count keeps both unexplained and missing tones from looking certain.
    // C and E alone score 2 - 0.6 + 0.3 = 1.7 as C major, and 1.7 / 3 is about 0.57.
    const float tones = static_cast<float>(std::max(n, chordTypeRow(result.type).toneCount));
    result.confidence = std::clamp(best / tones, 0.0f, 1.0f);
    if (confidence != nullptr)
        *confidence = result.confidence;
    return result;
}

void chordName(const Chord& chord, char* buffer, std::size_t size) noexcept
{
    if (buffer == nullptr || size == 0)
        return;
    std::size_t pos = 0;
    append(buffer, size, pos, noteName(chord.root));
    append(buffer, size, pos, chordTypeRow(chord.type).suffix);
    if (hasBassOtherThanRoot(chord))
    {
        append(buffer, size, pos, "/");
        append(buffer, size, pos, noteName(chord.bass));
    }
    // append stops at size - 1 at the latest, so this index is always inside the buffer.
    buffer[pos] = '\0';
}

std::string chordName(const Chord& chord)
{
    std::string name = noteName(chord.root);
    name += chordTypeRow(chord.type).suffix;
    if (hasBassOtherThanRoot(chord))
    {
        name += '/';
        name += noteName(chord.bass);
    }
    return name;
}

std::int32_t chordToneCount(const Chord& chord) noexcept
{
    return chordTypeRow(chord.type).toneCount;
}

std::int32_t chordTone(const Chord& chord, std::int32_t n) noexcept
{
    const ChordType& type = chordTypeRow(chord.type);
    const auto i = static_cast<std::size_t>(std::clamp(n, 0, type.toneCount - 1));
    return pitchClass(type.intervals[i] + chord.root);
}

std::int32_t chordToneRole(const Chord& chord, std::int32_t n) noexcept
{
    const ChordType& type = chordTypeRow(chord.type);
    return type.roles[static_cast<std::size_t>(std::clamp(n, 0, type.toneCount - 1))];
}

std::int32_t chordRoleOf(const Chord& chord, std::int32_t pitch) noexcept
{
    const ChordType& type = chordTypeRow(chord.type);
    // The interval is reduced to 0..11, so a table row is matched only by intervals stored in that
    // range.
    const std::int32_t interval = pitchClass(pitch - chord.root);
    for (std::int32_t i = 0; i < type.toneCount; ++i)
        if (type.intervals[static_cast<std::size_t>(i)] == interval)
            return type.roles[static_cast<std::size_t>(i)];
    return -1;
}

bool parseChordSymbol(std::string_view text, Chord& chord)
{
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (!isSpace(c))
            s += c;
    if (s.empty())
        return false;

    const char letter = upperAscii(s[0]);
    if (letter < 'A' || letter > 'G')
        return false;
    std::int32_t root = letterPitchClass[static_cast<std::size_t>(letter - 'A')];
    std::size_t p = 1;
    for (; p < s.size() && (s[p] == '#' || s[p] == 'b'); ++p)
        root += s[p] == '#' ? 1 : -1;
    root = pitchClass(root);
    std::string suffix = s.substr(p);

    std::int32_t bass = -1;
    // The bass has to be cut off before the suffix is matched. An unreadable one is ignored rather
    // than failing the symbol: "C6/9" finds no letter after the slash and is read as C6.
    if (const std::size_t slash = suffix.find('/'); slash != std::string::npos)
    {
        std::size_t bassPos = 0;
        std::int32_t bassPc = 0;
        if (parseNoteName(std::string_view(suffix).substr(slash + 1), bassPos, bassPc))
            bass = bassPc;
        suffix.resize(slash);
    }

    std::string low = suffix;
    for (char& c : low)
        c = lowerAscii(c);
    // Lowering the case merges "M" with "m", so major spellings that depend on it are tested on
    // the untouched suffix, here and for "M7" below. Without that, "CM7" would be read as Cm7.
    if (suffix == "M")
        low = "";
    if (low == "min")
        low = "m";
    if (low == "maj")
        low = "";
    if (low == "min7")
        low = "m7";
    // The two bytes are the UTF-8 form of ø, which lowerAscii leaves alone.
    if (low == "m7-5" || low == "\xC3\xB8")
        low = "m7b5";
    if (low == "+")
        low = "aug";
    if (low == "o" || low == "\xC2\xB0")
        low = "dim";
    if (low == "sus")
        low = "sus4";
    if (low == "dom7")
        low = "7";
    if (suffix == "M7")
        low = "maj7";
    if (low == "2")
        low = "add9";

    // Aliases have been rewritten to table spellings by now. The compared text is lower case, so a
    // table suffix containing a capital would never be found. The chord is written only on a
    // match.
    for (std::int32_t t = 0; t < kChordTypeCount; ++t)
    {
        if (low == chordTypeTable[static_cast<std::size_t>(t)].suffix)
        {
            chord.root = root;
            chord.type = static_cast<std::uint8_t>(t);
            chord.bass = bass;
            chord.confidence = 1.0f;
            return true;
        }
    }
    return false;
}

std::vector<Chord> parseChordList(std::string_view text)
{
    std::vector<Chord> chords;
    std::size_t i = 0;
    const auto isSeparator = [](char c) { return isSpace(c) || c == '|' || c == ',' || c == '-'; };
    while (i < text.size())
    {
        while (i < text.size() && isSeparator(text[i]))
            ++i;
        const std::size_t begin = i;
        while (i < text.size() && !isSeparator(text[i]))
            ++i;
        // Separators at the end of the text leave an empty token, which is not parsed.
        if (i > begin)
        {
            Chord chord;
            if (parseChordSymbol(text.substr(begin, i - begin), chord))
                chords.push_back(chord);
        }
    }
    return chords;
}

} // namespace torvalune
