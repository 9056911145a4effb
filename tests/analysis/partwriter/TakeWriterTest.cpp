/*
 * Feeds small hand-made melodies and chord lists to writeTake and writeTakes and checks the
 * segments, voicings, flags, seeds and ranking that come back. Notes are given in seconds and
 * turned into 48 kHz sample positions by analysisOf, chords likewise by event, and write passes
 * both on with the remaining arguments held fixed. Two calls can therefore be compared knowing
 * exactly which input differs. A test shares one ChordVoicer among its calls, so results must not
 * depend on what the voicer has done before; the last test compares a used voicer with a fresh
 * one.
 */
#include "analysis/partwriter/TakeWriter.h"

#include "analysis/fixtures/NoteBuilders.h"
#include "analysis/partwriter/ChordVoicer.h"
#include "settings/HashCombine.h"

#include <gtest/gtest.h>

#include <string>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

// Phrases are numbered from 0. The default lets a test list just start, length and pitch when all
// its notes belong to one phrase.
struct NoteFixture
{
    double start;  // seconds
    double length; // seconds
    int pitch;
    int phrase = 0;
};

// An analysis at 48 kHz whose notes each sit on their own syllable of the given phrase.
VocalAnalysis analysisOf(const std::vector<NoteFixture>& notes)
{
    VocalAnalysis a;
    a.sampleRate = kRate;
    int phrases = 0;
    std::vector<std::int32_t> phraseOfSyllable;
    for (std::size_t i = 0; i < notes.size(); ++i)
    {
        // The casts drop any fraction of a sample, so 0.5 s becomes 24000.
        SungNote n = test::sungNote(static_cast<std::int64_t>(notes[i].start * kRate),
                                    static_cast<std::int32_t>(notes[i].length * kRate), notes[i].pitch);
        // The syllable index equals the note's position, which is also the position of its entry
        // in phraseOfSyllable. The two lists must grow together or notes would land in the wrong
        // phrase.
        n.syllable = static_cast<std::int32_t>(i);
        a.notes.push_back(n);
        phraseOfSyllable.push_back(notes[i].phrase);
        // The count is the highest phrase number plus one. A number skipped by the fixture still
        // gets a Phrase record, and an empty note list gets none.
        phrases = std::max(phrases, notes[i].phrase + 1);
    }
    test::addSyllables(a, phraseOfSyllable);
    for (int p = 0; p < phrases; ++p)
    {
        // Just the index is filled in; the other phrase fields keep their defaults.
        Phrase ph;
        ph.index = p;
        a.phrases.push_back(ph);
    }
    return a;
}

ChordEvent event(double start, int root, int type = 0, float confidence = 1.0f)
{
    ChordEvent e;
    e.start = static_cast<std::int64_t>(start * kRate);
    e.chord.root = root;
    e.chord.type = static_cast<std::uint8_t>(type);
    e.chord.confidence = confidence;
    return e;
}

ArrangedTake write(ChordVoicer& voicer, const VocalAnalysis& a, const std::vector<ChordEvent>& chords,
                   std::uint8_t style = 4, std::int32_t takeNumber = 0, std::uint64_t seed = 5,
                   const std::vector<const ArrangedTake*>& finished = {})
{
    // The values written out here are the same for every call in the tests, so differing results
    // come from the voicer, melody, chords, style, take number, seed or finished takes.
    return writeTake(voicer, a, chords, Key{}, style, takeNumber, seed, 0.5f, 1, 1.0f, -2, finished);
}

// A tune in C major: two phrases with a cadence, steps and leaps, a repeated note.
VocalAnalysis tune()
{
    std::vector<NoteFixture> notes;
    const int pitches[] = {67, 69, 71, 72, 72, 74, 76, 74, 72, 71, 69, 67, 64, 65, 67, 72, 71, 69, 67, 67};
    double t = 0.0;
    for (int i = 0; i < 20; ++i)
    {
        // Every fourth note lasts twice as long as the others, which gives the tune hosts long
        // enough for passing tails. Each note stops 20 ms before the next slot.
        const double length = (i % 4 == 3) ? 0.9 : 0.45;
        notes.push_back({t, length - 0.02, pitches[i], i < 10 ? 0 : 1});
        // The tenth note ends at 5.38 s and the extra half second puts the next one at 5.9 s, so
        // the 0.52 s gap and the change of phrase number fall in the same place.
        t += length + (i == 9 ? 0.5 : 0.0);
    }
    return analysisOf(notes);
}

std::vector<ChordEvent> tuneChords()
{
    std::vector<ChordEvent> chords;
    const int roots[] = {0, 5, 7, 0, 9, 5, 7, 0};
    const int types[] = {0, 0, 0, 0, 1, 0, 8, 0};
    // The chords come every 1.4 s from 0 to 9.8 s and do not follow the note starts. The change at
    // 1.4 s, for example, falls 50 ms into the note that starts at 1.35 s.
    for (int i = 0; i < 8; ++i)
        chords.push_back(event(i * 1.4, roots[i], types[i]));
    return chords;
}

TEST(TakeWriter, SingleNoteWithoutChords)
{
    ChordVoicer voicer;
    const ArrangedTake take = write(voicer, analysisOf({{0.0, 0.5, 67}}), {});
    ASSERT_EQ(take.segments.size(), 1u);
    const TakeSegment& seg = take.segments[0];
    // An empty chord list still yields a chord, root 0 and type 0 with the default key.
    EXPECT_EQ(seg.chord.root, 0);
    EXPECT_EQ(seg.chord.type, 0);
    EXPECT_EQ(seg.start, 0);
    EXPECT_EQ(seg.end, 24000);
    // The five flags add up to 5 only when all are set: a lone note is an onset, a new chord,
    // follows a gap, and both opens and closes its phrase.
    EXPECT_EQ(seg.noteOnset + seg.chordChanged + seg.afterGap + seg.phraseStart + seg.phraseEnd, 5);
    // 67 is five octaves plus 7. Comparing pitch classes leaves the octave of the soprano open.
    EXPECT_EQ(pitchClass(seg.voicing.soprano), 7);
    for (int s = 0; s < 4; ++s)
    {
        ASSERT_GE(seg.partNotes.count[static_cast<std::size_t>(s)], 1);
        EXPECT_EQ(seg.partNotes.notes[static_cast<std::size_t>(s)][0], seg.voicing.note(s));
    }
    // One packed voicing is kept for the one segment, in the form later takes are compared by.
    ASSERT_EQ(take.voicings.size(), 1u);
    EXPECT_EQ(take.voicings[0], seg.voicing.packed());
    EXPECT_EQ(take.seed, 5u);
}

TEST(TakeWriter, SegmentationByChordEvents)
{
    ChordVoicer voicer;
    const VocalAnalysis note = analysisOf({{0.0, 1.0, 67}});
    struct Case
    {
        std::string name;
        std::vector<ChordEvent> chords;
        std::vector<std::int64_t> starts;
        std::vector<int> roots;
    };
    // All cases use a single note from sample 0 to 48000. A change at 0.95 s is too near the end
    // to be worth a segment, so the old chord stays; one at 0.05 s replaces the chord of the whole
    // note; one at 0.5 s cuts the note at sample 24000.
    const Case cases[] = {
        {"a change 50 ms before the end does not split", {event(0, 0), event(1.0 - 0.05, 7)}, {0}, {0}},
        {"a change 50 ms after the start takes the note", {event(0, 0), event(0.05, 5)}, {0}, {5}},
        {"a change in the middle splits", {event(0, 0), event(0.5, 7)}, {0, 24000}, {0, 7}},
        {"before the first event the tonic triad", {event(0.5, 9, 1)}, {0, 24000}, {0, 9}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ArrangedTake take = write(voicer, note, c.chords);
        ASSERT_EQ(take.segments.size(), c.starts.size());
        for (std::size_t i = 0; i < c.starts.size(); ++i)
        {
            EXPECT_EQ(take.segments[i].start, c.starts[i]);
            EXPECT_EQ(take.segments[i].chord.root, c.roots[i]);
            // The second piece continues a sounding note, so it must not be taken as a new attack.
            EXPECT_EQ(take.segments[i].noteOnset, i == 0 ? 1 : 0);
            // The first segment counts as a change too, as no chord comes before it.
            EXPECT_EQ(take.segments[i].chordChanged, 1);
        }
        EXPECT_EQ(take.segments.back().end, 48000);
    }

    // The same root, type and bass with another confidence is no chord change.
    const ArrangedTake same = write(voicer, note, {event(0, 0, 0, 1.0f), event(0.5, 0, 0, 0.5f)});
    // The event still splits the note at 0.5 s; what stays unset is the flag on the second piece.
    ASSERT_EQ(same.segments.size(), 2u);
    EXPECT_EQ(same.segments[1].chordChanged, 0);
}

TEST(TakeWriter, GapsLegatoAndPhrases)
{
    ChordVoicer voicer;
    // 40 ms apart: filled. 200 ms apart: kept, but no new phrase. 400 ms apart: a new phrase.
    const VocalAnalysis a = analysisOf({{0.0, 0.5, 67}, {0.54, 0.5, 69}, {1.24, 0.5, 71}, {2.14, 0.5, 72, 0}, {2.7, 0.5, 74, 1}});
    const ArrangedTake take = write(voicer, a, {event(0, 0)});
    ASSERT_EQ(take.segments.size(), 5u);
    const auto& s = take.segments;
    // The first note ends at 0.5 s in the fixture and is stretched to 0.54 s, where the next
    // begins.
    EXPECT_EQ(s[0].end, s[1].start);
    // The 200 ms gap is left as it is: 0.54 s plus 0.5 s gives the unchanged end at 1.04 s.
    EXPECT_EQ(s[1].end, static_cast<std::int64_t>(1.04 * kRate));
    EXPECT_EQ(s[2].afterGap, 0);
    EXPECT_EQ(s[1].phraseEnd, 0);
    EXPECT_EQ(s[3].afterGap, 1);
    // Both notes around this gap carry phrase 0 in the fixture, so it is the 400 ms of silence
    // alone that opens the phrase.
    EXPECT_EQ(s[3].phraseStart, 1);
    EXPECT_EQ(s[2].phraseEnd, 1);
    // The last two notes are 60 ms apart, from 2.64 s to 2.7 s, too little to count as a gap.
    EXPECT_EQ(s[4].afterGap, 0);
    EXPECT_EQ(s[4].phraseStart, 1); // another phrase by its syllable
    EXPECT_EQ(s[3].phraseEnd, 1);
    // The final segment closes its phrase although nothing follows it.
    EXPECT_EQ(s[4].phraseEnd, 1);
    // The one chord event belongs to the first segment, and the zero sum shows that no later
    // segment repeats the flag.
    EXPECT_EQ(s[1].chordChanged + s[2].chordChanged + s[3].chordChanged + s[4].chordChanged, 0);
}

TEST(TakeWriter, PassingTailsOnlyOnLongHostsAndWithinTheRules)
{
    ChordVoicer voicer;
    const VocalAnalysis a = tune();
    const std::vector<ChordEvent> chords = tuneChords();
    int tails = 0;
    // Four styles with six seeds give 24 takes; seed % 4 also moves the take number through 1, 2,
    // 3, 0, 1, 2.
    for (const std::uint8_t style : {0, 2, 10, 12})
    {
        for (std::uint64_t seed = 1; seed <= 6; ++seed)
        {
            const ArrangedTake take = write(voicer, a, chords, style, static_cast<std::int32_t>(seed % 4), seed);
            // Counts the segments that are not passing. take.voicings has entries for those alone,
            // so its index falls behind i after each tail.
            std::size_t plain = 0;
            for (std::size_t i = 0; i < take.segments.size(); ++i)
            {
                const TakeSegment& seg = take.segments[i];
                if (!seg.passing)
                {
                    ASSERT_LT(plain, take.voicings.size());
                    EXPECT_EQ(take.voicings[plain++], seg.voicing.packed());
                    continue;
                }
                ++tails;
                // A tail is cut from the segment before it, so it cannot come first; the check
                // also guards the i - 1 below.
                ASSERT_GT(i, 0u);
                const TakeSegment& host = take.segments[i - 1];
                EXPECT_EQ(host.end, seg.start);
                EXPECT_EQ(host.phraseEnd, 0);
                // From host start to tail end is the length before the tail was cut off. It must
                // reach 0.35 s, 16800 samples, and the tail may take at most 0.18 s, 8640 samples,
                // of it.
                EXPECT_GE(seg.end - host.start, static_cast<std::int64_t>(0.35 * kRate));
                EXPECT_LE(seg.end - seg.start, static_cast<std::int64_t>(0.18 * kRate));
                // A tail is a movement inside a held note, so it may not look like an attack, a
                // chord change or a phrase boundary.
                EXPECT_EQ(seg.noteOnset + seg.chordChanged + seg.afterGap + seg.phraseStart + seg.phraseEnd, 0);
                // The outer sections hold their notes; sections 1 and 2 are the ones that may
                // move.
                EXPECT_EQ(seg.voicing.soprano, host.voicing.soprano);
                EXPECT_EQ(seg.voicing.bass, host.voicing.bass);
                for (int section = 1; section <= 2; ++section)
                {
                    const int w = seg.voicing.note(section);
                    const int c = host.voicing.note(section);
                    // A section that stays put is exempt from the rules below, since its chord
                    // note may lie outside the scale.
                    if (w == c)
                        continue;
                    EXPECT_LE(std::abs(w - c), 2);
                    EXPECT_TRUE(isInScale(take.key, w));
                    // A moving note may not end up a semitone from the lead in any octave. Against
                    // a lead of 60, for instance, 61 gives 1 and 71 gives 11.
                    const int fromLead = pitchClass(w - seg.leadPitch);
                    EXPECT_TRUE(fromLead != 1 && fromLead != 11);
                }
            }
            // No stored voicing may be left over, or the list and the plain segments would be out
            // of step.
            EXPECT_EQ(plain, take.voicings.size());
        }
    }
    // Without a tail in any of the 24 takes the checks above would have passed without testing
    // anything.
    EXPECT_GT(tails, 0);

    // Notes shorter than 0.35 s never host a tail, whatever the style's chance.
    std::vector<NoteFixture> short_;
    // Sixteen notes of 0.3 s follow each other without a gap, each 50 ms short of the host
    // minimum.
    for (int i = 0; i < 16; ++i)
        short_.push_back({i * 0.3, 0.3, 60 + (i % 5) * 2});
    for (std::uint64_t seed = 1; seed <= 4; ++seed)
    {
        const ArrangedTake take = write(voicer, analysisOf(short_), chords, 10, 3, seed);
        for (const TakeSegment& seg : take.segments)
            EXPECT_EQ(seg.passing, 0);
    }
}

TEST(TakeWriter, FinishedTakesAreAvoidedButNotExcluded)
{
    ChordVoicer voicer;
    const VocalAnalysis a = tune();
    const std::vector<ChordEvent> chords = tuneChords();
    const ArrangedTake first = write(voicer, a, chords);
    // A null entry in the finished list is skipped, so the result equals that of an empty list.
    const ArrangedTake again = write(voicer, a, chords, 4, 0, 5, {nullptr});
    EXPECT_EQ(again.voicings, first.voicings);
    // Style, take number and seed match those of first, so the finished take is the one cause of
    // the difference.
    const ArrangedTake other = write(voicer, a, chords, 4, 0, 5, {&first});
    EXPECT_NE(other.voicings, first.voicings);
    // Avoiding earlier voicings changes the notes chosen, not the number of plain segments.
    EXPECT_EQ(other.voicings.size(), first.voicings.size());

    // A repeated note under one chord: the unison style has few voicings, so a later take must
    // reuse some of the earlier take's; it still gets a voicing everywhere.
    std::vector<NoteFixture> repeated;
    for (int i = 0; i < 8; ++i)
        repeated.push_back({i * 0.5, 0.45, 64});
    const VocalAnalysis r = analysisOf(repeated);
    const ArrangedTake gang = write(voicer, r, {event(0, 0)}, 9);
    // Listing the same take twice adds to what is to be avoided, yet may not leave a segment
    // without a voicing.
    const ArrangedTake gang2 = write(voicer, r, {event(0, 0)}, 9, 0, 5, {&gang, &gang});
    for (const TakeSegment& seg : gang2.segments)
        EXPECT_NE(seg.voicing.packed(), kRestingVoicing);
}

// Counts sounding sections over all segments, where a negative note means a rest. Ten segments
// with all four sections singing give 40.
int countSections(const ArrangedTake& take)
{
    int sounding = 0;
    for (const TakeSegment& seg : take.segments)
        for (int s = 0; s < 4; ++s)
            sounding += seg.voicing.note(s) >= 0 ? 1 : 0;
    return sounding;
}

TEST(TakeWriter, FourTakesOfRealMelodiesKeepTheRules)
{
    ChordVoicer voicer;
    std::vector<NoteFixture> scale;
    for (int i = 0; i < 8; ++i)
        scale.push_back({i * 0.5, 0.48, (std::array<int, 8>{60, 62, 64, 65, 67, 69, 71, 72})[static_cast<std::size_t>(i)]});
    const VocalAnalysis melodies[] = {tune(), analysisOf(scale),
                                      analysisOf({{0, 1.0, 67}, {1.0, 1.0, 65}, {2.0, 2.0, 64}})};
    const std::vector<ChordEvent> cadence = {event(0, 0), event(1.0, 7, 8), event(2.0, 0)};
    // Null stands for the harmony of the tune. The scale uses it as well and ends before the event
    // at 4.2 s.
    const std::vector<ChordEvent>* chordsFor[] = {nullptr, nullptr, &cadence};
    const std::vector<ChordEvent> tuneHarmony = tuneChords();
    for (int m = 0; m < 3; ++m)
    {
        const std::vector<ChordEvent>& chords = chordsFor[m] ? *chordsFor[m] : tuneHarmony;
        for (std::uint8_t style = 0; style < 14; ++style)
        {
            SCOPED_TRACE("melody " + std::to_string(m) + " style " + std::to_string(style));
            const WrittenTakes result = writeTakes(voicer, melodies[m], chords, Key{}, style, 42, 0.6f, 1, 0.8f, -2);
            // Starting at 2.0 puts a bound on the first total too. From then on each total may
            // equal the one before but not exceed it.
            float lastTotal = 2.0f;
            for (const std::int32_t index : result.order)
            {
                // The order list holds indexes into takes, which itself stays sorted by take
                // number, as the next loop confirms.
                const ArrangedTake& take = result.takes[static_cast<std::size_t>(index)];
                EXPECT_LE(take.score.total, lastTotal);
                lastTotal = take.score.total;
            }
            for (std::int32_t i = 0; i < 4; ++i)
            {
                const ArrangedTake& take = result.takes[static_cast<std::size_t>(i)];
                EXPECT_EQ(take.takeNumber, i);
                EXPECT_EQ(take.style, style);
                EXPECT_EQ(take.score.outOfRangeNotes, 0);
                EXPECT_GT(countSections(take), 0);
                // The kept seed is one of the three attempts', the last whenever problems remain.
                const std::uint64_t t0 = hashCombine(42, static_cast<std::uint64_t>(i));
                // Each retry hashes the previous seed, so the third can be reached only through
                // the second.
                const std::uint64_t t1 = hashCombine(t0, 17);
                const std::uint64_t t2 = hashCombine(t1, 17);
                EXPECT_TRUE(take.seed == t0 || take.seed == t1 || take.seed == t2);
                if (take.score.crossings > 0)
                {
                    EXPECT_EQ(take.seed, t2);
                }
                // The melody section sings the lead's pitch class wherever it sounds.
                const int tune = choirStyle(style).melodySection;
                for (const TakeSegment& seg : take.segments)
                {
                    const int n = seg.voicing.note(tune);
                    // Rests have no pitch to compare, and passing tails are left out because an
                    // inner section may be moving away from its note.
                    if (n >= 0 && !seg.passing)
                    {
                        EXPECT_EQ(pitchClass(n), pitchClass(seg.leadPitch));
                    }
                }
            }
            // Strict styles keep parallels rare.
            if (style == 4 || style == 8)
            {
                const ArrangedTake& best = result.takes[static_cast<std::size_t>(result.order[0])];
                EXPECT_LE(best.score.parallels, 1);
            }
        }
    }
}

TEST(TakeWriter, WriteTakesIsReproducibleAndHandlesAnEmptyLine)
{
    ChordVoicer voicer;
    // With no notes there is nothing to score or retry: the takes keep the seed of the first
    // attempt, and with equal totals the order stays 0, 1, 2, 3.
    const WrittenTakes empty = writeTakes(voicer, VocalAnalysis{}, {}, Key{}, 2, 9, 0.5f, 1, 1.0f, -2);
    for (std::int32_t i = 0; i < 4; ++i)
    {
        const ArrangedTake& take = empty.takes[static_cast<std::size_t>(i)];
        EXPECT_TRUE(take.segments.empty());
        EXPECT_TRUE(take.voicings.empty());
        EXPECT_EQ(take.score.total, 0.0f);
        EXPECT_EQ(take.seed, hashCombine(9, static_cast<std::uint64_t>(i)));
        EXPECT_EQ(empty.order[static_cast<std::size_t>(i)], i);
    }

    const VocalAnalysis a = tune();
    const WrittenTakes one = writeTakes(voicer, a, tuneChords(), Key{}, 0, 77, 0.7f, 2, 1.0f, -2);
    // The first voicer has already served two calls. If it carried anything over into its choices,
    // the two results would differ.
    ChordVoicer fresh;
    const WrittenTakes two = writeTakes(fresh, a, tuneChords(), Key{}, 0, 77, 0.7f, 2, 1.0f, -2);
    EXPECT_EQ(one.order, two.order);
    for (std::size_t i = 0; i < 4; ++i)
    {
        const ArrangedTake& x = one.takes[i];
        const ArrangedTake& y = two.takes[i];
        EXPECT_EQ(x.seed, y.seed);
        EXPECT_EQ(x.voicings, y.voicings);
        // Exact equality is intended, as the same inputs must repeat the same arithmetic.
        EXPECT_EQ(x.score.total, y.score.total);
        ASSERT_EQ(x.segments.size(), y.segments.size());
        for (std::size_t k = 0; k < x.segments.size(); ++k)
        {
            EXPECT_EQ(x.segments[k].voicing, y.segments[k].voicing);
            EXPECT_EQ(x.segments[k].partNotes.notes, y.segments[k].partNotes.notes);
            EXPECT_EQ(x.segments[k].start, y.segments[k].start);
        }
    }
    // Later takes differ from the first.
    EXPECT_NE(one.takes[1].voicings, one.takes[0].voicings);
}

} // namespace
} // namespace torvalune
