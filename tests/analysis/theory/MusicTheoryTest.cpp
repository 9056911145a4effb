/*
 * Checks the note, scale and chord arithmetic by comparing each function with values worked out by
 * hand. Most tests walk a local table of cases and stream the key, text or chord name into a
 * failing check, so the row at fault can be found. Scales and chord types are passed as plain row
 * numbers of scaleTable and chordTypeTable, so the expected values depend on the row order that
 * the first test pins in part. Notes are either pitches such as 60 or pitch classes 0 to 11, and
 * -1 stands for "no bass", "no hint", "not in the scale" or "no role", depending on the call. The
 * last test repeats many of these calls while allocations are counted.
 */
#include "analysis/theory/MusicTheory.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <string>

namespace torvalune {
namespace {

// Builds the pitch-class set that detectChord takes, with bit n standing for pitch class n. Order
// and repeats make no difference because the bits are OR-ed: A C E G gives 512 + 1 + 16 + 128 =
// 657. Entries must lie in 0 to 31, since a negative or larger shift is undefined.
constexpr std::uint32_t bits(std::initializer_list<int> pcs)
{
    std::uint32_t m = 0;
    for (int p : pcs)
        m |= 1u << p;
    return m;
}

// Pitch classes counted up from C. The flat spelling here is not always the printed one: 1 and 6
// come out as C# and F#, while 3, 8 and 10 stay Eb, Ab and Bb.
constexpr std::int32_t C = 0, Db = 1, D = 2, Eb = 3, E = 4, F = 5, Gb = 6, G = 7, Ab = 8, A = 9,
                       Bb = 10, B = 11;

TEST(MusicTheory, TablesHoldTheirRows)
{
    // Key.scale and Chord.type hold these row numbers, so inserting or reordering rows would
    // silently change what existing numbers mean.
    EXPECT_STREQ(scaleTable[2].name, "Harmonic Minor");
    EXPECT_EQ(scaleTable[7].toneCount, 5);
    EXPECT_EQ(scaleTable[9].intervals[11], 11);
    EXPECT_STREQ(chordTypeTable[9].suffix, "m7b5");
    // The ninth is stored as 2, already reduced to one octave, and only its role tells it apart
    // from a second.
    EXPECT_EQ(chordTypeTable[11].intervals[3], 2);
    EXPECT_EQ(chordTypeTable[11].roles[3], kRoleNinth);
    EXPECT_EQ(chordTypeTable[17].toneCount, 2);
    EXPECT_EQ(chordTypeTable[17].roles[1], kRoleFifth);
    for (const ChordType& type : chordTypeTable)
    {
        EXPECT_GE(type.toneCount, 2);
        EXPECT_LE(type.toneCount, 5);
        // The root must come first in every row, because tone index 0, and any index below it, is
        // read as the root.
        EXPECT_EQ(type.intervals[0], 0);
        EXPECT_EQ(type.roles[0], kRoleRoot);
    }
}

TEST(MusicTheory, NamesReduceAndClamp)
{
    // Negative notes need a modulo that rounds down: -13 must become 11, whereas the C++ remainder
    // would give -1 and index before the table.
    EXPECT_STREQ(noteName(-1), "B");
    EXPECT_STREQ(noteName(14), "D");
    EXPECT_STREQ(noteName(-13), "B");
    EXPECT_STREQ(noteName(8), "Ab");
    EXPECT_STREQ(scaleName(200), "Chromatic");
    EXPECT_STREQ(scaleName(3), "Dorian");
    EXPECT_EQ(keyName({A, 1}), "A Minor");
    EXPECT_EQ(keyName({Gb, 3}), "F# Dorian");
    EXPECT_EQ(keyName({C, 12}), "C Chromatic");
    // Indexes outside the tables are clamped to their last row rather than read past the end.
    EXPECT_TRUE(isInScale({C, 200}, 61));
    EXPECT_EQ(chordToneCount(Chord{C, 40, -1, 1.0f}), 2);
    EXPECT_EQ(chordName(Chord{C, 40, -1, 1.0f}), "C5");
    EXPECT_TRUE(isMinorLikeScale(8));
    EXPECT_FALSE(isMinorLikeScale(4));
    EXPECT_FALSE(isMinorLikeScale(7));
}

TEST(MusicTheory, ParseNoteName)
{
    // A failed parse must leave both outputs alone. The start value -7 lies outside 0 to 11, so a
    // stray write to pc would show, and end equals start in the failing rows. Accidentals add up
    // and wrap: Ebb is 4 - 1 - 1 = 2, Cb is -1 and so 11. Only a lower-case b is a flat, so "EB"
    // stops after the E.
    struct Case
    {
        const char* text;
        std::size_t start;
        bool ok;
        std::int32_t pc;
        std::size_t end;
    };
    const Case cases[] = {
        {"C", 0, true, 0, 1},     {"Cb", 0, true, 11, 2},  {"B#", 0, true, 0, 2},
        {"Ebb", 0, true, 2, 3},   {"c#m", 0, true, 1, 2},  {"EB", 0, true, 4, 1},
        {"x/F#", 2, true, 6, 4},  {"H", 0, false, -7, 0},  {"", 0, false, -7, 0},
        {"C", 1, false, -7, 1},   {"#C", 0, false, -7, 0},
    };
    for (const Case& c : cases)
    {
        std::size_t pos = c.start;
        std::int32_t pc = -7;
        EXPECT_EQ(parseNoteName(c.text, pos, pc), c.ok) << c.text;
        EXPECT_EQ(pc, c.pc) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
    }
}

TEST(MusicTheory, ScaleDegreesAndSnapping)
{
    // Degrees count from 0 at the key's root, so pitch 60 is degree 2 in A minor (A, B, C).
    const Key cMajor{C, 0}, aMinor{A, 1}, cPenta{C, 7}, chromatic{D, 9};
    EXPECT_EQ(scaleDegree(cMajor, 64), 2);
    EXPECT_EQ(scaleDegree(cMajor, 61), -1);
    EXPECT_EQ(scaleDegree(aMinor, 60), 2);
    EXPECT_EQ(scaleDegree(cPenta, 65), -1);
    EXPECT_TRUE(isInScale(cMajor, -1)); // B below C-1
    EXPECT_FALSE(isInScale(aMinor, 68));

    struct Case
    {
        Key key;
        std::int32_t pitch, expected;
    };
    // The nearest scale tone wins, and a tie goes down: 61 lies between 60 and 62 and becomes 60.
    // In C pentatonic 71 rises to 72, which is one semitone away against two for 69.
    const Case cases[] = {
        {cMajor, 61, 60}, {cMajor, 66, 65}, {cMajor, 60, 60}, {cPenta, 65, 64},
        {cPenta, 71, 72}, {aMinor, 68, 67}, {cMajor, -11, -12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(snapToScale(c.key, c.pitch), c.expected) << keyName(c.key) << " " << c.pitch;
    for (std::int32_t p = 40; p < 80; ++p)
        EXPECT_EQ(snapToScale(chromatic, p), p);
}

TEST(MusicTheory, MoveByScaleSteps)
{
    struct Case
    {
        Key key;
        std::int32_t pitch, steps, expected;
    };
    // The pitch is snapped before it moves, so 61 in C major with 0 steps gives 60 and with 1 step
    // gives 62. An octave is as many steps as the scale has tones: 5 steps in the pentatonic lead
    // from 60 to 72, while -8 steps in major are one octave and one more step, 60 to 48 to 47.
    const Case cases[] = {
        {{C, 0}, 60, 2, 64},  {{C, 0}, 71, 1, 72},   {{A, 1}, 57, -1, 55}, {{C, 0}, 60, -8, 47},
        {{C, 0}, 61, 0, 60},  {{C, 0}, 61, 1, 62},   {{C, 7}, 60, 5, 72},  {{C, 7}, 64, -3, 57},
        {{C, 0}, -12, 1, -10}, {{C, 0}, 60, 14, 84}, {{D, 0}, 61, 1, 62},  {{C, 9}, 61, -13, 48},
    };
    for (const Case& c : cases)
        EXPECT_EQ(moveByScaleSteps(c.key, c.pitch, c.steps), c.expected)
            << keyName(c.key) << " " << c.pitch << " by " << c.steps;
}

TEST(MusicTheory, DiatonicChords)
{
    // Degrees count from 0 and wrap in both directions, so 7 is the first degree again and -1 is
    // the seventh. The root is reduced to a pitch class as well: the fourth degree of Eb minor is
    // 3 + 5 = 8, Ab.
    struct Case
    {
        Key key;
        std::int32_t degree;
        bool sevenths;
        std::int32_t root;
        std::uint8_t type;
    };
    const Case cases[] = {
        {{C, 0}, 4, true, G, 8},   // G7
        {{C, 0}, 0, true, C, 6},   // Cmaj7
        {{C, 0}, 1, false, D, 1},  // Dm
        {{C, 0}, 6, false, B, 2},  // Bdim
        {{C, 0}, 6, true, B, 9},   // Bm7b5
        {{A, 2}, 4, false, E, 0},  // E
        {{A, 2}, 6, true, Ab, 10}, // G#dim7
        {{A, 2}, 0, true, A, 7},   // minor triad with major seventh becomes m7
        {{A, 2}, 2, true, C, 3},   // augmented gets no seventh
        {{A, 8}, 0, true, A, 7},   // minor pentatonic uses the minor row
        {{C, 7}, 4, true, G, 8},   // major pentatonic uses the major row
        {{C, 9}, 3, false, F, 0},  // chromatic uses the major row
        {{C, 0}, 7, false, C, 0},
        {{C, 0}, -1, false, B, 2},
        {{Eb, 1}, 3, true, Ab, 7}, // Abm7
    };
    for (const Case& c : cases)
    {
        const Chord chord = diatonicChord(c.key, c.degree, c.sevenths);
        EXPECT_EQ(chord.root, c.root) << keyName(c.key) << " degree " << c.degree;
        EXPECT_EQ(chord.type, c.type) << keyName(c.key) << " degree " << c.degree;
        EXPECT_EQ(chord.bass, -1);
        EXPECT_FLOAT_EQ(chord.confidence, 1.0f);
    }
}

TEST(MusicTheory, DetectChord)
{
    struct Case
    {
        std::uint32_t mask;
        std::int32_t hint;
        std::int32_t root;
        std::uint8_t type;
        std::int32_t bass;
        float confidence;
    };
    // The hint can decide between chords with the same notes: A C E G reads as Am7 without one and
    // as C6 with C. It becomes the bass only if it is a chord tone other than the root, so E under
    // C E G gives C/E, whereas C under E G B leaves the bass at -1.
    const Case cases[] = {
        {bits({C, E, G}), -1, C, 0, -1, 1.0f},
        {bits({C, E, G, B}), -1, C, 6, -1, 0.97f},
        {bits({E, G, B}), C, E, 1, -1, 2.98f / 3},        // C is not a tone of Em
        {bits({A, C, E, G}), -1, A, 7, -1, 3.86f / 4},
        {bits({A, C, E, G}), C, C, 12, -1, 1.0f},         // 4.11 / 4, clamped
        {bits({C, E, G}), E, C, 0, E, 1.0f},              // C/E
        {bits({C, E}), -1, C, 0, -1, 1.7f / 3},           // missing fifth forgiven
        {bits({C}), -1, C, 17, -1, 0.18f},                // all roots tried: C5
        {bits({C, G}), -1, C, 17, -1, 0.83f},
        {bits({C, E, G}) | 0xF000u, -1, C, 0, -1, 1.0f},  // high bits ignored
        {bits({D, F, A}), 14, D, 1, -1, 1.0f},            // hint reduced, equals the root
        {bits({B, D, F, Ab}), -1, D, 10, -1, 0.95f},      // the first of the equal dim7 roots wins
    };
    for (const Case& c : cases)
    {
        // Starts at -1, outside the range of a confidence, so the check fails if the output is
        // never written.
        float reported = -1.0f;
        const Chord chord = detectChord(c.mask, c.hint, &reported);
        const std::string what = chordName(chord);
        EXPECT_EQ(chord.root, c.root) << what;
        EXPECT_EQ(chord.type, c.type) << what;
        EXPECT_EQ(chord.bass, c.bass) << what;
        EXPECT_NEAR(chord.confidence, c.confidence, 1e-4f) << what;
        EXPECT_FLOAT_EQ(reported, chord.confidence) << what;
    }

    float reported = -1.0f;
    // An empty mask returns a plain C major chord whose own confidence is 1. Only the separate
    // output, 0 here, tells it apart from a C major that was really found.
    const Chord empty = detectChord(0, 3, &reported);
    EXPECT_EQ(empty.root, 0);
    EXPECT_EQ(empty.type, 0);
    EXPECT_FLOAT_EQ(empty.confidence, 1.0f);
    EXPECT_FLOAT_EQ(reported, 0.0f);
    EXPECT_EQ(detectChord(bits({C, E, G}), -1).type, 0); // no output asked for
}

TEST(MusicTheory, ChordTones)
{
    // Tones follow the order of the table row, not pitch height: C, E, G and then D, although D
    // lies between C and E as a pitch class.
    const Chord add9{C, 11, -1, 1.0f};
    EXPECT_EQ(chordToneCount(add9), 4);
    EXPECT_EQ(chordTone(add9, 3), D);
    EXPECT_EQ(chordToneRole(add9, 3), kRoleNinth);
    EXPECT_EQ(chordTone(add9, 9), D);  // clamped to the last tone
    EXPECT_EQ(chordTone(add9, -2), C); // clamped to the root
    // The fourth takes the role of the third it replaces: 10 + 5 = 15 reduces to 3, Eb. The major
    // third D (62) is then no chord tone and has no role.
    const Chord bbSus4{Bb, 5, -1, 1.0f};
    EXPECT_EQ(chordTone(bbSus4, 1), Eb);
    EXPECT_EQ(chordRoleOf(bbSus4, 63), kRoleThird);
    EXPECT_EQ(chordRoleOf(bbSus4, 65), kRoleFifth);
    EXPECT_EQ(chordRoleOf(bbSus4, -2), kRoleRoot);
    EXPECT_EQ(chordRoleOf(bbSus4, 62), -1);
    EXPECT_EQ(chordRoleOf(Chord{A, 13, -1, 1.0f}, Gb), kRoleSeventh); // the sixth of m6
}

TEST(MusicTheory, ChordNames)
{
    struct Case
    {
        Chord chord;
        const char* name;
    };
    // A bass equal to the root is not printed, so C over C is just "C".
    const Case cases[] = {
        {{A, 7, -1, 1}, "Am7"},      {{C, 0, E, 1}, "C/E"},      {{Bb, 6, -1, 1}, "Bbmaj7"},
        {{C, 0, C, 1}, "C"},         {{Gb, 9, -1, 1}, "F#m7b5"}, {{Ab, 16, Gb, 1}, "Ab9/F#"},
        {{Db, 17, -1, 1}, "C#5"},    {{E, 3, -1, 1}, "Eaug"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(chordName(c.chord), c.name);
        char buffer[16];
        chordName(c.chord, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.name);
    }

    const Chord longest{Bb, 6, Gb, 1.0f}; // Bbmaj7/F#
    // The size counts the terminator, so four bytes hold three characters. The x filling makes a
    // missing terminator visible.
    char small[4] = {'x', 'x', 'x', 'x'};
    chordName(longest, small, sizeof small);
    EXPECT_STREQ(small, "Bbm");
    char one[1] = {'x'};
    chordName(longest, one, 1);
    EXPECT_EQ(one[0], '\0');
    // With size 0 there is no room even for a terminator, so the null buffer must not be written
    // to.
    chordName(longest, nullptr, 0);
}

TEST(MusicTheory, ParseChordSymbol)
{
    struct Case
    {
        const char* text;
        bool ok;
        std::int32_t root;
        std::uint8_t type;
        std::int32_t bass;
    };
    // Case matters for the single letter, M for major and m for minor, but not for words such as
    // maj or dim. Blanks are skipped, so "a b m 7" reads as Abm7. An unknown suffix rejects the
    // whole symbol, while an unreadable bass only drops the bass: "C/H" is plain C. In "C/Eb/G"
    // the first bass counts.
    const Case cases[] = {
        {"C", true, C, 0, -1},          {"Am7", true, A, 7, -1},       {"a b m 7", true, Ab, 7, -1},
        {"F#", true, Gb, 0, -1},        {"Cb", true, B, 0, -1},        {"CM", true, C, 0, -1},
        {"Cm", true, C, 1, -1},         {"Cmin", true, C, 1, -1},      {"Cmaj", true, C, 0, -1},
        {"Cmin7", true, C, 7, -1},      {"Bm7-5", true, B, 9, -1},     {"B\xC3\xB8", true, B, 9, -1},
        {"C+", true, C, 3, -1},         {"Co", true, C, 2, -1},        {"C\xC2\xB0", true, C, 2, -1},
        {"Csus", true, C, 5, -1},       {"Cdom7", true, C, 8, -1},     {"CM7", true, C, 6, -1},
        {"Cmaj7", true, C, 6, -1},      {"CMaj7", true, C, 6, -1},     {"CM9", true, C, 15, -1},
        {"C2", true, C, 11, -1},        {"Cdim", true, C, 2, -1},      {"CDIM", true, C, 2, -1},
        {"C5", true, C, 17, -1},        {"Am/G", true, A, 1, G},       {"C/E", true, C, 0, E},
        {"C/C", true, C, 0, C},         {"C/F#", true, C, 0, Gb},      {"C/H", true, C, 0, -1},
        {"Dm7/", true, D, 7, -1},       {"C/Eb/G", true, C, 0, Eb},    {"H7", false, 0, 0, -1},
        {"C7sus4", false, 0, 0, -1},    {"", false, 0, 0, -1},         {" \t ", false, 0, 0, -1},
        {"Cx", false, 0, 0, -1},        {"5", false, 0, 0, -1},        {"CMAJ7", true, C, 6, -1},
    };
    for (const Case& c : cases)
    {
        // No accepted row expects this root, type or confidence, so a success has to overwrite all
        // three.
        Chord chord{Eb, 4, -1, 0.25f};
        EXPECT_EQ(parseChordSymbol(c.text, chord), c.ok) << c.text;
        if (!c.ok)
        {
            EXPECT_EQ(chord.root, Eb) << c.text; // left unchanged
            // The remaining columns of a rejected row are fillers and must not be compared.
            continue;
        }
        EXPECT_EQ(chord.root, c.root) << c.text;
        EXPECT_EQ(chord.type, c.type) << c.text;
        EXPECT_EQ(chord.bass, c.bass) << c.text;
        EXPECT_FLOAT_EQ(chord.confidence, 1.0f) << c.text;
    }
}

TEST(MusicTheory, ParseChordList)
{
    const std::vector<Chord> four = parseChordList("C | Am F - G7");
    // Stops the test on a wrong count, since the lines below would otherwise index past the end.
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(chordName(four[0]), "C");
    EXPECT_EQ(chordName(four[1]), "Am");
    EXPECT_EQ(chordName(four[2]), "F");
    EXPECT_EQ(chordName(four[3]), "G7");

    // Pieces that are empty or name no chord are dropped without failing the list.
    EXPECT_TRUE(parseChordList("").empty());
    EXPECT_TRUE(parseChordList("x y").empty());
    EXPECT_EQ(parseChordList("C,,Am").size(), 2u);

    // Within a list "-" separates, so m7-5 never reaches the half-diminished rule.
    const std::vector<Chord> split = parseChordList("Bm7-5\tE7\n");
    // The loose 5 after the separator has no note letter and is dropped, which leaves two chords,
    // not three.
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(chordName(split[0]), "Bm7");
    EXPECT_EQ(chordName(split[1]), "E7");
}

TEST(MusicTheory, AudioThreadFunctionsDoNotAllocate)
{
    // From here to the check of the count nothing may build a string, which is why the chord is
    // named into a stack buffer.
    test::AllocationScope scope;
    const Key key{A, 2};
    std::int32_t sum = 0;
    for (std::int32_t p = 30; p < 90; ++p)
        sum += snapToScale(key, p) + moveByScaleSteps(key, p, 3) + scaleDegree(key, p)
            + (isInScale(key, p) ? 1 : 0);
    const Chord chord = detectChord(bits({A, C, E, G}), C);
    const Chord v = diatonicChord(key, 4, true);
    sum += chordTone(v, 2) + chordToneRole(v, 1) + chordRoleOf(chord, 7) + chordToneCount(chord);
    char buffer[16];
    chordName(chord, buffer, sizeof buffer);
    EXPECT_EQ(scope.allocations(), 0u);
    // Uses the sum, so the calls above have a result that matters.
    EXPECT_NE(sum, 0);
}

} // namespace
} // namespace torvalune
