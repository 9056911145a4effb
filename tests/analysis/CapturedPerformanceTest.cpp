/*
 * Checks how a performance is put together from a vocal analysis, a typed lyric, raw audio or a
 * live capture. Several cases start from one hand-built analysis at 1000 Hz, where samples read as
 * milliseconds, and compare windows, harmony notes, key, chords and summary text with worked
 * values. Options change step by step within a case to show which source wins. Where a result
 * should come from key detection or implied chords, the test calls that function on the same notes
 * and compares.
 */
#include "analysis/CapturedPerformance.h"

#include "analysis/fixtures/NoteBuilders.h"
#include "analysis/analyser/CaptureAnalyser.h"
#include "analysis/theory/ChordsForMelody.h"
#include "analysis/records/Ctl1.h"
#include "analysis/theory/KeyDetection.h"
#include "analysis/lyrics/TypedLyrics.h"
#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <locale>
#include <string>
#include <vector>

namespace torvalune {
namespace {

// Groups of one digit parted by '.', with ',' as the decimal point, so numbers formatted through
// this facet look clearly different: 2.56 becomes 2,56 and 100 becomes 1.0.0.
struct CommaNumpunct : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\1"; }
};

SungNote note(std::int64_t start, std::int32_t length, std::int32_t pitch, bool joined = false)
{
    SungNote n = test::sungNote(start, length, pitch);
    n.level = 0.7f;
    n.joined = joined ? 1 : 0;
    return n;
}

PhonemeEvent event(const char* phoneme, std::int64_t start)
{
    PhonemeEvent e = test::phonemeEvent(phoneme, start);
    e.strength = 0.5f;
    e.confidence = 0.5f;
    return e;
}

bool sameWindows(const std::vector<TimeWindow>& a, const std::vector<TimeWindow>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].delay != b[i].delay)
            return false;
    return true;
}

std::string windowsText(const std::vector<TimeWindow>& windows)
{
    std::string out;
    for (const TimeWindow& w : windows)
        out += "(" + std::to_string(w.start) + "," + std::to_string(w.end) + ","
               + std::to_string(w.delay) + ")";
    return out;
}

// At 1000 Hz one sample is a millisecond. Three phrases: three syllables with onsets 0.3 s and
// 0.5 s apart, ending at 1.3 s; 0.6 s of silence; one syllable with two notes ending at 2.9 s;
// 0.8 s of silence; one syllable ending at 4.7 s; the recording ends at 5 s.
VocalAnalysis phrasesFixture()
{
    VocalAnalysis a;
    a.sampleRate = 1000.0;
    a.hop = 16;
    a.length = 5000;
    // The first phrase's vowels begin at 200, 500 and 1000, which gives the onset intervals of 300
    // and 500 samples. The consonant at 100 comes before the first note, and the expected windows
    // start at the note.
    a.events = {event("SIL", 0),    event("L", 100),    event("AA", 200),  event("L", 450),
                event("AA", 500),   event("L", 950),    event("AA", 1000), event("SIL", 1300),
                event("AA", 1900),  event("SIL", 2900), event("AA", 3700), event("SIL", 4700)};
    a.notes = {note(200, 250, 60),  note(500, 250, 62),  note(1000, 250, 64),
               note(1900, 500, 65), note(2400, 400, 65), note(3700, 1000, 67)};
    return a;
}

TEST(CapturedPerformance, MergeRunNotes)
{
    // At 1000 Hz the run threshold is 120 samples.
    struct Case
    {
        const char* what;
        std::vector<SungNote> notes;
        std::vector<std::pair<std::int64_t, std::int32_t>> merged; // start, length
    };
    // A joined note is absorbed when its gap is under the threshold and it either repeats the held
    // pitch or lasts less than 120 samples before its end or the next start. A gap of exactly 120
    // is already too long. In the run case the last note, 900 long, still merges because its pitch
    // is compared with the held 60, not with the 64 just absorbed. The merged end is the later of
    // the two ends: 1050 + 100 gives 1150, while a note ending at 150 leaves 1000 as it is.
    const Case cases[] = {
        {"same pitch, joined, 50 ms after", {note(0, 1000, 60), note(1050, 1000, 60, true)},
         {{0, 2050}}},
        {"other pitch, long", {note(0, 1000, 60), note(1050, 1000, 62, true)},
         {{0, 1000}, {1050, 1000}}},
        {"other pitch, short", {note(0, 1000, 60), note(1050, 100, 62, true)}, {{0, 1150}}},
        {"cut short by the next note",
         {note(0, 1000, 60), note(1050, 1000, 62, true), note(1100, 500, 64)},
         {{0, 2050}, {1100, 500}}},
        {"not joined", {note(0, 1000, 60), note(1050, 1000, 60)}, {{0, 1000}, {1050, 1000}}},
        {"gap too long", {note(0, 1000, 60), note(1120, 1000, 60, true)},
         {{0, 1000}, {1120, 1000}}},
        {"a run into one note",
         {note(0, 1000, 60), note(1000, 50, 62, true), note(1050, 50, 64, true),
          note(1100, 900, 60, true)},
         {{0, 2000}}},
        {"never shortens", {note(0, 1000, 60), note(100, 50, 62, true)}, {{0, 1000}}},
        {"a joined first note stays", {note(0, 50, 60, true)}, {{0, 50}}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases)
    {
        const std::vector<SungNote> out = mergeRunNotes(c.notes, 1000.0);
        ASSERT_EQ(out.size(), c.merged.size()) << c.what;
        for (std::size_t i = 0; i < out.size(); ++i)
        {
            EXPECT_EQ(out[i].start, c.merged[i].first) << c.what;
            EXPECT_EQ(out[i].length, c.merged[i].second) << c.what;
        }
    }
}

TEST(CapturedPerformance, WindowsFromPhrases)
{
    const VocalAnalysis analysis = phrasesFixture();
    const auto p = performanceFromAnalysis(analysis, TakeOptions{}, false);
    ASSERT_EQ(p->analysis.phrases.size(), 3u);
    EXPECT_EQ(p->sampleRate, 1000.0);
    // 0.6 s after the first phrase leaves no room (0.6 - 0.24 < 0.5). 0.8 s after the second
    // leaves 0.56 s: its notes there are all joined, so the first of them starts the copy, which
    // is delayed to start 0.12 s after the phrase. The last phrase counts the rest of the
    // recording plus 10 s of silence.
    EXPECT_EQ(windowsText(p->gapWindows), "(2400,2900,620)(3700,4700,1120)");
    // Tail and phrase windows have no delay and run from a phrase's first note to its end, even
    // for the first phrase, which has no gap window.
    EXPECT_EQ(windowsText(p->tailWindows), "(200,1300,0)(1900,2900,0)(3700,4700,0)");
    EXPECT_EQ(windowsText(p->phraseWindows), "(200,1300,0)(1900,2900,0)(3700,4700,0)");
    // Onset intervals 0.3 s and 0.5 s: the upper middle value.
    EXPECT_DOUBLE_EQ(p->typicalNoteInterval, 0.5);
    // The joined 2.4 s note of the same pitch is merged into the harmony line.
    EXPECT_EQ(p->harmonyNotes.size(), 5u);
    // From 1900 to the end of the note that starts at 2400: 2400 + 400 - 1900 = 900.
    EXPECT_EQ(p->harmonyNotes[3].length, 900);
    EXPECT_EQ(p->analysis.notes.size(), 6u);

    TakeOptions runs;
    // With runs copied, the harmony line keeps all six notes, and the gap windows come out the
    // same as before.
    runs.copyRuns = true;
    const auto q = performanceFromAnalysis(analysis, runs, false);
    EXPECT_EQ(q->harmonyNotes.size(), 6u);
    EXPECT_TRUE(sameWindows(q->gapWindows, p->gapWindows));
}

TEST(CapturedPerformance, NoPhrasesNoWindows)
{
    const auto p = performanceFromAnalysis(VocalAnalysis{}, TakeOptions{}, true);
    EXPECT_TRUE(p->gapWindows.empty());
    EXPECT_TRUE(p->tailWindows.empty());
    EXPECT_TRUE(p->phraseWindows.empty());
    EXPECT_DOUBLE_EQ(p->typicalNoteInterval, 0.45);
    EXPECT_EQ(p->detectedKey.root, 0);
    EXPECT_EQ(p->detectedKey.scale, 0);
    EXPECT_TRUE(p->chords.empty());
    EXPECT_EQ(p->chordSource, kChordsImplied);
}

// A key given in the options is taken with full confidence and leaves no note uncertain, but
// detection still runs and its result is stored beside it. Without a given key, the detected one
// becomes the working key.
TEST(CapturedPerformance, GivenKeyWinsAndDetectionIsKept)
{
    TakeOptions options;
    options.key = 5;
    options.scale = 1;
    const auto p = performanceFromAnalysis(phrasesFixture(), options, false);
    EXPECT_EQ(p->key.root, 5);
    EXPECT_EQ(p->key.scale, 1);
    EXPECT_EQ(p->keyConfidence, 1.0f);
    EXPECT_EQ(p->uncertainNotes, 0);
    const KeyEstimate detected = detectKeyFromNotes(p->analysis.notes, 1000.0);
    EXPECT_EQ(p->detectedKey.root, detected.root);
    EXPECT_EQ(p->detectedKey.scale, detected.scale);
    EXPECT_EQ(p->detectedKeyConfidence, detected.confidence);

    const auto q = performanceFromAnalysis(phrasesFixture(), TakeOptions{}, false);
    EXPECT_EQ(q->key.root, detected.root);
    EXPECT_EQ(q->keyConfidence, detected.confidence);
}

// Recorded chords win over typed ones, and typed ones over chords implied by the melody. The
// options object is reused, so each step takes away the source that won before.
TEST(CapturedPerformance, ChordSourcesInOrder)
{
    ChordEvent recorded;
    recorded.start = 0;
    recorded.end = 5000;
    recorded.chord.root = 9;
    recorded.chord.type = 1;

    TakeOptions options;
    options.typedChords = "C F";
    options.secondsPerChord = 1.0;
    options.recordedChords = {recorded};
    auto p = performanceFromAnalysis(phrasesFixture(), options, false);
    EXPECT_EQ(p->chordSource, kChordsRecorded);
    ASSERT_EQ(p->chords.size(), 1u);
    EXPECT_EQ(p->chords[0].chord.root, 9);
    EXPECT_EQ(p->chordConfidence, 1.0f);

    options.recordedChords.clear();
    p = performanceFromAnalysis(phrasesFixture(), options, false);
    EXPECT_EQ(p->chordSource, kChordsTyped);
    EXPECT_EQ(p->chordConfidence, 1.0f);
    ASSERT_FALSE(p->chords.empty());
    // Laid out from the first note (0.2 s); the first chord also covers the lead-in.
    EXPECT_EQ(p->chords[0].start, 0);
    EXPECT_EQ(p->chords[0].end, 1200);
    EXPECT_EQ(p->chords.back().end, 5000);

    // With no notes the list starts at sample 0.
    const auto empty = performanceFromTypedLyrics("", 48000.0, options);
    ASSERT_EQ(empty->chords.size(), 1u);
    EXPECT_EQ(empty->chords[0].start, 0);
    EXPECT_EQ(empty->chords[0].end, 17280); // the whole 0.36 s analysis

    // Text that yields no chords counts as no typed list, so the choice falls through to the
    // implied chords.
    options.typedChords = "not chords at all";
    p = performanceFromAnalysis(phrasesFixture(), options, false);
    EXPECT_EQ(p->chordSource, kChordsImplied);
    for (const ChordEvent& c : p->chords)
        EXPECT_EQ(c.chord.confidence, p->chordConfidence);
    // Implied chords are worked out from the harmony line, so the comparison needs a copy of the
    // analysis with its notes replaced.
    VocalAnalysis working = p->analysis;
    working.notes = p->harmonyNotes;
    const ImpliedChordResult implied = impliedChords(working, p->key, 1.1, p->uncertainNotes);
    // An unsure key costs at most half of the fit: key confidence 0 leaves 0.5 of it, and
    // confidence 0.4 with a fit of 0.8 gives 0.7 * 0.8 = 0.56.
    EXPECT_FLOAT_EQ(p->chordConfidence, (p->keyConfidence * 0.5f + 0.5f) * implied.fit);
    EXPECT_EQ(p->chords.size(), implied.events.size());
}

TEST(CapturedPerformance, TypedLyricsPerformance)
{
    const auto p = performanceFromTypedLyrics("la la la", 48000.0, TakeOptions{});
    EXPECT_TRUE(p->fromTypedLyrics);
    EXPECT_EQ(p->options.typedLyrics, "la la la");
    EXPECT_EQ(p->sampleRate, 48000.0);
    ASSERT_EQ(p->analysis.notes.size(), 3u);
    for (const SungNote& n : p->analysis.notes)
        EXPECT_EQ(n.pitch, 60);
    EXPECT_EQ(p->analysis.syllables[0].text, "la");
    const KeyEstimate detected = detectKeyFromNotes(p->analysis.notes, 48000.0);
    EXPECT_EQ(p->key.root, detected.root);
    EXPECT_EQ(p->key.scale, detected.scale);
    EXPECT_EQ(p->summaryText().rfind("Typed lyrics: ", 0), 0u);
}

// The last argument decides whether typed words replace the phonemes that were heard. The five
// typed syllables fall on phrases of three, one and one; in the text '|' parts syllables, '//'
// parts phrases and '~2' marks a syllable held over two notes. With false, the same options leave
// the words alone.
TEST(CapturedPerformance, TypedWordsOnAKeptAnalysis)
{
    TakeOptions options;
    options.typedLyrics = "ta na ma me me";
    const auto applied = performanceFromAnalysis(phrasesFixture(), options, true);
    EXPECT_EQ(applied->analysis.lyrics, options.typedLyrics);
    EXPECT_EQ(applied->analysis.wordsText(), "T-AH | N-AA | M-AH  //  M-IY~2  //  M-IY");
    const auto kept = performanceFromAnalysis(phrasesFixture(), options, false);
    EXPECT_EQ(kept->analysis.wordsText(), "L-AA | L-AA | L-AA  //  AA~2  //  AA");
    EXPECT_FALSE(kept->fromTypedLyrics);
}

// A sung phrase of two held notes (A3 then B3), harmonics falling off like a voice, between
// silences.
std::vector<float> sungPhrase(double rate)
{
    std::vector<float> out(static_cast<std::size_t>(rate * 2.4), 0.0f);
    const double pi = 3.14159265358979323846;
    // Phase starts at zero for each tone; the fades bring both tones to nothing at 1.1 s, so the
    // restart makes no click.
    const auto tone = [&](double from, double to, double hz) {
        double phase = 0.0;
        for (auto i = static_cast<std::size_t>(from * rate); i < static_cast<std::size_t>(to * rate); ++i)
        {
            phase += 2.0 * pi * hz / rate;
            double v = 0.0;
            // The 1 / h^2 weights add up to about 1.56 over twelve harmonics, so the 0.3 scale
            // keeps the peak below 0.47.
            for (int h = 1; h <= 12; ++h)
                v += std::sin(phase * h) / (h * h);
            const double t = static_cast<double>(i) / rate;
            const double fade = std::min({1.0, (t - from) / 0.02, (to - t) / 0.02});
            out[i] = static_cast<float>(0.3 * fade * v);
        }
    };
    tone(0.3, 1.1, 220.0);
    tone(1.1, 1.9, 246.94);
    return out;
}

TEST(CapturedPerformance, LearnedFromAudioAndFromCapture)
{
    const double rate = 48000.0;
    const std::vector<float> audio = sungPhrase(rate);
    const int count = static_cast<int>(audio.size());
    TakeOptions options;
    options.typedLyrics = "la la";

    const auto p = performanceFromAudio(audio.data(), count, rate, options);
    EXPECT_FALSE(p->fromTypedLyrics);
    EXPECT_EQ(p->sampleRate, rate);
    EXPECT_EQ(p->analysis.lyrics, "la la");
    ASSERT_FALSE(p->analysis.notes.empty());
    EXPECT_EQ(p->summaryText().rfind("Captured vocal: ", 0), 0u);
    EXPECT_FALSE(p->chords.empty());

    auto analyser = makeCaptureAnalyser(rate);
    analyser->feed(audio.data(), count);
    const auto q = performanceFromCapture(audio.data(), count, rate, options, *analyser);
    EXPECT_EQ(q->summaryText(), p->summaryText());
    EXPECT_EQ(writeCtl1(q->analysis), writeCtl1(p->analysis));

    // The kept analysis, written and read back, arranges to the same performance.
    VocalAnalysis restored;
    ASSERT_TRUE(readCtl1(restored, writeCtl1(p->analysis)));
    // The frames are copied over separately, so the comparison does not rely on the written form
    // to carry them.
    restored.frames = p->analysis.frames;
    const auto r = performanceFromAnalysis(restored, options, false);
    EXPECT_EQ(r->summaryText(), p->summaryText());
}

// With nothing to sing, the 0.06 s lead and 0.3 s tail remain, which gives 0.36 s. The summary
// keeps its lines, with zero counts and no chord names.
TEST(CapturedPerformance, SummaryOfAnEmptyTypedLyric)
{
    const auto p = performanceFromTypedLyrics("", 48000.0, TakeOptions{});
    const std::string expected =
        "Typed lyrics: 0.36 s, 0 notes, 0 syllables, 0 phrases\n"
        "Key C Major (confidence 0%), chords: implied by melody (key / scale fallback) "
        "(confidence 0%)\n"
        "Chords:\n"
        "Takes:  1: 0%  2: 0%  3: 0%  4: 0%\n"
        "Words: ";
    EXPECT_EQ(p->summaryText(), expected);
}

TEST(CapturedPerformance, SummaryOfAShortTypedLyric)
{
    TakeOptions options;
    options.key = 7;
    options.scale = 0;
    options.typedChords = "G D";
    const auto p = performanceFromTypedLyrics("Hello, world!", 48000.0, options);

    // The scores are read from the performance itself, so only their format is fixed here: takes
    // count from 1, and percentages are cut down, not rounded, so 0.559 reads 55%.
    std::string takes;
    for (int k = 0; k < 4; ++k)
        takes += "  " + std::to_string(k + 1) + ": "
                 + std::to_string(static_cast<int>(p->takes[k].score.total * 100.0f)) + "%";
    // 2.56 s: 0.06 s lead, three half-second syllables, two 0.35 s phrase pauses, 0.3 s tail.
    const std::string expected =
        "Typed lyrics: 2.56 s, 3 notes, 3 syllables, 2 phrases\n"
        "Key G Major (confidence 100%), chords: typed chord list (confidence 100%)\n"
        "Chords: G D\n"
        "Takes:" + takes + "\n"
        "Words: HH-EH | L-OW  //  W-ER-L-D";
    EXPECT_EQ(p->summaryText(), expected);
    EXPECT_GT(p->takes[0].segments.size(), 0u);

    // The host's locale does not reach the text.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
    // Written while the comma locale is global, since a stream made inside summaryText would pick
    // it up by default.
    const std::string underComma = p->summaryText();
    // Put back before the check, so that failure text and later tests do not run under the comma
    // locale.
    std::locale::global(previous);
    EXPECT_EQ(underComma, expected);
}

// Thirty chords go past the limit, so the line stops after 24 names, two rounds of the twelve
// roots, and ends in dots. The chords also run past the 17280 samples of the empty analysis and
// are still listed.
TEST(CapturedPerformance, SummaryShowsAtMost24Chords)
{
    TakeOptions options;
    for (int i = 0; i < 30; ++i)
    {
        ChordEvent c;
        c.start = i * 1000;
        c.end = (i + 1) * 1000;
        c.chord.root = i % 12;
        options.recordedChords.push_back(c);
    }
    const auto p = performanceFromTypedLyrics("", 48000.0, options);
    const std::string summary = p->summaryText();
    // The search is case-sensitive, so it passes over 'chords:' in the key line and finds the
    // chord line.
    const std::string line = summary.substr(summary.find("Chords:"),
                                            summary.find("\nTakes:") - summary.find("Chords:"));
    EXPECT_EQ(line, "Chords: C C# D Eb E F F# G Ab A Bb B C C# D Eb E F F# G Ab A Bb B ...");

    // Exactly 24 is within the limit and must not show the dots.
    options.recordedChords.resize(24);
    const std::string full = performanceFromTypedLyrics("", 48000.0, options)->summaryText();
    EXPECT_EQ(full.find(" ..."), std::string::npos);
}

} // namespace
} // namespace torvalune
