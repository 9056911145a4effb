/*
 * Runs the capture analyser on synthetic voice signals, and its cleanup passes on small hand-made
 * inputs. The stream cases rest on one rule: feed gets the buffer from its start with the total
 * captured so far, consumes whole blocks of 4096 samples, and leaves the rest to finish, which
 * adds a silent tail. The later cases call the note, event and vowel passes one at a time, so each
 * rule shows without the others.
 */
#include "analysis/analyser/CaptureAnalyser.h"

#include "analysis/fixtures/NoteBuilders.h"
#include "analysis/fixtures/SyntheticVoice.h"
#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

#include <cstring>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

std::int64_t at(double seconds)
{
    return static_cast<std::int64_t>(seconds * kRate);
}

// The vowels lie at 0.2 to 0.7 s, 0.79 to 1.19 s and 1.54 to 2.04 s, with the noise between the
// first two. Later checks use these times.
std::vector<float> phrase()
{
    test::SyntheticVoice v(kRate);
    v.silence(0.2);
    v.vowel(0.5, 150.0, 730, 1090, 2440, 0.5);
    v.noise(0.09, 4000.0, 0.3);
    v.vowel(0.4, 165.0, 530, 1840, 2480, 0.6);
    v.silence(0.35);
    v.vowel(0.5, 196.0, 270, 2290, 3010, 0.8);
    v.silence(0.4);
    return v.samples();
}

// Frames are compared byte by byte, so even a last-bit difference fails, while syllables and
// phrases are compared only by count. A failed ASSERT leaves this helper but not the test that
// called it.
void expectSameAnalysis(const VocalAnalysis& a, const VocalAnalysis& b)
{
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.hop, b.hop);
    EXPECT_EQ(a.length, b.length);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    EXPECT_EQ(std::memcmp(a.frames.data(), b.frames.data(), a.frames.size() * sizeof(AnalysisFrame)), 0);
    ASSERT_EQ(a.events.size(), b.events.size());
    for (std::size_t i = 0; i < a.events.size(); ++i)
    {
        EXPECT_EQ(a.events[i].phoneme, b.events[i].phoneme);
        EXPECT_EQ(a.events[i].start, b.events[i].start);
        EXPECT_EQ(a.events[i].duration, b.events[i].duration);
    }
    ASSERT_EQ(a.notes.size(), b.notes.size());
    for (std::size_t i = 0; i < a.notes.size(); ++i)
    {
        EXPECT_EQ(a.notes[i].pitch, b.notes[i].pitch);
        EXPECT_EQ(a.notes[i].start, b.notes[i].start);
        EXPECT_EQ(a.notes[i].length, b.notes[i].length);
        EXPECT_EQ(a.notes[i].cents, b.notes[i].cents);
    }
    EXPECT_EQ(a.syllables.size(), b.syllables.size());
    EXPECT_EQ(a.phrases.size(), b.phrases.size());
}

TEST(CaptureAnalyser, FeedsWholeBlocksAndFinishesWithTheTail)
{
    test::SyntheticVoice v(kRate);
    v.vowel(10000 / kRate, 150.0, 730, 1090, 2440, 0.5);
    const std::vector<float>& x = v.samples();
    // The segment length is cut down from a product of doubles, so this confirms the 10000 samples
    // that the sums below rely on.
    ASSERT_EQ(x.size(), 10000u);

    std::unique_ptr<CaptureAnalyser> capture = makeCaptureAnalyser(kRate);
    EXPECT_EQ(capture->sampleRate(), kRate);
    // One sample short of a block, so nothing is consumed yet.
    capture->feed(x.data(), 4095);
    EXPECT_EQ(capture->consumed(), 0);
    // 10000 is the new total, not an added amount, so two blocks are taken and 1808 samples wait.
    capture->feed(x.data(), 10000);
    EXPECT_EQ(capture->consumed(), 8192);
    // The same total again brings no new block and must not consume old samples twice.
    capture->feed(x.data(), 10000);
    EXPECT_EQ(capture->consumed(), 8192);

    const VocalAnalysis a = capture->finish(x.data(), 10000);
    EXPECT_EQ(a.sampleRate, kRate);
    EXPECT_EQ(a.hop, 192);
    EXPECT_EQ(a.length, 10000 + 21120);
    // 31120 / 192 gives 162 whole hops, and less 4 makes 158 frames; the tail alone gives 110 - 4
    // = 106 further down.
    EXPECT_EQ(a.frames.size(), static_cast<std::size_t>((10000 + 21120) / 192 - 4));
    ASSERT_FALSE(a.events.empty());
    EXPECT_EQ(a.events[0].start, 0); // the vowel starts at once, so no silence is put before it
    ASSERT_EQ(a.notes.size(), 1u);
    EXPECT_GT(a.notes[0].length, 0); // closed once the tail's silence ends it
    EXPECT_LT(a.notes[0].start + a.notes[0].length, 10000 + 10 * 192);
    destroyCaptureAnalyser(capture);
    EXPECT_EQ(capture, nullptr);

    // No audio at all is valid input, even with a null pointer: the tail alone is analysed, as one
    // silence over its whole length.
    const VocalAnalysis empty = analyseVocal(nullptr, 0, kRate);
    EXPECT_EQ(empty.length, 21120);
    EXPECT_EQ(empty.frames.size(), static_cast<std::size_t>(21120 / 192 - 4));
    ASSERT_EQ(empty.events.size(), 1u);
    EXPECT_EQ(empty.events[0].phoneme, 0);
    EXPECT_EQ(empty.events[0].duration, 21120);
    EXPECT_TRUE(empty.notes.empty());
}

TEST(CaptureAnalyser, StreamedCaptureEqualsTheWholeBufferAnalysis)
{
    const std::vector<float> x = phrase();
    const auto count = static_cast<std::int32_t>(x.size());
    std::unique_ptr<CaptureAnalyser> capture = makeCaptureAnalyser(kRate);
    // Steps of 3000 do not line up with blocks of 4096, so block edges fall inside the steps, and
    // the first call passes a total of 0. The last total stays below count, which leaves the rest
    // to finish.
    for (std::int32_t captured = 0; captured < count; captured += 3000)
        capture->feed(x.data(), captured);
    EXPECT_EQ(capture->consumed() % 4096, 0);
    const VocalAnalysis streamed = capture->finish(x.data(), count);
    const VocalAnalysis whole = analyseVocal(x.data(), count, kRate);
    expectSameAnalysis(streamed, whole);
}

TEST(CaptureAnalyser, FinishedAnalysisIsCleanedUp)
{
    const std::vector<float> x = phrase();
    const VocalAnalysis a = analyseVocal(x.data(), static_cast<std::int32_t>(x.size()), kRate);

    ASSERT_EQ(a.notes.size(), 3u);
    // 150, 165 and 196 Hz are 50.37, 52.02 and 54.98 as MIDI pitches, each rounded to the nearest
    // note.
    const std::int32_t pitches[] = {50, 52, 55};
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(a.notes[i].pitch, pitches[i]);
        EXPECT_GT(a.notes[i].length, 0);
        EXPECT_GT(a.notes[i].level, 0.3f);
        EXPECT_GE(a.notes[i].syllable, 0);
    }
    EXPECT_NEAR(a.notes[0].cents, 37.0f, 3.0f); // 150 Hz is 50.37
    EXPECT_NEAR(a.notes[2].cents, -2.0f, 3.0f); // 196 Hz is 54.98

    // Events in order from a leading silence, numbered, with their vowels decided from the frames.
    ASSERT_GE(a.events.size(), 4u);
    EXPECT_EQ(a.events[0].start, 0);
    bool sawAA = false, sawIY = false, sawNoise = false;
    for (std::size_t i = 0; i < a.events.size(); ++i)
    {
        const PhonemeEvent& e = a.events[i];
        EXPECT_EQ(e.index, static_cast<std::int32_t>(i));
        if (i > 0)
        {
            EXPECT_GT(e.start, a.events[i - 1].start);
        }
        sawAA |= e.phoneme == 2 && e.start < at(0.7);
        sawIY |= e.phoneme == 9 && e.start > at(1.5);
        sawNoise |= (e.phoneme == 29 || e.phoneme == 30) && e.start > at(0.65) && e.start < at(0.8);
    }
    EXPECT_TRUE(sawAA);
    EXPECT_TRUE(sawIY);
    EXPECT_TRUE(sawNoise); // 90 ms of noise stays a sibilant
    EXPECT_GE(a.syllables.size(), 3u);
    // The 90 ms of noise does not break a phrase; the 0.35 s silence does.
    EXPECT_EQ(a.phrases.size(), 2u);
    // Frames point into the event list, so no index may lie past the end of the final list.
    for (const AnalysisFrame& f : a.frames)
        ASSERT_LT(f.eventIndex, static_cast<std::int32_t>(a.events.size()));
}

TEST(CaptureAnalyser, ShortAndRepeatedNotesAreCleanedUp)
{
    auto note = [](std::int64_t start, std::int32_t length, std::int32_t pitch, bool joined) {
        SungNote n = test::sungNote(start, length, pitch);
        n.joined = joined ? 1 : 0;
        return n;
    };
    struct Case
    {
        const char* name;
        std::vector<SungNote> in;
        std::vector<SungNote> out;
    };
    // A note of 1000 samples is too short to keep. If the next note is near, the result has the
    // short note's start and joined flag but the next one's pitch, ending at 2000 + 10000 = 12000;
    // across a gap of 9000 the short note is dropped. At 5000 samples a semitone step into a
    // joined note is merged, a whole tone is not. A repeated pitch merges when joined, from 0 to
    // 11000 + 10000 = 21000, and stays apart when it has its own attack.
    const Case cases[] = {
        {"short note absorbed by the next", {note(0, 1000, 60, false), note(2000, 10000, 62, true)},
         {note(0, 12000, 62, false)}},
        {"short note far from the next dropped", {note(0, 1000, 60, false), note(10000, 10000, 62, false)},
         {note(10000, 10000, 62, false)}},
        {"semitone wobble into a joined note", {note(0, 5000, 60, false), note(5000, 10000, 61, true)},
         {note(0, 15000, 61, false)}},
        {"long enough and not a wobble", {note(0, 5000, 60, false), note(5000, 10000, 62, true)},
         {note(0, 5000, 60, false), note(5000, 10000, 62, true)}},
        {"joined repeat extends the note", {note(0, 10000, 60, false), note(11000, 10000, 60, true)},
         {note(0, 21000, 60, false)}},
        {"new attack on the same pitch stays", {note(0, 10000, 60, false), note(11000, 10000, 60, false)},
         {note(0, 10000, 60, false), note(11000, 10000, 60, false)}},
    };
    for (const Case& c : cases)
    {
        const std::vector<SungNote> out = cleanShortNotes(c.in, kRate);
        ASSERT_EQ(out.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i)
        {
            EXPECT_EQ(out[i].start, c.out[i].start) << c.name;
            EXPECT_EQ(out[i].length, c.out[i].length) << c.name;
            EXPECT_EQ(out[i].pitch, c.out[i].pitch) << c.name;
            EXPECT_EQ(out[i].joined, c.out[i].joined) << c.name;
        }
    }
}

TEST(CaptureAnalyser, TrillIsResegmentedFromTheFrames)
{
    VocalAnalysis a;
    a.frames.resize(300);
    for (AnalysisFrame& f : a.frames)
        f.f0 = 220.0f; // MIDI 57 throughout
    std::vector<SungNote> trill;
    for (int i = 0; i < 5; ++i)
    {
        // The note list alternates between 57 and 58 while every frame says 57, so the single note
        // expected below follows the frames. It keeps the first note's start and joined flag and
        // covers all 24000 samples.
        SungNote n = test::sungNote(9600 + i * 4800, 4800, i % 2 == 0 ? 57 : 58); // 0.1 s each
        n.joined = i > 0 ? 1 : 0;
        trill.push_back(n);
    }
    const std::vector<SungNote> out = regroupTrills(trill, a);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pitch, 57);
    EXPECT_EQ(out[0].start, 9600);
    EXPECT_EQ(out[0].length, 5 * 4800);
    EXPECT_EQ(out[0].joined, 0);
    EXPECT_NEAR(out[0].cents, 0.0f, 0.01f);

    // One turn only: copied unchanged.
    const std::vector<SungNote> few(trill.begin(), trill.begin() + 3);
    const std::vector<SungNote> copied = regroupTrills(few, a);
    ASSERT_EQ(copied.size(), 3u);
    EXPECT_EQ(copied[1].pitch, 58);
}

TEST(CaptureAnalyser, EventsAreSortedAndEqualStartsCollapse)
{
    auto event = [](std::uint8_t phoneme, std::int64_t start) {
        PhonemeEvent e;
        e.index = 7;
        e.phoneme = phoneme;
        e.start = start;
        return e;
    };
    // Two events share sample 50, and the later one in the list, 37, survives. Nothing starts at
    // 0, so a silence is put there: three kept plus one added makes four.
    std::vector<PhonemeEvent> events = {event(2, 100), event(29, 50), event(37, 50), event(33, 200)};
    sortCaptureEvents(events);
    ASSERT_EQ(events.size(), 4u);
    const std::uint8_t order[] = {0, 37, 2, 33};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(events[i].phoneme, order[i]);
    EXPECT_EQ(events[0].index, -1);
    EXPECT_EQ(events[0].confidence, 1.0f);

    // With an event already at 0 no silence is added, and the later of the two still wins.
    std::vector<PhonemeEvent> atZero = {event(2, 0), event(38, 0)};
    sortCaptureEvents(atZero);
    ASSERT_EQ(atZero.size(), 1u);
    EXPECT_EQ(atZero[0].phoneme, 38);
}

TEST(CaptureAnalyser, ShortFricativesBecomeStops)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, double>> events; // name, duration in seconds
        std::vector<const char*> expected;
    };
    // Length picks the stop: 40 ms gives the unvoiced one, 20 ms the voiced one, and 60 ms is long
    // enough to stay. A voiced fricative gives a voiced stop at 40 ms too. Between a vowel and a
    // pause the fricative stays. In the last case F takes in the short S beside it, and the SH
    // that follows is judged by itself at 20 ms, giving G.
    const Case cases[] = {
        {"40 ms S between vowels", {{"AA", 0.2}, {"S", 0.04}, {"IY", 0.2}}, {"AA", "T", "IY"}},
        {"20 ms S between vowels", {{"AA", 0.2}, {"S", 0.02}, {"IY", 0.2}}, {"AA", "D", "IY"}},
        {"60 ms S stays", {{"AA", 0.2}, {"S", 0.06}, {"IY", 0.2}}, {"AA", "S", "IY"}},
        {"voiced fricative", {{"AA", 0.2}, {"Z", 0.04}, {"IY", 0.2}}, {"AA", "D", "IY"}},
        {"SH", {{"AA", 0.2}, {"SH", 0.04}, {"IY", 0.2}}, {"AA", "K", "IY"}},
        {"F", {{"AA", 0.2}, {"F", 0.04}, {"IY", 0.2}}, {"AA", "P", "IY"}},
        {"before a pause", {{"AA", 0.2}, {"S", 0.04}, {"SIL", 0.2}}, {"AA", "S", "SIL"}},
        {"after a pause", {{"SIL", 0.2}, {"S", 0.04}, {"SIL", 0.2}}, {"SIL", "T", "SIL"}},
        {"short pair merges", {{"AA", 0.2}, {"F", 0.02}, {"S", 0.02}, {"SIL", 0.2}}, {"AA", "F", "SIL"}},
        // The merged S is gone: it must not absorb the SH after it.
        {"short run", {{"AA", 0.2}, {"F", 0.02}, {"S", 0.02}, {"SH", 0.02}, {"AA", 0.2}}, {"AA", "F", "G", "AA"}},
    };
    for (const Case& c : cases)
    {
        VocalAnalysis a;
        std::int64_t t = 0;
        for (const auto& [name, seconds] : c.events)
        {
            a.events.push_back(test::phonemeEvent(name, t));
            t += at(seconds);
        }
        // The durations enter the analysis only as start times, so the last event needs the total
        // length as its end before the phrases are rebuilt.
        a.length = t;
        a.rebuildPhrases();
        shortFricativesToStops(a.events, kRate);
        ASSERT_EQ(a.events.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < a.events.size(); ++i)
        {
            EXPECT_STREQ(phonemeInfo(a.events[i].phoneme).name, c.expected[i]) << c.name;
            EXPECT_EQ(a.events[i].phonemeClass, static_cast<std::uint8_t>(phonemeInfo(a.events[i].phoneme).phonemeClass));
        }
    }
}

TEST(CaptureAnalyser, VowelsAndDiphthongsComeFromTheFrameVotes)
{
    // At 0.15 s there are 37 frames, 26 for AA and 11 for IY; at 0.10 s there are 25, split 18 and
    // 7. The proportions are close, yet the longer event becomes the diphthong, 13, and the
    // shorter one the plain vowel, 2.
    for (const auto& [seconds, expected] : {std::pair{0.15, 13}, std::pair{0.10, 2}})
    {
        VocalAnalysis a;
        const std::int32_t frames = static_cast<std::int32_t>(seconds * kRate) / 192;
        a.frames.resize(static_cast<std::size_t>(frames) + 10);
        for (std::int32_t k = 0; k < frames; ++k)
        {
            AnalysisFrame& f = a.frames[static_cast<std::size_t>(k)];
            const double p = static_cast<double>(k) / frames;
            const std::uint8_t row = p > 0.7 ? 7 : 0; // AA, then IY
            f.vowelRows[0] = f.vowelRows[1] = f.vowelRows[2] = row;
            f.loudness = 0.5f;
            f.f1 = row == 0 ? 700.0f : 300.0f;
        }
        PhonemeEvent e;
        e.phoneme = 4; // AH as emitted
        e.phonemeClass = 2;
        e.start = 0;
        e.duration = static_cast<std::int32_t>(seconds * kRate);
        a.events.push_back(e);
        resolveVowels(a);
        EXPECT_EQ(a.events[0].phoneme, expected) << seconds;
        EXPECT_EQ(a.events[0].phonemeClass, static_cast<std::uint8_t>(phonemeInfo(a.events[0].phoneme).phonemeClass));
        EXPECT_GT(a.events[0].confidence, 0.6f);
        EXPECT_GT(a.events[0].f1, 300.0f);
        EXPECT_LT(a.events[0].f1, 700.0f);
    }
}

TEST(CaptureAnalyser, NoteStatisticsComeFromTheVoicedFrames)
{
    VocalAnalysis a;
    a.frames.resize(20);
    for (std::size_t k = 0; k < 20; ++k)
    {
        AnalysisFrame& f = a.frames[k];
        // Every fourth frame is unvoiced, with f0 at 0. Counting those in the pitch would pull the
        // result far from 20 cents, so the check shows that they are left out.
        f.f0 = k % 4 == 0 ? 0.0f : 440.0f * std::exp2(0.2f / 12.0f); // 20 cents sharp of A4
        f.loudness = 0.6f;
        f.vibratoRate = 5.5f;
        f.vibratoDepth = 20.0f;
    }
    a.notes.push_back(test::sungNote(0, 20 * 192, 69));
    noteStatistics(a);
    EXPECT_NEAR(a.notes[0].cents, 20.0f, 0.1f);
    EXPECT_FLOAT_EQ(a.notes[0].level, 0.6f);
    EXPECT_FLOAT_EQ(a.notes[0].vibratoRate, 5.5f);
    EXPECT_FLOAT_EQ(a.notes[0].vibratoDepth, 20.0f);
}

} // namespace
} // namespace torvalune
