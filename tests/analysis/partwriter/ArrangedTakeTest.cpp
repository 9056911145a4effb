/*
 * Pins the small value types that hold an arranged take: which notes PartNotes accepts, how a
 * Voicing packs into 32 bits and back, and what a new take and segment contain. The last test
 * fixes the numbers that hashUnit derives from a 64-bit state, so results seeded through it stay
 * reproducible.
 */
#include "analysis/partwriter/ArrangedTake.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

TEST(PartNotes, AddKeepsAtMostThreeDistinctNonNegativeNotes)
{
    PartNotes notes;
    for (const auto& section : notes.notes)
        for (const std::int8_t n : section)
            EXPECT_EQ(n, -1);
    // Of these eight calls three store a note, in call order: 60, 64 and 67. The others must leave
    // notes and count untouched; 200 would not even fit the int8_t the notes are stored in.
    notes.add(1, 60);
    notes.add(1, -1); // rest
    notes.add(1, 60); // already there
    notes.add(1, 64);
    notes.add(1, 67);
    notes.add(1, 72); // a fourth note
    notes.add(4, 60); // no such section
    notes.add(0, 200); // not a MIDI pitch
    EXPECT_EQ(notes.count[0], 0);
    EXPECT_EQ(notes.count[1], 3);
    EXPECT_EQ(notes.notes[1][0], 60);
    EXPECT_EQ(notes.notes[1][1], 64);
    EXPECT_EQ(notes.notes[1][2], 67);
}

TEST(Voicing, PacksSopranoFirstWithRestsAsFF)
{
    Voicing v;
    EXPECT_EQ(v.packed(), kRestingVoicing);
    v.soprano = 72;
    v.alto = 64;
    v.tenor = -1;
    v.bass = 48;
    // The soprano sits in the lowest byte and the bass in the highest. A rest, -1, becomes 0xFF,
    // so four rests pack to all bits set.
    EXPECT_EQ(v.packed(), 72u | 64u << 8 | 0xFFu << 16 | 48u << 24);
    EXPECT_EQ(Voicing::fromPacked(v.packed()), v);
    Voicing w = v;
    w.setNote(2, 55);
    EXPECT_FALSE(w == v);
    EXPECT_EQ(w.note(2), 55);
    // An index outside the four sections reads as a rest.
    EXPECT_EQ(w.note(7), -1);
}

TEST(ArrangedTake, DefaultTake)
{
    const ArrangedTake take;
    EXPECT_EQ(take.style, 4);
    EXPECT_EQ(take.key.root, 0);
    EXPECT_EQ(take.key.scale, 0);
    EXPECT_EQ(take.takeNumber, 0);
    EXPECT_EQ(take.seed, 1u);
    EXPECT_TRUE(take.segments.empty());
    EXPECT_TRUE(take.voicings.empty());
    EXPECT_EQ(take.score.total, 0.0f);
    EXPECT_EQ(take.score.crossings, 0);

    const TakeSegment seg;
    EXPECT_EQ(seg.voicing.packed(), kRestingVoicing);
    EXPECT_EQ(seg.partNotes.count[3], 0);
    // One sum checks six flags: a segment starts with none of them set.
    EXPECT_EQ(seg.noteOnset + seg.passing + seg.phraseStart + seg.phraseEnd + seg.chordChanged + seg.afterGap, 0);
}

TEST(HashUnit, TopTwentyFourBitsOfOneSplitMixStep)
{
    // SplitMix64's first output from state 0 is 0xe220a8397b1dcdaf.
    EXPECT_FLOAT_EQ(hashUnit(0), static_cast<float>(0xe220a8) / 16777216.0f);
    // The largest value is (2^24 - 1) / 2^24, which a float holds exactly, so rounding cannot lift
    // a result to 1.
    for (std::uint64_t h = 0; h < 2000; ++h)
    {
        const float u = hashUnit(h * 0x9e3779b97f4a7c15ull);
        EXPECT_GE(u, 0.0f);
        EXPECT_LT(u, 1.0f);
    }
}

} // namespace
} // namespace torvalune
