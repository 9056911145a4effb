/*
 * Checks what VocalAnalysis derives from its events and notes. rebuildPhrases groups events into
 * syllables and phrases, fills in their durations and roles and assigns each note to a syllable;
 * stampVowels, synthesizeFrames and restoreFrames then deal with the frames. None of this follows
 * by itself when the lists change, so the tests fill in events or notes first and call the method
 * afterwards, again after an edit. Times are given in seconds and converted by the same helper in
 * both input and expectation.
 */
#include "analysis/records/VocalAnalysis.h"

#include "analysis/fixtures/NoteBuilders.h"
#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

// Drops fractions of a sample. Expected values use it too, so both sides are rounded alike.
std::int64_t at(double seconds)
{
    return static_cast<std::int64_t>(seconds * kRate);
}

// Events from (phoneme name, start in seconds); the analysis ends at endSeconds.
VocalAnalysis analysisOf(std::initializer_list<std::pair<const char*, double>> events, double endSeconds)
{
    VocalAnalysis a;
    // The length matters to the last event, which has no successor and lasts until here.
    a.length = at(endSeconds);
    for (const auto& [name, start] : events)
        a.events.push_back(test::phonemeEvent(name, at(start)));
    return a;
}

std::string names(const std::vector<PhonemeRef>& refs)
{
    // An empty list gives an empty string, so a test can state that there is no onset or coda.
    std::string out;
    for (const PhonemeRef& r : refs)
        out += std::string(out.empty() ? "" : " ") + phonemeInfo(r.phoneme).name;
    return out;
}

void addNote(VocalAnalysis& a, double start, double length)
{
    a.notes.push_back(test::sungNote(at(start), static_cast<std::int32_t>(at(length)), 60));
}

TEST(Phrases, SyllablesTakeOnsetsAndCodasAndPausesSplitPhrases)
{
    // The silence lasts 0.3 s, from 0.4 s to 0.7 s, long enough to divide the phrases. S and B
    // come before a vowel and become onsets; T has no vowel after it before the pause and becomes
    // a coda.
    VocalAnalysis a = analysisOf({{"S", 0.0}, {"IY", 0.1}, {"T", 0.3}, {"SIL", 0.4}, {"B", 0.7}, {"AA", 0.75}}, 1.2);
    a.rebuildPhrases();
    ASSERT_EQ(a.syllables.size(), 2u);
    EXPECT_EQ(names(a.syllables[0].onset), "S");
    EXPECT_EQ(a.syllables[0].nucleusPhoneme, 9);
    EXPECT_EQ(names(a.syllables[0].coda), "T");
    EXPECT_EQ(a.syllables[0].start, 0);
    EXPECT_EQ(a.syllables[0].end, at(0.4)); // T runs to the silence
    EXPECT_EQ(a.syllables[0].vowelRow, 7);
    EXPECT_EQ(names(a.syllables[1].onset), "B");
    EXPECT_EQ(a.syllables[1].end, at(1.2)); // the last event runs to the end
    ASSERT_EQ(a.phrases.size(), 2u);
    EXPECT_EQ(a.phrases[1].firstSyllable, 1);
    EXPECT_EQ(a.phrases[1].start, at(0.7));
    EXPECT_EQ(a.phrases[0].end, at(0.4));
    // A pause by itself does not count as a breath.
    EXPECT_EQ(a.phrases[1].afterBreath, 0);

    // Events are renumbered, classed, timed and marked.
    const std::int32_t roles[] = {1, 2, 3, 0, 1, 2};
    const std::int32_t syllable[] = {0, 0, 0, -1, 1, 1};
    for (std::size_t i = 0; i < a.events.size(); ++i)
    {
        EXPECT_EQ(a.events[i].index, static_cast<std::int32_t>(i));
        EXPECT_EQ(a.events[i].syllableRole, roles[i]) << i;
        EXPECT_EQ(a.events[i].syllable, syllable[i]) << i;
        // The syllable numbers serve as expected phrase numbers because each phrase here has
        // exactly one syllable; the silence has -1 for both.
        EXPECT_EQ(a.events[i].phrase, syllable[i]) << i;
        EXPECT_EQ(a.events[i].phonemeClass, static_cast<std::uint8_t>(phonemeInfo(a.events[i].phoneme).phonemeClass));
    }
    // A duration reaches to the start of the next event, or to the end of the analysis for the
    // last one.
    EXPECT_EQ(a.events[0].duration, at(0.1));
    EXPECT_EQ(a.events[5].duration, at(1.2) - at(0.75));
}

TEST(Phrases, ConsonantsBetweenVowelsAndShortSilences)
{
    struct Case
    {
        const char* name;
        VocalAnalysis analysis;
        const char* coda0;
        const char* onset1;
        std::size_t phrases;
    };
    // Of two consonants the first closes the old syllable and the second opens the new one; a
    // single consonant goes to the new one. A silence of 50 ms leaves the phrase whole, whether a
    // stop or a vowel follows, while 300 ms divides it.
    Case cases[] = {
        {"two consonants", analysisOf({{"AA", 0.0}, {"N", 0.2}, {"T", 0.25}, {"IY", 0.3}}, 0.6), "N", "T", 1},
        {"one consonant", analysisOf({{"AA", 0.0}, {"M", 0.2}, {"IY", 0.3}}, 0.6), "", "M", 1},
        {"stop closure", analysisOf({{"AA", 0.0}, {"SIL", 0.2}, {"K", 0.25}, {"IY", 0.3}}, 0.6), "", "K", 1},
        {"short pause", analysisOf({{"AA", 0.0}, {"SIL", 0.2}, {"IY", 0.25}}, 0.6), "", "", 1},
        {"long pause", analysisOf({{"AA", 0.0}, {"SIL", 0.2}, {"IY", 0.5}}, 0.8), "", "", 2},
    };
    for (Case& c : cases)
    {
        c.analysis.rebuildPhrases();
        ASSERT_EQ(c.analysis.syllables.size(), 2u) << c.name;
        EXPECT_EQ(names(c.analysis.syllables[0].coda), c.coda0) << c.name;
        EXPECT_EQ(names(c.analysis.syllables[1].onset), c.onset1) << c.name;
        EXPECT_EQ(c.analysis.phrases.size(), c.phrases) << c.name;
    }
}

TEST(Phrases, BreathStartsAPhraseAndTrailingConsonantsJoinTheLastCoda)
{
    // S and T come 0.9 s after the last vowel and no vowel follows. They cannot form a syllable,
    // so they must not start a third phrase either.
    VocalAnalysis a = analysisOf({{"AA", 0.0}, {"BREATH", 0.2}, {"IY", 0.4}, {"SIL", 0.6}, {"S", 1.5}, {"T", 1.6}}, 1.8);
    a.rebuildPhrases();
    ASSERT_EQ(a.phrases.size(), 2u);
    EXPECT_EQ(a.phrases[0].afterBreath, 0);
    EXPECT_EQ(a.phrases[1].afterBreath, 1);
    ASSERT_EQ(a.syllables.size(), 2u);
    EXPECT_EQ(names(a.syllables[1].coda), "S T");
    // The coda carries the syllable's end across the silence to the end of the analysis.
    EXPECT_EQ(a.syllables[1].end, at(1.8));
    EXPECT_EQ(a.events[4].syllableRole, 3);
    EXPECT_EQ(a.events[4].phrase, 1);

    // Without events the rebuild must leave both lists empty and not fail on a missing first or
    // last element.
    VocalAnalysis empty;
    empty.rebuildPhrases();
    EXPECT_TRUE(empty.syllables.empty());
    EXPECT_TRUE(empty.phrases.empty());
}

TEST(Phrases, NotesAttachToTheNearestSyllable)
{
    // Syllable 0: AA 0.0..0.3; syllable 1: onset M at 0.5, IY 0.6..1.0.
    VocalAnalysis a = analysisOf({{"AA", 0.0}, {"SIL", 0.3}, {"M", 0.5}, {"IY", 0.6}}, 1.0);
    addNote(a, 0.0, 0.1);
    addNote(a, 0.1, 0.1);
    addNote(a, 0.2, 0.1);
    addNote(a, 0.35, 0.05); // nearer the first nucleus end (0.05 + 1 sample) than the onset (0.15)
    addNote(a, 0.7, 0.2);
    // A mark left from earlier on the first note. The rebuild has to clear it, because joined is
    // set only where the note before is on the same syllable.
    a.notes[0].joined = 1;
    a.rebuildPhrases();
    const std::int32_t syllable[] = {0, 0, 0, 0, 1};
    const std::uint8_t joined[] = {0, 1, 1, 1, 0};
    for (std::size_t j = 0; j < 5; ++j)
    {
        EXPECT_EQ(a.notes[j].syllable, syllable[j]) << j;
        EXPECT_EQ(a.notes[j].joined, joined[j]) << j;
    }
    EXPECT_EQ(a.syllables[0].firstNote, 0);
    EXPECT_EQ(a.syllables[0].noteCount, 4);
    EXPECT_EQ(a.syllables[1].firstNote, 4);

    // At equal distance the earlier syllable wins: nucleus 0 ends at 0.3 s, syllable 1 starts one
    // sample after 0.5 s.
    VocalAnalysis tie = analysisOf({{"AA", 0.0}, {"SIL", 0.3}, {"M", 0.5}, {"IY", 0.6}}, 1.0);
    // Moving the onset by one sample makes the distances equal. The nucleus ends at 14400, the
    // onset is now at 24001 and the note is at 19200: 19200 - 14400 + 1 and 24001 - 19200 are both
    // 4801.
    tie.events[2].start += 1;
    SungNote n;
    n.start = (at(0.3) + at(0.5)) / 2;
    tie.notes.push_back(n);
    tie.rebuildPhrases();
    // Confirms that the setup really is a tie before the result is judged.
    ASSERT_EQ(n.start - at(0.3) + 1, tie.syllables[1].start - n.start);
    EXPECT_EQ(tie.notes[0].syllable, 0);
    // One sample later the distances are 4802 and 4800, so the second syllable wins.
    tie.notes[0].start += 1;
    tie.rebuildPhrases();
    EXPECT_EQ(tie.notes[0].syllable, 1);
}

TEST(Phrases, ManyNotesFindTheirSyllables)
{
    // Syllables "M AA" every 1000 samples (onset at k x 1000, nucleus from + 300); where two
    // vowels share a start the first is a syllable of no duration. Notes in each nucleus, at each
    // syllable's start and before everything.
    VocalAnalysis a;
    constexpr int kSyllables = 3000;
    a.length = 1000 * kSyllables;
    for (int k = 0; k < kSyllables; ++k)
    {
        PhonemeEvent m;
        m.phoneme = phonemeFromName("M");
        m.start = 1000 * k;
        PhonemeEvent aa;
        aa.phoneme = phonemeFromName("AA");
        aa.start = 1000 * k + 300;
        a.events.push_back(m);
        a.events.push_back(aa);
        // True for 30 of the 3000 values of k, which makes 3030 syllables in all.
        if (k % 100 == 50)
            a.events.push_back(aa); // a second nucleus at the same start: a syllable of no duration
    }
    // A first rebuild is needed to learn where the syllables lie; the notes are placed by its
    // result.
    a.rebuildPhrases();
    ASSERT_EQ(a.syllables.size(), static_cast<std::size_t>(kSyllables + kSyllables / 100));

    std::vector<std::int32_t> expected;
    // Keeps notes and expected results in step, one entry each per call.
    auto addAt = [&](std::int64_t start, std::int32_t syllable) {
        SungNote n;
        n.start = start;
        a.notes.push_back(n);
        expected.push_back(syllable);
    };
    for (std::int32_t s = 0; s < static_cast<std::int32_t>(a.syllables.size()); ++s)
    {
        const Syllable& syllable = a.syllables[static_cast<std::size_t>(s)];
        if (syllable.nucleusDuration == 0)
            continue; // nearer to every note than it is lies its twin after it
        // The later position is added before the earlier one, and the note at -5 comes last. The
        // search therefore has to work for notes that are not sorted by start.
        addAt(syllable.nucleusStart + 10, s);
        addAt(syllable.start, s);
    }
    // A note before the first syllable belongs to it, not to none.
    addAt(-5, 0);
    a.rebuildPhrases();
    for (std::size_t j = 0; j < a.notes.size(); ++j)
        ASSERT_EQ(a.notes[j].syllable, expected[j]) << "note " << j << " at " << a.notes[j].start;
}

TEST(Phrases, StampVowelsGlidesLyricDiphthongs)
{
    VocalAnalysis a;
    a.hop = 50;
    a.length = 2000;
    // A length of 2000 at hop 50 gives 2000 / 50 + 1 = 41 frames. The typed diphthong covers
    // frames 10 to 29 and the measured one begins at frame 30.
    a.frames.resize(41);
    for (AnalysisFrame& f : a.frames)
        f.f1 = 123.0f; // "measured"
    PhonemeEvent sil;
    sil.phoneme = 0;
    PhonemeEvent ay;
    ay.phoneme = 13; // AY: AA gliding to IH
    ay.start = 500;
    ay.duration = 1000;
    ay.fromLyrics = 1;
    // The indexes are set by hand because rebuildPhrases, which numbers events, is not called
    // here.
    ay.index = 1;
    PhonemeEvent measured = ay; // the same diphthong found in audio
    measured.start = 1500;
    measured.fromLyrics = 0;
    measured.index = 2;
    a.events = {sil, ay, measured};
    a.stampVowels();

    // 55 % of 1000 samples after 500 is sample 1050, frame 21. Up to there the first vowel holds
    // alone.
    for (std::size_t k = 10; k <= 21; ++k) // up to 55 % of the event
    {
        EXPECT_EQ(a.frames[k].vowelWeights[0], 1.0f) << k;
        EXPECT_EQ(a.frames[k].vowelRows[0], 0);
        EXPECT_EQ(a.frames[k].vowelRows[1], 6);
        EXPECT_EQ(a.frames[k].f1, 730.0f);
    }
    // 95 % is reached at sample 1450, which is frame 29, the last of this event.
    for (std::size_t k = 29; k < 30; ++k) // from 95 % on
    {
        EXPECT_EQ(a.frames[k].vowelWeights[0], 0.0f);
        EXPECT_EQ(a.frames[k].vowelWeights[1], 1.0f);
        EXPECT_EQ(a.frames[k].f1, 390.0f);
    }
    // Frame 25 is at sample 1250, 75 % into the event and midway through the glide, so both vowels
    // have a share.
    EXPECT_GT(a.frames[25].vowelWeights[1], 0.0f);
    EXPECT_LT(a.frames[25].vowelWeights[1], 1.0f);
    EXPECT_EQ(a.frames[25].eventIndex, 1);
    EXPECT_EQ(a.frames[25].phoneme, 13);
    EXPECT_EQ(a.frames[5].phoneme, 0);
    for (std::size_t k = 30; k < 41; ++k) // found in audio: phoneme stamped, measurements kept
    {
        EXPECT_EQ(a.frames[k].phoneme, 13);
        EXPECT_EQ(a.frames[k].eventIndex, 2);
        EXPECT_EQ(a.frames[k].f1, 123.0f);
        // Row 2 is what a new frame starts with, so the vowel rows were left alone as well.
        EXPECT_EQ(a.frames[k].vowelRows[0], 2);
    }
}

TEST(Phrases, SynthesizedFramesFollowEventsAndNotes)
{
    struct Count
    {
        std::int64_t length;
        std::size_t frames;
    };
    // The count is length / 192 + 1, rounded down: 1920 and 2111 samples both give 11 frames. A
    // negative length is treated as zero and still gives one frame.
    for (const Count c : {Count{0, 1}, Count{192 * 10, 11}, Count{192 * 10 + 191, 11}, Count{-5000, 1}})
    {
        VocalAnalysis a;
        a.length = c.length;
        a.synthesizeFrames();
        ASSERT_EQ(a.frames.size(), c.frames) << c.length;
        const AnalysisFrame def;
        // Without events or notes a frame keeps its default bytes.
        EXPECT_EQ(std::memcmp(&a.frames.back(), &def, sizeof def), 0);
    }

    VocalAnalysis a = analysisOf({{"SIL", 0.0}, {"S", 0.1}, {"AA", 0.2}, {"M", 0.5}}, 0.6);
    addNote(a, 0.2, 0.3);
    // Replaces the helper's pitch 60, since 69 is the A at 440 Hz expected below.
    a.notes[0].pitch = 69;
    // Runs before the frames are made, as it sets the durations, indexes and syllables of the
    // events and notes.
    a.rebuildPhrases();
    a.synthesizeFrames();
    ASSERT_EQ(a.frames.size(), static_cast<std::size_t>(at(0.6) / 192 + 1));
    // Frame 10 is at sample 1920, or 0.04 s, well inside the opening silence.
    const AnalysisFrame& silence = a.frames[10];
    EXPECT_EQ(silence.rms, 0.0f);
    EXPECT_EQ(silence.note, -1);
    // Sample 7200 / 192 rounds down to frame 37, which is inside the S from frame 25 to 50. An
    // unvoiced sound gets air and level but no pitch.
    const AnalysisFrame& s = a.frames[static_cast<std::size_t>(at(0.15) / 192)];
    EXPECT_EQ(s.f0, 0.0f);
    EXPECT_EQ(s.rms, 0.05f);
    EXPECT_EQ(s.airRms, 0.1f);
    EXPECT_EQ(s.loudness, 0.75f);
    EXPECT_EQ(s.phoneme, 29);
    const AnalysisFrame& aa = a.frames[static_cast<std::size_t>(at(0.3) / 192)];
    EXPECT_FLOAT_EQ(aa.f0, 440.0f);
    EXPECT_EQ(aa.note, 69);
    EXPECT_EQ(aa.clarity, 1.0f);
    EXPECT_FLOAT_EQ(aa.rms, 0.2f);
    EXPECT_EQ(aa.f2, 1090.0f);
    EXPECT_EQ(aa.vowelRows[0], 0);
    const AnalysisFrame& m = a.frames[static_cast<std::size_t>(at(0.55) / 192)];
    // The M sounds at half the level of the vowel, although the note has ended at 0.5 s.
    EXPECT_FLOAT_EQ(m.rms, 0.2f * 0.5f);
    EXPECT_EQ(m.vowelRows[0], 15);
    EXPECT_EQ(m.eventIndex, 3);
}

TEST(Phrases, RestoredFramesAreCheckedOrRebuilt)
{
    VocalAnalysis a = analysisOf({{"SIL", 0.0}, {"AA", 0.1}}, 0.2);
    a.rebuildPhrases();
    std::vector<AnalysisFrame> saved(3);
    // With two events the valid indexes are 0 and 1. An index past the end is lowered to the last
    // event, and a negative one becomes -1, meaning none.
    saved[0].eventIndex = 1;
    saved[1].eventIndex = 99;
    saved[2].eventIndex = -7;
    saved[2].f0 = 321.0f;
    const std::vector<std::uint8_t> bytes = frameArrayBytes(saved);

    EXPECT_TRUE(a.restoreFrames(bytes, 72));
    // Three frames are accepted although the length would call for 51, so the count is not checked
    // against the timeline.
    ASSERT_EQ(a.frames.size(), 3u);
    EXPECT_EQ(a.frames[0].eventIndex, 1);
    EXPECT_EQ(a.frames[1].eventIndex, 1);
    EXPECT_EQ(a.frames[2].eventIndex, -1);
    EXPECT_EQ(a.frames[2].f0, 321.0f);

    // Empty data, a length that is no multiple of 72 and a wrong record size; 216 bytes would
    // divide evenly by 36, so the size itself has to be compared.
    for (const auto& [size, record] : {std::pair{std::size_t{0}, 72}, std::pair{std::size_t{100}, 72},
                                       std::pair{bytes.size(), 36}})
    {
        EXPECT_FALSE(a.restoreFrames(std::span(bytes.data(), size), record));
        // A refusal still leaves usable frames: the three restored earlier are replaced by 9600 /
        // 192 + 1 = 51 made from events and notes.
        EXPECT_EQ(a.frames.size(), static_cast<std::size_t>(at(0.2) / 192 + 1)); // synthesized
    }
}

} // namespace
} // namespace torvalune
