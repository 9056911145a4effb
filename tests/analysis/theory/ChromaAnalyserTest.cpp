#include "analysis/theory/ChromaAnalyser.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

double midiHz(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// Sines of the given MIDI notes, 0.2 each, continuing the phase from sample `offset`.
std::vector<float> sines(std::initializer_list<int> notes, std::int32_t count, double rate = kRate,
                         std::int64_t offset = 0)
{
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    for (int note : notes)
    {
        const double w = 2.0 * 3.141592653589793 * midiHz(note) / rate;
        for (std::int32_t i = 0; i < count; ++i)
            out[static_cast<std::size_t>(i)] += static_cast<float>(0.2 * std::sin(w * static_cast<double>(offset + i)));
    }
    return out;
}

// Pushes one hop of the chord and returns the chord in force after its frame.
Chord pushHop(ChromaAnalyser& analyser, std::initializer_list<int> notes, std::int64_t& clock)
{
    const std::vector<float> hop = sines(notes, ChromaAnalyser::kHop, kRate, clock);
    clock += ChromaAnalyser::kHop;
    analyser.push(hop.data(), static_cast<std::int32_t>(hop.size()));
    return analyser.currentChord();
}

const std::initializer_list<int> kCMajor = {48, 60, 64, 67};
const std::initializer_list<int> kFMajor = {53, 60, 65, 69};
const std::initializer_list<int> kAMinor = {57, 60, 64, 69};

TEST(ChromaAnalyser, SteadyToneApproachesByHalves)
{
    ChromaAnalyser analyser;
    analyser.prepare(kRate);
    std::int64_t clock = 0;
    const float expected[] = {0.5f, 0.75f, 0.875f, 0.9375f};
    for (float e : expected)
    {
        pushHop(analyser, {69}, clock);
        EXPECT_NEAR(analyser.chroma()[9], e, 1e-5f); // A is the loudest bin of every frame
    }
    EXPECT_LT(analyser.chroma()[2], 0.1f);
    EXPECT_NEAR(analyser.level(), 0.2f / std::sqrt(2.0f), 2e-3f);
}

TEST(ChromaAnalyser, DetectsSyntheticChords)
{
    struct Case
    {
        const char* name;
        std::initializer_list<int> notes;
        std::int32_t root;
        std::uint8_t type;
        float minConfidence;
    };
    // Sevenths overlap the triads inside them, so their margin and confidence are lower.
    const Case cases[] = {
        {"C", kCMajor, 0, 0, 0.3f},
        {"F", kFMajor, 5, 0, 0.3f},
        {"Am", kAMinor, 9, 1, 0.3f},
        {"Esus4", {52, 57, 59, 64}, 4, 5, 0.3f},
        {"Bdim", {47, 62, 65, 71}, 11, 2, 0.3f},
        {"G7", {67, 71, 74, 77}, 7, 8, 0.0f},
        {"Dm7", {50, 62, 65, 69, 72}, 2, 7, 0.0f},
        {"Ebmaj7", {63, 67, 70, 74}, 3, 6, 0.0f},
    };
    for (const Case& c : cases)
    {
        ChromaAnalyser analyser;
        analyser.prepare(kRate);
        std::int64_t clock = 0;
        for (int i = 0; i < 6; ++i)
            pushHop(analyser, c.notes, clock);
        const Chord chord = analyser.currentChord();
        EXPECT_EQ(chordName(chord), chordName(Chord{c.root, c.type, -1, 1.0f})) << c.name;
        EXPECT_EQ(chord.bass, -1) << c.name;
        EXPECT_GT(analyser.confidence(), c.minConfidence) << c.name;
        EXPECT_FLOAT_EQ(chord.confidence, analyser.confidence()) << c.name;
    }
}

TEST(ChromaAnalyser, FirstChordAfterPrepareReplacesTheDefaultAtOnce)
{
    ChromaAnalyser analyser;
    analyser.prepare(kRate);
    std::int64_t clock = 0;
    EXPECT_EQ(chordName(pushHop(analyser, kAMinor, clock)), "Am");

    // A C major triad is already the default chord: only the confidence rises.
    ChromaAnalyser c;
    c.prepare(kRate);
    clock = 0;
    float previous = 0.0f;
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(chordName(pushHop(c, kCMajor, clock)), "C");
        EXPECT_GT(c.confidence(), previous);
        previous = c.confidence();
    }
}

TEST(ChromaAnalyser, ChangeNeedsTwoWinsInARow)
{
    // One letter per hop: C, F or (quiet, so that a following loud hop dominates the shared
    // frame) g for F# major. Expected: the chord after each hop's frame, and '*' where the frame's
    // winner was a waiting candidate, so the current chord stayed and its confidence faded by 0.85.
    struct Case
    {
        const char* name;
        const char* hops;
        std::vector<const char*> chords;
        const char* faded;
    };
    const Case cases[] = {
        // The first F frame is half C and C still wins; F then wins twice in a row.
        {"C to F", "CCCCCCCCFFFF", {"C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "F", "F"},
         ".........*.."},
        // F# wins once, then C wins again and resets the count: later F# needs two more wins. Back
        // to C, C waits as the candidate for one frame while F# fades.
        {"interrupted", "CCCCCCCCgggCCCCgggCC",
         {"C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "C", "F#",
          "F#", "C"},
         "..........*.....*.*."},
    };
    for (const Case& c : cases)
    {
        ChromaAnalyser analyser;
        analyser.prepare(kRate);
        std::int64_t clock = 0;
        float previous = 0.0f;
        for (std::size_t i = 0; c.hops[i] != '\0'; ++i)
        {
            const char h = c.hops[i];
            const std::vector<int> notes = h == 'C' ? std::vector<int>{48, 60, 64, 67}
                : h == 'F' ? std::vector<int>{53, 60, 65, 69}
                           : std::vector<int>{54, 61, 66, 70};
            std::vector<float> hop(ChromaAnalyser::kHop, 0.0f);
            for (int note : notes)
            {
                const double w = 2.0 * 3.141592653589793 * midiHz(note) / kRate;
                for (std::size_t n = 0; n < hop.size(); ++n)
                    hop[n] += static_cast<float>((h == 'g' ? 0.01 : 0.2) * std::sin(w * static_cast<double>(clock + static_cast<std::int64_t>(n))));
            }
            clock += ChromaAnalyser::kHop;
            analyser.push(hop.data(), ChromaAnalyser::kHop);
            EXPECT_EQ(chordName(analyser.currentChord()), c.chords[i]) << c.name << " hop " << i;
            if (c.faded[i] == '*')
                EXPECT_FLOAT_EQ(analyser.confidence(), previous * 0.85f) << c.name << " hop " << i;
            else
                EXPECT_NE(analyser.confidence(), previous * 0.85f) << c.name << " hop " << i;
            EXPECT_FLOAT_EQ(analyser.currentChord().confidence, analyser.confidence());
            previous = analyser.confidence();
        }
    }
}

TEST(ChromaAnalyser, SilenceFadesTheConfidenceOnly)
{
    ChromaAnalyser analyser;
    analyser.prepare(kRate);
    std::int64_t clock = 0;
    for (int i = 0; i < 6; ++i)
        pushHop(analyser, kAMinor, clock);
    const std::vector<float> zeros(ChromaAnalyser::kHop, 0.0f);
    // Two hops of zeros flush the ring; the second frame is the first silent one.
    analyser.push(zeros.data(), ChromaAnalyser::kHop);
    analyser.push(zeros.data(), ChromaAnalyser::kHop);
    const Chord chord = analyser.currentChord();
    ASSERT_EQ(chordName(chord), "Am");
    const std::array<float, 12> bass = analyser.bassChroma();
    for (int i = 0; i < 3; ++i)
    {
        const float confidence = analyser.confidence();
        const std::array<float, 12> chroma = analyser.chroma();
        analyser.push(zeros.data(), ChromaAnalyser::kHop);
        EXPECT_FLOAT_EQ(analyser.confidence(), confidence * 0.5f);
        for (std::size_t p = 0; p < 12; ++p)
            EXPECT_FLOAT_EQ(analyser.chroma()[p], chroma[p] * 0.7f);
        EXPECT_EQ(analyser.bassChroma(), bass);
        EXPECT_EQ(analyser.level(), 0.0f);
        EXPECT_EQ(chordName(analyser.currentChord()), "Am");
        EXPECT_FLOAT_EQ(analyser.currentChord().confidence, chord.confidence);
    }
}

TEST(ChromaAnalyser, OnlyTheBandFrom70HzTo2kHzCounts)
{
    for (double rate : {44100.0, 48000.0})
    {
        ChromaAnalyser analyser;
        analyser.prepare(rate);
        // Loud G1 (49 Hz) and D#7 (2.5 kHz) lie outside the band; a tenfold weaker A4 inside it
        // is the loudest pitch class that counts.
        std::vector<float> signal = sines({31, 99}, 6 * ChromaAnalyser::kHop, rate);
        const std::vector<float> a4 = sines({69}, 6 * ChromaAnalyser::kHop, rate);
        for (std::size_t i = 0; i < signal.size(); ++i)
            signal[i] += 0.1f * a4[i];
        analyser.push(signal.data(), static_cast<std::int32_t>(signal.size()));
        EXPECT_GT(analyser.level(), 0.1f) << rate;
        EXPECT_GT(analyser.chroma()[9], 0.95f) << rate;
        EXPECT_LT(analyser.chroma()[7], 0.5f) << rate;
        EXPECT_LT(analyser.chroma()[3], 0.5f) << rate;
    }
}

TEST(ChromaAnalyser, ResetKeepsTheChords)
{
    ChromaAnalyser analyser;
    analyser.prepare(kRate);
    std::int64_t clock = 0;
    for (int i = 0; i < 4; ++i)
        pushHop(analyser, kAMinor, clock);
    analyser.reset();
    EXPECT_EQ(chordName(analyser.currentChord()), "Am");
    EXPECT_EQ(analyser.confidence(), 0.0f);
    EXPECT_EQ(analyser.level(), 0.0f);
    for (std::size_t p = 0; p < 12; ++p)
    {
        EXPECT_EQ(analyser.chroma()[p], 0.0f);
        EXPECT_EQ(analyser.bassChroma()[p], 0.0f);
    }
}

TEST(ChromaAnalyser, PushBeforePrepareDoesNothing)
{
    ChromaAnalyser analyser;
    const std::vector<float> block = sines(kAMinor, 3 * ChromaAnalyser::kHop);
    analyser.push(block.data(), static_cast<std::int32_t>(block.size()));
    EXPECT_EQ(chordName(analyser.currentChord()), "C");
    EXPECT_EQ(analyser.level(), 0.0f);

    // A rate that is not above 0 analyses as 48 kHz instead of dividing by it.
    analyser.prepare(0.0);
    analyser.push(block.data(), static_cast<std::int32_t>(block.size()));
    EXPECT_EQ(chordName(analyser.currentChord()), "Am");
}

TEST(ChromaAnalyser, PushDoesNotAllocate)
{
    ChromaAnalyser analyser;
    analyser.prepare(kRate);
    // Small, odd blocks so frames fall inside blocks.
    const std::vector<float> signal = sines(kFMajor, 5 * ChromaAnalyser::kHop);
    test::AllocationScope scope;
    for (std::size_t pos = 0; pos < signal.size(); pos += 333)
        analyser.push(signal.data() + pos, static_cast<std::int32_t>(std::min<std::size_t>(333, signal.size() - pos)));
    analyser.reset();
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(chordName(analyser.currentChord()), "F");
}

} // namespace
} // namespace torvalune
