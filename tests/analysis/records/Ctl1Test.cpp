/*
 * Checks the CTL1 text form of an analysis, written by writeCtl1 and read by readCtl1. A fixture
 * with awkward numbers goes through exact-line, round-trip and locale tests, and
 * expectSameStoredFields compares the result field by field. The reader is forgiving about missing
 * fields and foreign lines but refuses values out of range. When it refuses, the target analysis
 * has to stay as it was, which the tests check by writing it out before and after.
 */
#include "analysis/records/Ctl1.h"

#include "analysis/fixtures/NoteBuilders.h"
#include "analysis/lyrics/TypedLyrics.h"
#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <string>

namespace torvalune {
namespace {

// A host may run with a decimal comma and thousands grouping; neither may reach the text.
struct CommaNumpunct : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Groups of three digits: a number streamed under this locale would turn 44100 into 44.100.
    std::string do_grouping() const override { return "\3"; }
};

// Replaces the process-wide locale for the lifetime of the object, so it affects everything that
// runs until the end of the scope.
class CommaLocale
{
public:
    // The new std::locale owns the facet and frees it, so there is no delete. Because a locale
    // with a custom facet has no name, installing it cannot be relied on to change the C library's
    // locale, hence the separate setlocale. If none of the names is installed, just the C++ side
    // is tested.
    CommaLocale()
        : previous(std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct)))
    {
        // Also the C library's, when the system has such a locale installed.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"})
            if (std::setlocale(LC_ALL, name) != nullptr)
                break;
    }
    ~CommaLocale()
    {
        // The C++ locale comes first, since installing a named one also sets the C library's. The
        // call after it then leaves the C library in its startup locale.
        std::locale::global(previous);
        std::setlocale(LC_ALL, "C");
    }

private:
    std::locale previous;
};

// Stricter than ==: it tells 0.0 from -0.0 and accepts a NaN with the same bits, which is what an
// exact text round trip needs.
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

PhonemeEvent event(std::uint8_t phoneme, std::int64_t start, std::int32_t duration)
{
    PhonemeEvent e = test::phonemeEvent(phoneme, start);
    e.duration = duration;
    return e;
}

// A learned-looking analysis: awkward floats, two notes on one syllable, lyrics over two lines.
VocalAnalysis learnedFixture()
{
    VocalAnalysis a;
    a.sampleRate = 44100.0;
    a.hop = 176;
    a.length = 88200;
    // Holds a line break, which the text form must escape, and a lone backslash, which it must
    // keep.
    a.lyrics = "first line\nsecond \\ line";
    // Each event starts where the one before ends, and the last ends at 69410 + 18790 = 88200, the
    // length of the analysis.
    a.events = {event(0, 0, 4410), event(phonemeFromName("HH"), 4410, 2000),
                event(phonemeFromName("EH"), 6410, 30000), event(phonemeFromName("L"), 36410, 3000),
                event(phonemeFromName("OW"), 39410, 30000), event(0, 69410, 18790)};
    for (std::size_t i = 0; i < a.events.size(); ++i)
    {
        PhonemeEvent& e = a.events[i];
        e.strength = 0.8f;
        // One third has no exact float, f2 has seven digits before the point and f3 needs an
        // exponent, so the writer's number format is tried at both ends.
        e.confidence = 1.0f / 3.0f;
        e.f1 = 612.345678f + static_cast<float>(i);
        e.f2 = 1234567.0f;
        e.f3 = 1e-7f;
    }
    a.events[2].fromLyrics = 1;
    a.events[2].syllableRole = 2;
    // The first two notes, at 6410 and 21410, both lie in the EH event that runs to 36410; the
    // third starts with the OW at 39410.
    SungNote n1;
    n1.start = 6410;
    n1.length = 15000;
    n1.pitch = 62;
    n1.cents = -12.3456789f;
    n1.level = 0.8f;
    n1.vibratoRate = 5.5f;
    n1.vibratoDepth = 33.3333f;
    SungNote n2 = n1;
    n2.start = 21410;
    n2.pitch = 64;
    n2.cents = 3.0e-20f;
    SungNote n3 = n1;
    n3.start = 39410;
    n3.length = 30000;
    a.notes = {n1, n2, n3};
    // Syllables and phrases are derived here so that the original can be compared with what the
    // reader returns, and so that a failed read has something to lose.
    a.rebuildPhrases();
    return a;
}

void expectSameStoredFields(const VocalAnalysis& a, const VocalAnalysis& b)
{
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.hop, b.hop);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.lyrics, b.lyrics);
    // A failed ASSERT leaves this helper only, and the calling test goes on. It is needed because
    // the loop indexes both lists by the size of the first.
    ASSERT_EQ(a.events.size(), b.events.size());
    for (std::size_t i = 0; i < a.events.size(); ++i)
    {
        const PhonemeEvent& x = a.events[i];
        const PhonemeEvent& y = b.events[i];
        EXPECT_EQ(x.phoneme, y.phoneme) << i;
        EXPECT_EQ(x.phonemeClass, y.phonemeClass) << i;
        EXPECT_EQ(x.start, y.start) << i;
        EXPECT_EQ(x.duration, y.duration) << i;
        EXPECT_EQ(x.fromLyrics, y.fromLyrics) << i;
        EXPECT_EQ(x.syllableRole, y.syllableRole) << i;
        EXPECT_EQ(x.syllable, y.syllable) << i;
        // Floats are compared by their bits, as a value that is merely close would mean that
        // digits were lost.
        EXPECT_TRUE(sameBits(x.strength, y.strength) && sameBits(x.confidence, y.confidence)
                    && sameBits(x.f1, y.f1) && sameBits(x.f2, y.f2) && sameBits(x.f3, y.f3))
            << i;
    }
    ASSERT_EQ(a.notes.size(), b.notes.size());
    for (std::size_t i = 0; i < a.notes.size(); ++i)
    {
        const SungNote& x = a.notes[i];
        const SungNote& y = b.notes[i];
        EXPECT_EQ(x.start, y.start) << i;
        EXPECT_EQ(x.length, y.length) << i;
        EXPECT_EQ(x.pitch, y.pitch) << i;
        EXPECT_EQ(x.syllable, y.syllable) << i;
        EXPECT_EQ(x.joined, y.joined) << i;
        EXPECT_TRUE(sameBits(x.cents, y.cents) && sameBits(x.level, y.level)
                    && sameBits(x.vibratoRate, y.vibratoRate)
                    && sameBits(x.vibratoDepth, y.vibratoDepth))
            << i;
    }
    // Words and phrases have no lines of their own in the text; they match only if the reader
    // derives them again.
    EXPECT_EQ(a.wordsText(), b.wordsText());
    EXPECT_EQ(a.phrases.size(), b.phrases.size());
}

TEST(Ctl1, EmptyAnalysisIsTwoLines)
{
    const std::string text = writeCtl1(VocalAnalysis());
    // The lyrics line is written even when there are no lyrics, including the space after its
    // letter.
    EXPECT_EQ(text, "CTL1 48000 192 0\nL \n");
    VocalAnalysis back;
    // Old lyrics have to be replaced by the empty ones, not kept.
    back.lyrics = "old";
    ASSERT_TRUE(readCtl1(back, text));
    EXPECT_TRUE(back.events.empty());
    EXPECT_TRUE(back.notes.empty());
    EXPECT_EQ(back.lyrics, "");
}

TEST(Ctl1, WritesTheExactLines)
{
    const VocalAnalysis a = learnedFixture();
    const std::string text = writeCtl1(a);
    // The inner find gives the first line break and the outer one the second, so the substring is
    // the first two lines with their breaks.
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
              "CTL1 44100 176 88200\nL first line\\nsecond \\ line\n");
    // This is event 2, whose f1 is 612.345678 + 2. Nine significant digits are enough to restore
    // any float exactly, which is why 0.8f appears as 0.800000012.
    EXPECT_NE(text.find("\nE 6 6410 30000 0.800000012 0.333333343 614.345703 1234567 1.00000001e-07 1 2\n"),
              std::string::npos)
        << text;
    // Trailing zeros are dropped, so 5.5 stays short while the other values need their nine
    // digits.
    EXPECT_NE(text.find("\nN 6410 15000 62 -12.3456793 0.800000012 5.5 33.3333015\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(writeCtl1(a), text) << "the same analysis gives the same bytes";
}

TEST(Ctl1, RoundTripsLearnedAndTypedAnalyses)
{
    for (const VocalAnalysis& original :
         {learnedFixture(), analysisFromText("Hello, world!\n[HH AH M] sing", 48000.0, 0.5, 60)})
    {
        const std::string text = writeCtl1(original);
        VocalAnalysis back;
        ASSERT_TRUE(readCtl1(back, text));
        expectSameStoredFields(original, back);
        // Writing the copy again would also reveal a difference in a stored field that the
        // comparison above does not look at.
        EXPECT_EQ(writeCtl1(back), text);
        EXPECT_TRUE(back.frames.empty()) << "frames are not part of the text";
    }
}

TEST(Ctl1, IndependentOfTheProcessLocale)
{
    const VocalAnalysis a = learnedFixture();
    const std::string plain = writeCtl1(a);
    // The plain text has to be written before this line, otherwise both texts would come from the
    // comma locale and could agree while both being wrong.
    CommaLocale comma;
    EXPECT_EQ(writeCtl1(a), plain);
    VocalAnalysis back;
    ASSERT_TRUE(readCtl1(back, plain));
    expectSameStoredFields(a, back);
    VocalAnalysis header;
    // A parser that follows the locale would stop at the point and return 44100.
    ASSERT_TRUE(readCtl1(header, "CTL1 44100.5 256 9000\n"));
    EXPECT_EQ(header.sampleRate, 44100.5);
}

TEST(Ctl1, TolerantReadingOfShortAndForeignLines)
{
    // Lines with missing fields take defaults; other line types are ignored.
    VocalAnalysis a;
    // The character after the magic is skipped whatever it is, here an x.
    ASSERT_TRUE(readCtl1(a, "CTL1x44100 256 9000\n"
                            "E 2 abc 10\n"
                            "E 99 100 50\n"
                            "E 2 200 10 0.5 0.5 1 2 3 7 9\n"
                            "N 300 40\n"
                            "X whatever\n"
                            "\n"
                            "E\n"
                            "L one\\ntwo\\x\n"
                            "L  three\r\n"));
    EXPECT_EQ(a.sampleRate, 44100.0);
    EXPECT_EQ(a.hop, 256);
    EXPECT_EQ(a.length, 9000);
    // Lyrics lines are joined with nothing between them. In the first, the escaped n becomes a
    // line break and the unknown escape keeps its backslash; the second keeps its extra leading
    // space and the carriage return.
    EXPECT_EQ(a.lyrics, "one\ntwo\\x three\r");
    // Four lines begin with E, but the one without any field adds no event.
    ASSERT_EQ(a.events.size(), 3u);
    // A token that is not a number stops the line: it and the rest keep their defaults.
    EXPECT_EQ(a.events[0].phoneme, 2);
    EXPECT_EQ(a.events[0].start, 0);
    EXPECT_EQ(a.events[1].phoneme, 40); // clamped
    EXPECT_EQ(a.events[1].phonemeClass, static_cast<std::uint8_t>(PhonemeClass::Affricate));
    EXPECT_EQ(a.events[1].start, 100);
    EXPECT_EQ(a.events[1].fromLyrics, 0);
    EXPECT_EQ(a.events[1].strength, 0.0f);
    // The text says 7, and any such value is stored as plain 1.
    EXPECT_EQ(a.events[2].fromLyrics, 1);
    EXPECT_EQ(a.events[2].strength, 0.5f);
    ASSERT_EQ(a.notes.size(), 1u);
    EXPECT_EQ(a.notes[0].start, 300);
    EXPECT_EQ(a.notes[0].length, 40);
    EXPECT_EQ(a.notes[0].pitch, 60);
    EXPECT_EQ(a.notes[0].level, 0.0f);

    // A header of only the magic keeps the analysis's own values.
    VocalAnalysis bare;
    ASSERT_TRUE(readCtl1(bare, "CTL1\nL hi\n"));
    EXPECT_EQ(bare.sampleRate, 48000.0);
    EXPECT_EQ(bare.hop, 192);
    EXPECT_EQ(bare.lyrics, "hi");
}

TEST(Ctl1, MalformedTextsFailCleanly)
{
    // With a hop of 1 this length would overflow if one were added to get the frame count.
    const std::string big = std::to_string(std::numeric_limits<std::int64_t>::max());
    struct Case
    {
        const char* what;
        std::string text;
    };
    // A text whose last line has no line break counts as cut off. A length of 1048576 at hop 1
    // means 1048577 frames, one over the cap. Four hours at 48 kHz are 4 x 3600 x 48000 =
    // 691200000 samples, about 168751 frames at hop 4096, so one sample more is refused for its
    // duration and not for its frames.
    const Case cases[] = {
        {"empty", ""},
        {"no header", "L hello\nE 2 0 100\n"},
        {"wrong magic", "CTL2 48000 192 0\nL \n"},
        {"lower-case magic", "ctl1 48000 192 0\nL \n"},
        {"cut inside the last line", "CTL1 48000 192 9000\nL \nE 2 0 10"},
        {"cut inside the header", "CTL1 48000 19"},
        {"rate zero", "CTL1 0 192 0\n"},
        {"rate negative", "CTL1 -48000 192 0\n"},
        {"rate not a number", "CTL1 nan 192 0\n"},
        {"rate infinite", "CTL1 inf 192 0\n"},
        {"rate too high", "CTL1 1e12 192 0\n"},
        {"hop zero", "CTL1 48000 0 0\n"},
        {"hop negative", "CTL1 48000 -192 0\n"},
        {"hop too large", "CTL1 48000 100000 0\n"},
        {"length negative", "CTL1 48000 192 -1\n"},
        {"frames without bound", "CTL1 48000 1 " + big + "\n"},
        {"frames over the cap", "CTL1 48000 1 1048576\n"},
        {"event before zero", "CTL1 48000 192 9000\nE 2 -5 10\n"},
        {"event of negative duration", "CTL1 48000 192 9000\nE 2 5 -10\n"},
        {"event float not finite", "CTL1 48000 192 9000\nE 2 5 10 nan\n"},
        {"event after the end", "CTL1 48000 192 9000\nE 2 9001 10\n"},
        {"note pitch too high", "CTL1 48000 192 9000\nN 0 10 128\n"},
        {"note pitch negative", "CTL1 48000 192 9000\nN 0 10 -1\n"},
        {"note of negative length", "CTL1 48000 192 9000\nN 0 -10 60\n"},
        {"note float not finite", "CTL1 48000 192 9000\nN 0 10 60 0 inf\n"},
        {"note after the end", "CTL1 48000 192 9000\nN 9001 10 60\n"},
        // Numbers beyond their field's range are refused, not read as a missing field.
        {"length beyond 64 bits", "CTL1 48000 192 99999999999999999999999\n"},
        {"rate beyond a double", "CTL1 1e400 192 0\n"},
        {"hop beyond 32 bits", "CTL1 48000 99999999999 0\n"},
        {"event start beyond 64 bits", "CTL1 48000 192 9000\nE 2 99999999999999999999 10\n"},
        {"event value beyond a float", "CTL1 48000 192 9000\nE 2 5 10 1e50\n"},
        {"note start beyond 64 bits", "CTL1 48000 192 9000\nN 99999999999999999999 10 60\n"},
        // The timeline is bounded in time, not only in frames: 2^36 samples at 1000 Hz pass the
        // frame bound with a hop of 65536 but last two years.
        {"timeline of years", "CTL1 1000 65536 68719476735\n"},
        {"timeline past four hours", "CTL1 48000 4096 691200001\n"},
        // Events and notes are kept in ascending start order.
        {"events out of order", "CTL1 48000 192 9000\nE 2 100 10\nE 2 50 10\n"},
        {"notes out of order", "CTL1 48000 192 9000\nN 100 10 60\nN 99 10 60\n"},
    };
    for (const Case& c : cases)
    {
        // The target is a filled analysis, made afresh for each case, so a partly applied read
        // would show.
        VocalAnalysis a = learnedFixture();
        const std::string before = writeCtl1(a);
        std::string error;
        EXPECT_FALSE(readCtl1(a, c.text, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(writeCtl1(a), before) << c.what << ": nothing half installed";
        // Syllables are not written to the text, so the comparison above cannot notice if they
        // were cleared.
        EXPECT_EQ(a.syllables.size(), 2u) << c.what;
    }

    // The limits themselves are accepted.
    VocalAnalysis edge;
    // Frames number length / hop + 1, here exactly 1048576. An event or note may start right at
    // the length, and pitch 127 is the highest allowed.
    EXPECT_TRUE(readCtl1(edge, "CTL1 48000 1 1048575\nE 2 1048575 0\nN 1048575 0 127\n"));
    EXPECT_TRUE(readCtl1(edge, "CTL1 1000 65536 0\n"));
    EXPECT_TRUE(readCtl1(edge, "CTL1 1000000 1 0\n"));
    EXPECT_TRUE(readCtl1(edge, "CTL1 48000 4096 691200000\n")); // four hours
    // Ascending order allows equal starts, for events as well as notes.
    EXPECT_TRUE(readCtl1(edge, "CTL1 48000 192 9000\nE 2 100 0\nE 3 100 0\nN 5 1 60\nN 5 2 61\n"));
    // Some parsers report a range error for denormals as well as for overflow; here just the
    // overflow, as in 1e50 above, may be refused.
    EXPECT_TRUE(readCtl1(edge, "CTL1 48000 192 9000\nE 2 5 10 1e-45\n")); // a denormal float is in range
}

TEST(Ctl1, CountsAreBounded)
{
    std::string text = "CTL1 48000 192 0\n";
    // Each line added below is six bytes long, so the text grows without reallocation.
    text.reserve(text.size() + (kCtl1MaxEvents + 1) * 6);
    // The <= makes one event more than allowed. All start at 0, which breaks neither the order
    // rule nor the length of 0, so the count alone is the reason for the refusal.
    for (std::size_t i = 0; i <= kCtl1MaxEvents; ++i)
        text += "E 0 0\n";
    VocalAnalysis a;
    EXPECT_FALSE(readCtl1(a, text));
    EXPECT_TRUE(a.events.empty());

    // The first lyrics line fills the limit exactly and the second adds one byte, so the bound
    // applies to the joined lyrics and not to a single line.
    std::string lyrics = "CTL1 48000 192 0\nL " + std::string(kCtl1MaxLyricsBytes, 'a') + "\nL b\n";
    EXPECT_FALSE(readCtl1(a, lyrics));
    EXPECT_TRUE(a.lyrics.empty());
}

} // namespace
} // namespace torvalune
