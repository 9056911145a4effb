/*
 * Drives the engine with hand-made notes, held keys, side-chain audio and key-tracking frames, and
 * checks which lead pitch, chord and key it settles on. The fixture steps the harness once and
 * then sets a plain starting state, which the tests adjust before sending input. Input enters
 * through the engine's note and frame calls or through Access, and results are read back from
 * engine state. Later checks in a test build on the state left by earlier ones, so the order of
 * calls matters.
 */
#include "analysis/theory/KeyDetection.h"
#include "engine/core/EngineHarness.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <cmath>

#include <span>
#include <vector>

namespace torvalune {
namespace {

using Access = EngineTestAccess;

struct LiveFollowingTest : ::testing::Test
{
    test::EngineHarness harness;
    // Both references reach into the engine owned by the harness, so harness must stay declared
    // first: members are initialised in declaration order.
    ChoirEngine& engine = *harness.engine;
    ChoirSettings& settings = Access::stepSettings(engine);

    void SetUp() override
    {
        harness.step();
        settings.source = 0;
        settings.mode = 1;
        settings.key = 0;
        settings.voiceSource = 1;
        settings.drone = 0;
        settings.answer = false;
    }
    // A negative note gives an unvoiced frame: f0 and clarity drop to zero while rms stays at 0.1,
    // so it is a rest by pitch and not by level. Voiced frames carry 440 Hz whatever the note, so
    // only the note field tells them apart.
    AnalysisFrame noteFrame(std::int32_t note) const
    {
        AnalysisFrame f;
        f.note = static_cast<std::int16_t>(note);
        f.f0 = note >= 0 ? 440.0f : 0.0f;
        f.clarity = note >= 0 ? 0.9f : 0.0f;
        f.rms = 0.1f;
        return f;
    }
};

TEST_F(LiveFollowingTest, JoinedRunNotesSoundOnlyWhenTheFramesHoldThemForPointTwelveSeconds)
{
    const std::int64_t hop = Access::analysisHop(engine);
    engine.note(48000, 62, false, 0.8f);
    EXPECT_EQ(Access::leadPitch(engine), 62) << "an attacked note is harmonised at once";

    const std::int64_t start = 96000;
    engine.note(start, 64, true, 0.8f);
    EXPECT_EQ(Access::leadPitch(engine), 62);
    EXPECT_TRUE(Access::pendingRunNote(engine));
    // 5760 samples are 0.12 s at 48 kHz, and adding hop - 1 before dividing rounds up. With a hop
    // of 256, 101760 / 256 = 397.5 would give hop 398.
    const std::int64_t confirmHop = (start + 5760 + hop - 1) / hop; // the first hop 0.12 s on
    engine.frame(static_cast<std::uint64_t>(confirmHop - 1), noteFrame(64));
    EXPECT_EQ(Access::leadPitch(engine), 62) << "too early";
    // A wrong pitch must neither confirm the pending 64 nor discard it, because the matching frame
    // one hop later still has to confirm it.
    engine.frame(static_cast<std::uint64_t>(confirmHop), noteFrame(65));
    EXPECT_EQ(Access::leadPitch(engine), 62) << "another note";
    engine.frame(static_cast<std::uint64_t>(confirmHop + 1), noteFrame(64));
    EXPECT_EQ(Access::leadPitch(engine), 64);
    EXPECT_FALSE(Access::pendingRunNote(engine));

    engine.note(start + 48000, 67, true, 0.8f);
    engine.frame(static_cast<std::uint64_t>((start + 48000) / hop + 1), noteFrame(-1));
    EXPECT_FALSE(Access::pendingRunNote(engine)) << "a rest cancels the pending note";
    // This frame matches the joined 67 a full second after it, so a lead still at 64 shows that
    // the rest removed the pending note for good.
    engine.frame(static_cast<std::uint64_t>((start + 96000) / hop), noteFrame(67));
    EXPECT_EQ(Access::leadPitch(engine), 64);

    engine.note(start + 96000, 64, true, 0.8f);
    EXPECT_FALSE(Access::pendingRunNote(engine)) << "a joined note at the lead pitch waits for nothing";
    settings.copyRuns = true;
    engine.note(start + 120000, 69, true, 0.8f);
    EXPECT_EQ(Access::leadPitch(engine), 69) << "copied runs are harmonised note by note";
}

TEST_F(LiveFollowingTest, HeldKeysOverrideTheImpliedChord)
{
    Access::leadNote(engine, 48000, 64, false);
    EXPECT_EQ(Access::liveDisplay(engine).chordSource, 0);
    // Bit n of the mask is pitch class n, followed by the number of keys and the lowest note. The
    // chord is checked after a new leadNote each time the keys change.
    Access::holdKeys(engine, (1u << 9) | (1u << 0) | (1u << 4), 3, 57); // A C E from A3
    Access::leadNote(engine, 96000, 64, false);
    EXPECT_EQ(Access::liveDisplay(engine).chordSource, 1);
    EXPECT_EQ(Access::chordRoot(engine), 9);
    EXPECT_STREQ(Access::liveDisplay(engine).chordName.data(), "Am");
    Access::holdKeys(engine, 1u << 9, 1, 57); // one key is not a chord
    Access::leadNote(engine, 144000, 64, false);
    EXPECT_EQ(Access::liveDisplay(engine).chordSource, 0);
}

TEST_F(LiveFollowingTest, HeldKeysOverrideTheSideChainChordWhichOverridesTheImpliedOne)
{
    // Two seconds of an F major triad on the side-chain.
    std::vector<float> side(96000);
    for (std::size_t i = 0; i < side.size(); ++i)
    {
        const double t = static_cast<double>(i) / 48000.0;
        double x = 0.0;
        for (const double hz : {174.61, 220.0, 261.63, 349.23})
            x += 0.1 * std::sin(2.0 * 3.14159265358979 * hz * t);
        side[i] = static_cast<float>(x);
    }
    Access::pushSideChain(engine, side.data(), static_cast<std::int32_t>(side.size()));
    // Guards for the setup: unless the chroma has clearly heard F (pitch class 5), the source
    // checks below would say nothing about precedence.
    ASSERT_GT(Access::chroma(engine).confidence(), 0.25f);
    ASSERT_EQ(Access::chroma(engine).currentChord().root, 5);
    Access::leadNote(engine, 48000, 69, false);
    EXPECT_EQ(Access::liveDisplay(engine).chordSource, 2);
    EXPECT_EQ(Access::chordRoot(engine), 5);
    Access::holdKeys(engine, (1u << 7) | (1u << 11) | (1u << 2), 3, 55); // G B D
    Access::leadNote(engine, 96000, 67, false);
    EXPECT_EQ(Access::liveDisplay(engine).chordSource, 1);
    EXPECT_EQ(Access::chordRoot(engine), 7);
}

TEST_F(LiveFollowingTest, MidiModeLeadNoteOnlyUpdatesTheLeadPitch)
{
    settings.mode = 2;
    const std::int32_t counter = Access::noteCounter(engine);
    Access::leadNote(engine, 48000, 67, false);
    EXPECT_EQ(Access::leadPitch(engine), 67);
    EXPECT_EQ(Access::noteCounter(engine), counter);
}

TEST_F(LiveFollowingTest, FollowModeSingsTheHarmonyStackInScaleSteps)
{
    settings.mode = 0;
    settings.followStack = 5; // octaves: 7 0 -7 -14 steps
    Access::leadNote(engine, 48000, 64, false);
    const PartNotes& notes = Access::currentNotes(engine);
    ASSERT_EQ(notes.count[0], 1);
    ASSERT_EQ(notes.count[3], 1);
    // Seven steps of a seven-note scale make an octave, so each part keeps the lead's pitch class:
    // 64 % 12 = 4. The octave itself is not compared.
    for (int s = 0; s < kSectionCount; ++s)
        EXPECT_EQ(pitchClass(notes.notes[static_cast<std::size_t>(s)][0]), 4) << s;
}

// Feeds voiced frames of a note pattern and returns whether the tracked key was adopted in the
// same evaluation that first proposed it (adoptedAt counts the evaluations with that signature).
struct KeyRun
{
    std::int32_t firstCandidate = -1; // evaluation in which the candidate first had the signature
    std::int32_t adopted = -1;        // evaluation in which the tracked key took it
};

// Tracker state lives in the engine, so a second call continues from the key the first one left. A
// field still at -1 on return means that event never happened within the given evaluations.
KeyRun feed(ChoirEngine& engine, const std::vector<std::int32_t>& pattern, const Key& target, std::int32_t evaluations)
{
    KeyRun run;
    // Runs on across the 64-frame blocks, so the pattern continues where it stopped and does not
    // restart with each evaluation.
    std::size_t at = 0;
    for (std::int32_t e = 0; e < evaluations && run.adopted < 0; ++e)
    {
        for (int f = 0; f < 64; ++f)
            Access::trackKey(engine, pattern[at++ % pattern.size()]);
        const KeyEstimate candidate =
            detectKeyFromChroma(std::span<const float, 12>(Access::pitchClassHistogram(engine)));
        // Recorded before the adoption check, so a key proposed and adopted in one block gets the
        // same index in both fields.
        if (run.firstCandidate < 0 && candidate.root == target.root && candidate.scale == target.scale)
            run.firstCandidate = e;
        if (Access::trackedKey(engine).root == target.root && Access::trackedKey(engine).scale == target.scale)
            run.adopted = e;
    }
    return run;
}

TEST_F(LiveFollowingTest, SettledKeyMovesToItsRelativeAtOnceAndElsewhereAfterThreeVotes)
{
    const std::vector<std::int32_t> cMajor{60, 64, 67, 60, 62, 65, 67, 69, 71, 72, 64, 60};
    for (int f = 0; f < 640; ++f)
        Access::trackKey(engine, cMajor[static_cast<std::size_t>(f) % cMajor.size()]);
    ASSERT_GE(Access::voicedFrames(engine), 600);
    ASSERT_EQ(Access::trackedKey(engine).root, 0);
    ASSERT_EQ(Access::trackedKey(engine).scale, 0);
    ASSERT_GT(Access::trackedKeyConfidence(engine), 0.0f);

    const std::vector<std::int32_t> aMinor{57, 60, 64, 57, 69, 64, 59, 57, 62, 60, 57, 64, 65, 68, 69};
    const KeyRun relative = feed(engine, aMinor, Key{9, 1}, 400);
    // Without this guard, a candidate that never appeared would leave both fields at -1 and the
    // equality below would pass.
    ASSERT_GE(relative.firstCandidate, 0);
    EXPECT_EQ(relative.adopted, relative.firstCandidate) << "same signature: taken at once";

    // Back to C major (same signature), then E major needs three consecutive winning votes.
    feed(engine, cMajor, Key{0, 0}, 400);
    ASSERT_EQ(Access::trackedKey(engine).root, 0);
    const std::vector<std::int32_t> eMajor{64, 68, 71, 64, 66, 69, 71, 73, 75, 76, 68, 64};
    const KeyRun far = feed(engine, eMajor, Key{4, 0}, 400);
    ASSERT_GE(far.firstCandidate, 0);
    // Votes in evaluations e, e + 1 and e + 2 make three, hence the + 2. Later adoption is
    // accepted too, since a lost vote in between breaks the run.
    EXPECT_GE(far.adopted, far.firstCandidate + 2) << "a new signature waits for three votes";
}

} // namespace
} // namespace torvalune
