/*
 * Feeds the note tracker hand-made hops, with no audio involved, and checks when notes start, join
 * and end. A helper turns a MIDI pitch into a frequency and sends it as one hop; the tests read
 * the returned change and some of the tracker's own fields. State carries over from hop to hop and
 * notes are dated by hop number, so the numbers run on without gaps within a test.
 */
#include "analysis/analyser/NoteTracker.h"

#include <gtest/gtest.h>

#include <cmath>

namespace torvalune {
namespace {

float hz(float midi)
{
    return 440.0f * std::exp2((midi - 69.0f) / 12.0f);
}

struct Tracker
{
    NoteTracker tracker;
    Tracker()
    {
        tracker.prepare(250.0f); // minStable 11, maxUnclear 15
        tracker.reset();
    }
    // A pitch of 0 stands for an unvoiced hop: it sends frequency 0 and voiced false, though
    // clarity stays at its default.
    NoteChange hop(std::int32_t a, float midi, float clarity = 0.95f)
    {
        return tracker.update(a, midi > 0 ? hz(midi) : 0.0f, midi > 0, clarity);
    }
};

TEST(NoteTracker, PreparesItsHopLimits)
{
    NoteTracker t;
    t.prepare(250.0f);
    EXPECT_EQ(t.minStable, 11);
    EXPECT_EQ(t.maxUnclear, 15);
    // The limits do not shrink in step with the hop rate: at a fifth of it they are 4 and 6, not 2
    // and 3.
    t.prepare(50.0f);
    EXPECT_EQ(t.minStable, 4);
    EXPECT_EQ(t.maxUnclear, 6);
}

TEST(NoteTracker, OnsetIsDatedAtTheFirstVoicedHop)
{
    struct Case
    {
        const char* name;
        std::int32_t unclearHops; // unclear hops before the clear ones
        bool unstableAfterUnclear; // pitch jumps around after the unclear hops
        std::int32_t expectedStart;
    };
    // Five unclear hops, 10 to 14, still belong to the note, so it starts at 10 although it is
    // reported at 17. Fifteen equal maxUnclear, and after the jumping pitches the start moves to
    // 50, the first clear hop.
    for (const Case c : {Case{"clear", 0, false, 10}, Case{"a few unclear", 5, false, 10},
                         Case{"long unclear run", 15, true, 50}})
    {
        Tracker t;
        for (std::int32_t a = 0; a < 10; ++a)
            EXPECT_FALSE(t.hop(a, 0.0f).noteOn);
        std::int32_t a = 10;
        for (; a < 10 + c.unclearHops; ++a)
            EXPECT_FALSE(t.hop(a, 57.0f, 0.5f).noteOn);
        if (c.unstableAfterUnclear)
        {
            for (; a < 50; ++a)
                EXPECT_FALSE(t.hop(a, a % 2 == 0 ? 57.0f : 62.0f, 0.5f).noteOn) << a;
        }
        NoteChange change;
        std::int32_t onsetHop = -1;
        for (std::int32_t end = a + 3; a < end; ++a)
        {
            change = t.hop(a, 57.1f);
            if (change.noteOn)
                onsetHop = a;
        }
        EXPECT_EQ(onsetHop, a - 1) << c.name; // on the third stable hop
        EXPECT_EQ(change.note, 57) << c.name;
        EXPECT_EQ(change.hop, c.expectedStart) << c.name;
        EXPECT_FALSE(change.joined);
        EXPECT_NEAR(change.deviation, 10.0f, 0.1f);
    }
}

TEST(NoteTracker, GlideGivesAJoinedNoteAndUnvoicedHopsEndIt)
{
    Tracker t;
    std::int32_t a = 0;
    for (; a < 30; ++a)
        t.hop(a, 57.0f);
    ASSERT_TRUE(t.tracker.active);
    // 2 semitones up: the first hop is not stable, the next 11 are.
    for (; a < 41; ++a)
    {
        const NoteChange change = t.hop(a, 59.0f);
        EXPECT_FALSE(change.noteOn || change.noteOff) << a;
        EXPECT_EQ(change.deviation, 200.0f); // clamped
    }
    const NoteChange on = t.hop(a++, 59.0f);
    EXPECT_TRUE(on.noteOn);
    EXPECT_FALSE(on.noteOff);
    EXPECT_TRUE(on.joined);
    EXPECT_EQ(on.note, 59);
    // Hops 31 to 41 are the 11 stable ones, but the note is dated at 30, where the pitch left 57.
    EXPECT_EQ(on.hop, 30);

    // A move within 0.62 semitone is only a deviation.
    const NoteChange bent = t.hop(a++, 59.5f);
    EXPECT_FALSE(bent.noteOn);
    EXPECT_NEAR(bent.deviation, 50.0f, 0.1f);

    EXPECT_FALSE(t.hop(a++, 0.0f).noteOff);
    EXPECT_FALSE(t.hop(a++, 0.0f).noteOff);
    const NoteChange off = t.hop(a, 0.0f);
    EXPECT_TRUE(off.noteOff);
    // The note ends on the third unvoiced hop, 45, and is dated at the first, 43.
    EXPECT_EQ(off.hop, a - 2);
    EXPECT_EQ(off.note, -1);
    EXPECT_FALSE(t.tracker.active);
}

TEST(NoteTracker, UnstableOnsetPitchesStartNothing)
{
    Tracker t;
    // Pitches cycle through 57, 58 and 59, so neighbouring hops differ by at least a semitone.
    for (std::int32_t a = 0; a < 40; ++a)
        EXPECT_FALSE(t.hop(a, 57.0f + static_cast<float>(a % 3)).noteOn) << a;
    t.tracker.reset();
    EXPECT_EQ(t.tracker.firstVoiced, -1);
    EXPECT_EQ(t.tracker.candidate, -1);
}

} // namespace
} // namespace torvalune
