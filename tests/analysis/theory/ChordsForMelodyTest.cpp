#include "analysis/theory/ChordsForMelody.h"

#include "analysis/fixtures/NoteBuilders.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

SungNote note(std::int64_t start, std::int32_t length, std::int32_t pitch, std::int32_t syllable = -1,
              std::uint8_t joined = 0)
{
    SungNote n = test::sungNote(start, length, pitch);
    n.syllable = syllable;
    n.joined = joined;
    return n;
}

// An analysis whose syllable i belongs to phrase phraseOfSyllable[i].
VocalAnalysis analysisOf(std::vector<SungNote> notes, std::vector<std::int32_t> phraseOfSyllable = {},
                         std::int64_t length = 0)
{
    VocalAnalysis a;
    a.length = length;
    a.notes = std::move(notes);
    test::addSyllables(a, phraseOfSyllable);
    return a;
}

std::string describe(const std::vector<ChordEvent>& events)
{
    std::string text;
    for (const ChordEvent& e : events)
        text += "[" + std::to_string(e.start) + "," + std::to_string(e.end) + ")" + chordName(e.chord) + " ";
    return text;
}

TEST(ChordsForMelody, Windows)
{
    const std::int32_t span = static_cast<std::int32_t>(1.1 * kRate); // 52800 samples
    struct Case
    {
        const char* name;
        VocalAnalysis analysis;
        std::vector<std::pair<std::int64_t, std::int64_t>> windows; // start, end
    };
    const Case cases[] = {
        {"one note", analysisOf({note(1000, 2000, 60)}), {{1000, 3000}}},
        {"second note joined across phrases",
         analysisOf({note(0, 1000, 60, 0), note(2000, 1000, 64, 1, 1)}, {0, 1}), {{0, 3000}}},
        {"second note opens its phrase",
         analysisOf({note(0, 1000, 60, 0), note(2000, 1000, 64, 1, 0)}, {0, 1}), {{0, 2000}, {2000, 3000}}},
        {"same phrase", analysisOf({note(0, 1000, 60, 0), note(2000, 1000, 64, 1)}, {0, 0}), {{0, 3000}}},
        {"syllable index outside the list counts as no phrase",
         analysisOf({note(0, 1000, 60, 7), note(2000, 1000, 64, -1)}, {3}), {{0, 3000}}},
        {"exactly the span opens a window",
         analysisOf({note(0, 1000, 60), note(span, 1000, 64)}), {{0, span}, {span, span + 1000}}},
        {"just inside the span", analysisOf({note(0, 1000, 60), note(span - 1, 1000, 64)}), {{0, span + 999}}},
        {"a long note keeps the window's end",
         analysisOf({note(0, 9000, 60), note(1000, 1000, 64)}), {{0, 9000}}},
    };
    for (const Case& c : cases)
    {
        const std::vector<DegreeWindow> windows = melodyWindows(c.analysis, 1.1);
        ASSERT_EQ(windows.size(), c.windows.size()) << c.name;
        for (std::size_t i = 0; i < windows.size(); ++i)
        {
            EXPECT_EQ(windows[i].start, c.windows[i].first) << c.name << " window " << i;
            EXPECT_EQ(windows[i].end, c.windows[i].second) << c.name << " window " << i;
        }
    }

    // The first note of a window counts 1.3 times.
    const std::vector<DegreeWindow> w = melodyWindows(analysisOf({note(0, 1000, 60), note(1000, 500, 64),
                                                                   note(1500, 200, 72)}), 1.1);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FLOAT_EQ(w[0].weight[0], 1.3f * 1000 + 200);
    EXPECT_FLOAT_EQ(w[0].weight[4], 500.0f);
    EXPECT_FLOAT_EQ(w[0].weight[7], 0.0f);
}

TEST(ChordsForMelody, ImpliedChords)
{
    const std::int32_t half = 24000;
    struct Case
    {
        const char* name;
        VocalAnalysis analysis;
        Key key;
        std::uint16_t uncertain;
        const char* events;
        float fit;
        bool reduced;
    };
    const Case cases[] = {
        // One note: one event from sample 0 to the end of the analysis.
        // Its fit 0.85 scales to (0.85 - 0.25) / 0.45, clamped to 1.
        {"one note", analysisOf({note(30000, half, 64)}, {}, 200000), {0, 0}, 0, "[0,200000)C ", 1.0f, false},
        // The event runs to the note's end when that is after the analysis length.
        {"note past the length", analysisOf({note(0, half, 64)}, {}, 100), {0, 0}, 0, "[0,24000)C ", 1.0f, false},
        // C E G, F A C, G B D, C E G sung one window apart: I IV V I.
        {"I IV V I",
         analysisOf({note(0, 8000, 60), note(8000, 8000, 64), note(16000, 8000, 67),
                     note(60000, 8000, 65), note(68000, 8000, 69), note(76000, 8000, 72),
                     note(120000, 8000, 67), note(128000, 8000, 71), note(136000, 8000, 74),
                     note(180000, 8000, 72), note(188000, 8000, 76), note(196000, 8000, 79)},
                    {}, 240000),
         {0, 0}, 0, "[0,60000)C [60000,120000)F [120000,180000)G [180000,240000)C ", 1.0f, false},
        // Two windows that both choose C merge into one event.
        {"merged",
         analysisOf({note(0, half, 60), note(60000, half, 64)}, {}, 100000), {0, 0}, 0, "[0,100000)C ", 1.0f,
         false},
        // Out-of-key notes fit nothing: the search falls back to I, IV, V and vi, the priors and
        // transitions choose I V I, and the fit is 0.
        {"out of key", analysisOf({note(0, half, 61), note(60000, half, 63), note(120000, half, 66)}, {}, 150000),
         {0, 0}, 0, "[0,60000)C [60000,120000)G [120000,150000)C ", 0.0f, true},
        // A minor with G# heard more than G: V is E major.
        {"raised seventh",
         analysisOf({note(0, 8000, 69), note(8000, 8000, 72), note(16000, 8000, 76),
                     note(60000, 8000, 68), note(68000, 8000, 71), note(76000, 8000, 64),
                     note(120000, 16000, 69)},
                    {}, 180000),
         {9, 1}, 0, "[0,60000)Am [60000,120000)E [120000,180000)Am ", 1.0f, false},
        // C (weighing 1.3 x 29000) against an out-of-key C#: a mean fit of exactly 0.45 scales to
        // 0.444, below 0.45, so the reduced search runs (and also picks C); a little more keeps
        // the first search.
        {"mean fit 0.45", analysisOf({note(0, 29000, 60), note(29000, 14300, 61)}, {}, 48000), {0, 0}, 0,
         "[0,48000)C ", (0.45f - 0.25f) / 0.45f * 0.8f, true},
        {"mean fit 0.4528", analysisOf({note(0, 29000, 60), note(29000, 14200, 61)}, {}, 48000), {0, 0}, 0,
         "[0,48000)C ", (23500.0f / 51900.0f - 0.25f) / 0.45f, false},
        // E alone would be C; with C uncertain the penalty moves it to E minor.
        {"uncertain C", analysisOf({note(0, half, 64)}, {}, 48000), {0, 0}, 1 << 0, "[0,48000)Em ", 1.0f, false},
    };
    for (const Case& c : cases)
    {
        const ImpliedChordResult r = impliedChords(c.analysis, c.key, 1.1, c.uncertain);
        EXPECT_EQ(describe(r.events), c.events) << c.name;
        EXPECT_NEAR(r.fit, c.fit, 1e-5f) << c.name;
        EXPECT_EQ(r.reducedDegrees, c.reduced) << c.name;
        for (const ChordEvent& e : r.events)
            EXPECT_FLOAT_EQ(e.chord.confidence, r.fit) << c.name;
    }

    const ImpliedChordResult none = impliedChords(VocalAnalysis{}, {0, 0}, 1.1, 0);
    EXPECT_TRUE(none.events.empty());
    EXPECT_FLOAT_EQ(none.fit, 0.0f);
    EXPECT_FALSE(none.reducedDegrees);
}

TEST(ChordsForMelody, ReducedSearchKeepsItsDegrees)
{
    // A poor fit with all seven degrees: the second search's degrees are I, IV, V or vi only and
    // its fit is scaled by 0.8.
    VocalAnalysis a = analysisOf({note(0, 24000, 62), note(24000, 24000, 66), note(60000, 24000, 71),
                                  note(84000, 24000, 61)}, {}, 120000);
    const ImpliedChordResult r = impliedChords(a, {0, 0}, 1.1, 0);
    ASSERT_TRUE(r.reducedDegrees);
    EXPECT_LT(r.fit, 0.45f * 0.8f);
    for (const ChordEvent& e : r.events)
    {
        const std::string name = chordName(e.chord);
        EXPECT_TRUE(name == "C" || name == "F" || name == "G" || name == "Am") << name;
    }
}

TEST(ChordsForMelody, ChordsFromList)
{
    const std::vector<Chord> cf = parseChordList("C F");
    EXPECT_EQ(describe(chordsFromList(cf, 2.0, 336000, kRate, 24000)),
              "[0,120000)C [120000,216000)F [216000,312000)C [312000,336000)F ");
    EXPECT_EQ(describe(chordsFromList(cf, 2.0, 100, kRate, 0)), "[0,100)C ");
    EXPECT_TRUE(chordsFromList(cf, 2.0, 1000, kRate, 1000).empty());
    EXPECT_TRUE(chordsFromList({}, 2.0, 1000, kRate, 0).empty());
    EXPECT_TRUE(chordsFromList(cf, 0.0, 1000, kRate, 0).empty());
    EXPECT_TRUE(chordsFromList(cf, -1.0, 1000, kRate, 0).empty());
    // Under a sample per chord the step is one sample.
    EXPECT_EQ(describe(chordsFromList(cf, 1e-9, 3, kRate, 0)), "[0,1)C [1,2)F [2,3)C ");
    // A chord step reaching past the largest sample index ends at length instead of wrapping.
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(describe(chordsFromList(cf, 1e30, kLast, kRate, kLast - 10)), "[0," + std::to_string(kLast) + ")C ");
    EXPECT_EQ(describe(chordsFromList(cf, 1e14, kLast, kRate, kLast - 10)), "[0," + std::to_string(kLast) + ")C ");
    // Typed chords keep their bass and confidence.
    const std::vector<ChordEvent> slash = chordsFromList(parseChordList("C/E"), 1.0, 48000, kRate, 0);
    ASSERT_EQ(slash.size(), 1u);
    EXPECT_EQ(chordName(slash[0].chord), "C/E");

    // A step far below any chord's cannot make millions of events: the last allowed one runs to
    // the end.
    const std::int64_t long4h = static_cast<std::int64_t>(4 * 3600 * kRate);
    const std::vector<ChordEvent> capped = chordsFromList(cf, 1e-9, long4h, kRate, 0);
    ASSERT_EQ(capped.size(), kMaxChordListEvents);
    EXPECT_EQ(capped.back().end, long4h);
    EXPECT_EQ(capped[capped.size() - 2].end, capped.back().start);
    EXPECT_EQ(chordsFromList(cf, 0.02, long4h, kRate, 0).size(), 720000u); // 20 ms chords still fit
}

TEST(ChordsForMelody, FollowerNoteByNote)
{
    ChordFollower follower;
    struct Step
    {
        std::int32_t pitch;
        bool force;
        const char* chord;
        std::int32_t lastDegree;
    };
    // C major. E: C (E is the third: 0.85 + 0.15 + 0.15) beats Em (1.0) and Am (0.87). G is a tone
    // of C and F# is outside the key: both keep it. F chooses again with the bonuses from I: F
    // (1.0 + 0.1 + 0.12) beats Dm (0.97). Forcing on a chord tone chooses afresh without
    // transitions: A gives Am (1.0 + 0.07) over F (0.85 + 0.1) and Dm.
    const Step steps[] = {
        {64, false, "C", 0}, {67, false, "C", 0}, {66, false, "C", 0}, {65, false, "F", 3},
        {69, false, "F", 3}, {57, true, "Am", 5}, {66, true, "Am", 5}, {71, false, "G", 4},
    };
    for (const Step& s : steps)
    {
        const Chord c = impliedChordForNote(follower, s.pitch, s.force);
        EXPECT_EQ(chordName(c), s.chord) << s.pitch;
        EXPECT_FLOAT_EQ(c.confidence, 0.5f) << s.pitch;
        EXPECT_EQ(follower.lastDegree, s.lastDegree) << s.pitch;
        EXPECT_TRUE(follower.hasChord);
        EXPECT_TRUE(sameChord(c, follower.current));
    }
}

TEST(ChordsForMelody, FollowerInAMinor)
{
    struct Step
    {
        bool newKey; // the owner changed key: hasChord cleared
        bool raised;
        std::uint16_t uncertain;
        std::int32_t pitch;
        const char* chord;
    };
    const Step steps[] = {
        // No chord yet, so even an out-of-key G# chooses: with the raised seventh only E holds it.
        {true, true, 0, 68, "E"},
        // With a chord, an out-of-key G# keeps it.
        {false, false, 0, 68, "E"},
        // B: Bdim (1.0 + 0.04) beats E (0.8 + 0.1) and G (0.85 - 0.2).
        {true, true, 0, 71, "Bdim"},
        // C: Am (0.85 + 0.15 + 0.15) beats C (1.0) and F (0.8 + 0.07)...
        {true, false, 0, 72, "Am"},
        // ...unless A is uncertain: Am and F lose 0.35 and C wins.
        {true, false, 1 << 9, 72, "C"},
    };
    ChordFollower follower;
    follower.key = {9, 1};
    for (const Step& s : steps)
    {
        if (s.newKey)
            follower.hasChord = false;
        follower.raisedSeventh = s.raised;
        follower.uncertainNotes = s.uncertain;
        EXPECT_EQ(chordName(impliedChordForNote(follower, s.pitch, false)), s.chord) << s.pitch;
    }
}

TEST(ChordsForMelody, FollowerDoesNotAllocate)
{
    ChordFollower follower;
    follower.uncertainNotes = 1 << 5;
    test::AllocationScope scope;
    std::int32_t sum = 0;
    for (std::int32_t p = 48; p < 84; ++p)
        sum += impliedChordForNote(follower, p, (p % 5) == 0).root;
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_GE(sum, 0);
}

} // namespace
} // namespace torvalune
