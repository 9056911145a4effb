#include "analysis/lyrics/TypedLyrics.h"

#include "analysis/fixtures/NoteBuilders.h"
#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

#include <string>

namespace torvalune {
namespace {

std::uint8_t id(const char* name)
{
    return phonemeFromName(name);
}

std::string eventNames(const VocalAnalysis& a)
{
    std::string out;
    for (const PhonemeEvent& e : a.events)
    {
        if (!out.empty())
            out += ' ';
        out += phonemeInfo(e.phoneme).name;
    }
    return out;
}

PhonemeEvent detected(const char* phoneme, std::int64_t start)
{
    PhonemeEvent e = test::phonemeEvent(phoneme, start);
    e.index = 0;
    e.strength = 0.5f;
    e.confidence = 0.6f;
    return e;
}

SungNote note(std::int64_t start, std::int32_t length, std::int32_t pitch)
{
    SungNote n = test::sungNote(start, length, pitch);
    n.level = 0.7f;
    return n;
}

// Two sung phrases at 48 kHz: K AA, a long pause, then B IY T with two notes on IY.
VocalAnalysis sungFixture()
{
    VocalAnalysis a;
    a.length = 60000;
    a.events = {detected("SIL", 0),      detected("K", 4800),  detected("AA", 5800),
                detected("SIL", 15000),  detected("B", 30000), detected("IY", 31000),
                detected("T", 40000),    detected("SIL", 42000)};
    a.notes = {note(5800, 9000, 62), note(31000, 4000, 64), note(35000, 4000, 65)};
    a.synthesizeFrames();
    a.rebuildPhrases();
    return a;
}

TEST(TypedLyrics, WordsTextSpellsSyllablesAndPhrases)
{
    VocalAnalysis a = sungFixture();
    EXPECT_EQ(a.wordsText(), "K-AA  //  B-IY~2-T");
    EXPECT_EQ(VocalAnalysis().wordsText(), "");
}

TEST(TypedLyrics, TypedWordsReplaceDetectedPhonemesAndKeepTheRest)
{
    // One typed syllable for two sung ones: only the first changes. Its onset asks for two
    // consonants where one was found, so S is inserted, taking 85 % of the silence before.
    VocalAnalysis a = sungFixture();
    applyTypedWords(a, "stay");
    EXPECT_EQ(a.lyrics, "stay");
    EXPECT_EQ(eventNames(a), "SIL S T EY SIL B IY T SIL");
    EXPECT_EQ(a.wordsText(), "S-T-EY  //  B-IY~2-T");
    ASSERT_EQ(a.syllables.size(), 2u);
    EXPECT_EQ(a.syllables[0].text, "stay");
    EXPECT_EQ(a.syllables[1].text, "");

    const PhonemeEvent& inserted = a.events[1];
    EXPECT_EQ(inserted.start, 960);     // the silence keeps 4800 - 3840
    EXPECT_EQ(inserted.duration, 3840); // trunc(100 ms x 0.8) ms at 48 kHz
    EXPECT_EQ(inserted.fromLyrics, 1);
    EXPECT_FLOAT_EQ(inserted.strength, 0.7f);
    const PhonemeEvent& reused = a.events[2]; // the detected K, relabelled
    EXPECT_EQ(reused.start, 4800);
    EXPECT_EQ(reused.phonemeClass, static_cast<std::uint8_t>(PhonemeClass::Stop));
    EXPECT_EQ(reused.fromLyrics, 1);
    EXPECT_FLOAT_EQ(reused.confidence, 1.0f);
    EXPECT_FLOAT_EQ(reused.strength, 0.5f);
    const PhonemeEvent& untouched = a.events[7];
    EXPECT_EQ(untouched.fromLyrics, 0);
    EXPECT_FLOAT_EQ(untouched.confidence, 0.6f);
    // Frames of the lyric-placed diphthong now carry its vowel rows.
    EXPECT_EQ(a.frames[6000 / a.hop].vowelRows[0], phonemeInfo(id("EY")).vowelRow);
}

TEST(TypedLyrics, ThreeTypedOnsetsOnOneDetected)
{
    // "strong" = S T R AO NG: the detected K takes R; T and S are inserted before it in typed
    // order, each taking 85 % of what the silence before still holds, at most its wanted length.
    VocalAnalysis a = sungFixture();
    applyTypedWords(a, "strong");
    EXPECT_EQ(eventNames(a), "SIL S T R AO NG SIL B IY T SIL");
    EXPECT_EQ(a.wordsText(), "S-T-R-AO-NG  //  B-IY~2-T");
    EXPECT_EQ(a.events[0].duration, 346);
    EXPECT_EQ(a.events[1].start, 346);   // S: 85 % of the 2304 samples left
    EXPECT_EQ(a.events[2].start, 2304);  // T: its wanted 52 ms out of 4800
    EXPECT_EQ(a.events[3].start, 4800);  // the detected K, now R
    // NG, not detected at all, takes its wanted 64 ms from the end of the vowel.
    EXPECT_EQ(a.events[5].start, 5800 + 9200 - 3072);
    EXPECT_EQ(a.events[5].duration, 3072);
}

TEST(TypedLyrics, ExtraTypedCodaIsInsertedAfterTheNucleus)
{
    VocalAnalysis a = sungFixture();
    applyTypedWords(a, "stay beats more");
    EXPECT_EQ(eventNames(a), "SIL S T EY SIL B IY T S SIL");
    EXPECT_EQ(a.wordsText(), "S-T-EY  //  B-IY~2-T-S");
    // The detected T took the typed S (aligned at the end); the typed T was inserted after IY,
    // taking 35 % of the vowel at most its wanted 52 ms.
    EXPECT_EQ(a.events[7].start, 31000 + 9000 - 2496);
    EXPECT_EQ(a.events[7].duration, 2496);
    EXPECT_EQ(a.events[8].start, 40000);
    EXPECT_EQ(a.syllables[1].text, "beats");
}

TEST(TypedLyrics, SurplusOnsetIsBorrowedAsCoda)
{
    const auto make = [] {
        VocalAnalysis a;
        a.length = 30000;
        a.events = {detected("AA", 0), detected("N", 10000), detected("AA", 11000),
                    detected("SIL", 20000)};
        return a;
    };
    // "am" asks for a coda and "ah" for no onset: the N between becomes the typed M.
    VocalAnalysis borrowed = make();
    applyTypedWords(borrowed, "am ah");
    EXPECT_EQ(eventNames(borrowed), "AE M AA SIL");
    // Without a typed coda the detected consonant stays.
    VocalAnalysis kept = make();
    applyTypedWords(kept, "a ah");
    EXPECT_EQ(eventNames(kept), "AH N AA SIL");
}

TEST(TypedLyrics, InsertedEventTakesItsTime)
{
    const auto event = [](const char* phoneme, std::int64_t start, std::int32_t duration) {
        PhonemeEvent e = detected(phoneme, start);
        e.duration = duration;
        return e;
    };
    struct Case
    {
        const char* what;
        std::vector<PhonemeEvent> events;
        std::size_t position;
        std::int32_t wanted;
        std::int64_t start;
        std::int32_t duration;
    };
    const Case cases[] = {
        {"85 % of a silence", {event("SIL", 0, 1000), event("AA", 1000, 1000)}, 1, 5000, 150, 850},
        {"capped at wanted", {event("SIL", 0, 1000), event("AA", 1000, 1000)}, 1, 100, 900, 100},
        {"35 % of a vowel", {event("AA", 0, 1000), event("AA", 1000, 1000)}, 1, 5000, 650, 350},
        {"vowel too short: from the next", {event("AA", 0, 91), event("AA", 91, 1000)}, 1, 5000, 91, 350},
        {"silence too short: from the next", {event("SIL", 0, 37), event("AA", 37, 100)}, 1, 5000, 37, 35},
        {"a consonant gives nothing", {event("T", 0, 1000), event("AA", 1000, 91)}, 1, 5000, 1000, 0},
        {"at the end", {event("T", 0, 1000)}, 1, 5000, 1000, 0},
        {"first in the list", {event("AA", 0, 1000)}, 0, 5000, 0, 350},
        {"empty list", {}, 0, 5000, 0, 0},
    };
    for (const Case& c : cases)
    {
        std::vector<PhonemeEvent> events = c.events;
        const std::int64_t totalBefore = [&] {
            std::int64_t t = 0;
            for (const PhonemeEvent& e : events)
                t += e.duration;
            return t;
        }();
        EXPECT_EQ(insertPhonemeEvent(events, c.position, id("S"), c.wanted), c.position) << c.what;
        ASSERT_EQ(events.size(), c.events.size() + 1) << c.what;
        const PhonemeEvent& e = events[c.position];
        EXPECT_EQ(e.phoneme, id("S")) << c.what;
        EXPECT_EQ(e.start, c.start) << c.what;
        EXPECT_EQ(e.duration, c.duration) << c.what;
        EXPECT_EQ(e.index, -1) << c.what;
        std::int64_t totalAfter = 0;
        for (const PhonemeEvent& x : events)
            totalAfter += x.duration;
        EXPECT_EQ(totalAfter, totalBefore) << c.what << ": time is taken, never made";
    }
}

TEST(TypedLyrics, AnalysisFromEmptyText)
{
    const VocalAnalysis a = analysisFromText("", 48000.0, 0.5, 60);
    ASSERT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.events[0].duration, 2880);
    EXPECT_EQ(a.events[1].start, 2880);
    EXPECT_EQ(a.events[1].duration, 14400);
    EXPECT_EQ(a.length, 2880 + 14400);
    EXPECT_EQ(a.hop, 192);
    EXPECT_TRUE(a.syllables.empty());
    EXPECT_TRUE(a.notes.empty());
    EXPECT_EQ(a.frames.size(), static_cast<std::size_t>(a.length / a.hop + 1));
}

TEST(TypedLyrics, AnalysisFromOneSyllable)
{
    const VocalAnalysis a = analysisFromText("la", 48000.0, 0.5, 60);
    const std::int64_t l = 2340; // trunc(65 ms x 0.75) at 48 kHz
    ASSERT_EQ(eventNames(a), "SIL L AA SIL");
    EXPECT_EQ(a.events[1].start, 2880);
    EXPECT_EQ(a.events[1].duration, l);
    EXPECT_EQ(a.events[2].start, 2880 + l);
    EXPECT_EQ(a.events[2].duration, 24000 - l);
    EXPECT_EQ(a.events[2].syllableRole, 2);
    ASSERT_EQ(a.notes.size(), 1u);
    EXPECT_EQ(a.notes[0].start, 2880 + l);
    EXPECT_EQ(a.notes[0].length, 24000 - l);
    EXPECT_EQ(a.notes[0].pitch, 60);
    EXPECT_FLOAT_EQ(a.notes[0].level, 0.8f);
    EXPECT_EQ(a.length, 2880 + 24000 + 14400);
    ASSERT_EQ(a.syllables.size(), 1u);
    EXPECT_EQ(a.syllables[0].text, "la");
    EXPECT_EQ(a.lyrics, "la");
    EXPECT_EQ(a.wordsText(), "L-AA");
    for (const PhonemeEvent& e : a.events)
        EXPECT_EQ(e.fromLyrics, 1);
}

TEST(TypedLyrics, ConsonantsFillAtMostSixtyPercent)
{
    // S T R AA NG K T S: g far above the budget, so every consonant and closure is scaled.
    for (double seconds : {0.5, 0.1})
    {
        const VocalAnalysis a = analysisFromText("[S T R AA NG K T S]", 48000.0, seconds, 67);
        const std::int64_t perSyllable = static_cast<std::int64_t>(48000.0 * seconds);
        std::int64_t consonants = 0, vowel = 0;
        for (std::size_t i = 1; i + 1 < a.events.size(); ++i)
            (a.events[i].syllableRole == 2 ? vowel : consonants) += a.events[i].duration;
        // Each of the ten scaled pieces (seven consonants, three closures) truncates.
        EXPECT_NEAR(static_cast<double>(consonants), perSyllable * 0.6, 10.0) << seconds;
        EXPECT_NEAR(static_cast<double>(vowel), std::max(2880.0, perSyllable * 0.4), 1.0) << seconds;
        EXPECT_EQ(a.notes[0].pitch, 67);
    }
}

TEST(TypedLyrics, PhraseMarksPause)
{
    const VocalAnalysis a = analysisFromText("la, la", 48000.0, 0.5, 60);
    ASSERT_EQ(eventNames(a), "SIL L AA SIL L AA SIL");
    EXPECT_EQ(a.events[3].duration, 16800); // 0.35 s
    EXPECT_EQ(a.wordsText(), "L-AA  //  L-AA");
    EXPECT_EQ(a.phrases.size(), 2u);
}

} // namespace
} // namespace torvalune
