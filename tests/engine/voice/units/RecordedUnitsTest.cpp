/*
 * Sings short passages through a renderer whose singer holds recorded units and checks both the
 * sound and the state left behind: the unit chosen, its distance in semitones, and the players'
 * gains and positions. The order of the units given to sampledSinger is the index the assertions
 * expect. State carries over from one sing or render call to the next, so the order of the calls
 * within a test is part of what it checks. The later tests allow no tolerance: a long performance
 * is folded into a hash, and the vector kernels are held to scalar results on the instruction-set
 * paths the machine offers.
 */
#include "engine/voice/units/UnitKernels.h"
#include "engine/voice/units/UnitRenderer.h"

#include "engine/voice/VoiceFixtures.h"
#include "support/SampleHash.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace torvalune {
namespace {

using test::preparedRenderer;
using test::sing;
using test::singing;

// A sampled tenor with one unit per (vowel row, pitch) pair, numbered in that order.
SingerSource sampledSinger(std::initializer_list<std::pair<std::int32_t, float>> units)
{
    SingerSource singer = test::steadySinger();
    singer.sampled = true;
    // The sample depends on the pitch and not on the row, so units of different rows at one pitch
    // are built from the same arguments. Tests tell them apart by index and player state, not by
    // their sound.
    for (const auto& [row, pitch] : units)
        singer.units.addUnit(test::voicedUnit(row, pitch, test::vowelSample(pitch)));
    return singer;
}

// Twelve semitones double the frequency: 220 Hz becomes about 277.2 Hz at 4 semitones and 370 Hz
// at 9. A negative count goes down.
float semitonesUp(float hz, float semitones)
{
    return hz * std::exp2(semitones / 12.0f);
}

TEST(RecordedUnits, NasalsSingTheLastFullBandRowThroughTheirLowPass)
{
    const SingerSource singer = sampledSinger({{0, 220.0f}, {7, 220.0f}});
    struct Case
    {
        std::uint8_t before;
        std::uint8_t nasal;
        float cutoff;
    };
    // The singer has no unit for rows 15 to 17, so each nasal borrows the row sung before it.
    // Trying row 0 once and row 7 twice shows that the borrowed row follows the history and is not
    // fixed.
    for (const Case c : {Case{0, 15, 420.0f}, Case{7, 16, 520.0f}, Case{7, 17, 480.0f}})
    {
        SCOPED_TRACE(int(c.nasal));
        UnitRenderer r = preparedRenderer(&singer);
        // This vowel has to be sung before the plan is made, since it is what gives the renderer a
        // row to remember.
        sing(r, singing(220.0f, c.before), 0.05);
        const UnitPlan plan = r.planUnits(singing(220.0f, c.nasal));
        EXPECT_EQ(plan.row0, c.before);
        // -1 stands for no second row.
        EXPECT_EQ(plan.row1, -1);
        EXPECT_FLOAT_EQ(plan.cutoff, c.cutoff);
        EXPECT_FLOAT_EQ(plan.gain, 0.5f);

        sing(r, singing(220.0f, c.nasal), 0.25);
        EXPECT_EQ(r.lastUnitRow, c.before); // a low-passed row is not remembered
        // The cutoff is compared as a set value, while the mix and the gain move towards their
        // targets in steps and get a tolerance of 0.001 after 0.25 s.
        EXPECT_FLOAT_EQ(r.cutoff, c.cutoff);
        EXPECT_NEAR(r.lowpassMix, 1.0f, 1e-3f);
        EXPECT_NEAR(r.unitGain, 0.5f, 1e-3f);
        // Units are indexed by their place in the list, not by row: row 0 is unit 0 and row 7 is
        // unit 1.
        EXPECT_EQ(r.currentUnitIndex(), c.before == 0 ? 0 : 1);
    }
}

TEST(RecordedUnits, PlansRowsFromTheWeights)
{
    const SingerSource aaEh = sampledSinger({{0, 220.0f}, {4, 220.0f}});
    const SingerSource ah = sampledSinger({{2, 220.0f}});
    struct Case
    {
        const SingerSource* singer;
        float w[2];
        std::uint8_t rows[2];
        // When one row carries the whole plan, row1 is -1, weight0 is 1 and weight1 is 0.
        std::int32_t row0, row1;
        float weight0, weight1;
    };
    // Rows that survive are scaled to sum to 1: weights 1.0 and 0.15 become about 0.870 and 0.130.
    // The heavier row comes first whatever its slot, so 0.2 and 1.0 on rows 0 and 4 give row0 = 4
    // at about 0.833. With both weights 0 the row slots are ignored: the cases name row 4, which
    // the first singer has, and still get row 0.
    const Case cases[] = {
        {&aaEh, {1.0f, 0.13f}, {0, 4}, 0, -1, 1.0f, 0.0f},                 // below 0.14: dropped
        {&aaEh, {1.0f, 0.15f}, {0, 4}, 0, 4, 1.0f / 1.15f, 0.15f / 1.15f}, // kept
        {&aaEh, {0.2f, 1.0f}, {0, 4}, 4, 0, 1.0f / 1.2f, 0.2f / 1.2f},
        {&aaEh, {1.0f, 0.0f}, {1, 0}, 0, 4, 0.55f, 0.45f},                 // AE stands in as AA and EH
        {&aaEh, {0.0f, 0.0f}, {4, 4}, 0, -1, 1.0f, 0.0f},                  // AH after a reset: nearest AA
        {&ah, {0.0f, 0.0f}, {4, 4}, 2, -1, 1.0f, 0.0f},                    // AH itself
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.w[0] << " " << c.w[1] << " rows " << int(c.rows[0]) << " " << int(c.rows[1]));
        // A new renderer for each case keeps a row remembered from an earlier case out of the
        // plan.
        UnitRenderer r = preparedRenderer(c.singer);
        VoiceControl control = singing(220.0f);
        control.vowelWeights[0] = c.w[0];
        control.vowelWeights[1] = c.w[1];
        control.vowelRows[0] = c.rows[0];
        control.vowelRows[1] = c.rows[1];
        const UnitPlan plan = r.planUnits(control);
        EXPECT_EQ(plan.row0, c.row0);
        EXPECT_EQ(plan.row1, c.row1);
        EXPECT_FLOAT_EQ(plan.weight0, c.weight0);
        EXPECT_FLOAT_EQ(plan.weight1, c.weight1);
        // Vowel rows play at full band, in contrast to the 420 to 520 Hz of the nasals.
        EXPECT_FLOAT_EQ(plan.cutoff, 20000.0f);
    }
}

// A chosen unit is kept until the pitch has moved far enough from unitCachePitch[0], the pitch at
// which the choice was made. The steps to 2 and 3 semitones lie on either side of that limit. At 2
// the units are equally far away and unit 0 stays; at 3 the choice is made again, and unit 1, one
// semitone above, wins over unit 0, three below.
TEST(RecordedUnits, ChoosesANewUnitPastTwoAndAHalfSemitones)
{
    // Two AA units 4 semitones apart.
    const SingerSource singer = sampledSinger({{0, 220.0f}, {0, semitonesUp(220.0f, 4.0f)}});
    UnitRenderer r = preparedRenderer(&singer);
    sing(r, singing(220.0f), 0.05);
    EXPECT_EQ(r.currentUnitIndex(), 0);

    sing(r, singing(semitonesUp(220.0f, 2.0f)), 0.05);
    EXPECT_EQ(r.currentUnitIndex(), 0);
    // The cached pitch stays at 220 Hz although 2 semitones higher is being sung. If it followed
    // the voice, a slow glide could drift away from its unit without a new choice.
    EXPECT_FLOAT_EQ(r.unitCachePitch[0], 220.0f);
    // The distance is the sung pitch minus the unit's pitch: +2 here, and -1 below, where the
    // voice is under unit 1.
    EXPECT_NEAR(r.currentUnitDistance(), 2.0f, 1e-3f);

    sing(r, singing(semitonesUp(220.0f, 3.0f)), 0.05);
    EXPECT_EQ(r.currentUnitIndex(), 1);
    EXPECT_FLOAT_EQ(r.unitCachePitch[0], semitonesUp(220.0f, 3.0f));
    EXPECT_NEAR(r.currentUnitDistance(), -1.0f, 1e-3f);
}

TEST(RecordedUnits, FarUnitsFallBackToTheParametricPathOnlyInHybridMode)
{
    const SingerSource singer = sampledSinger({{0, 220.0f}});
    // Nine semitones above the single unit is too far for hybrid mode, which then plays no unit
    // and reports index -1.
    const float far = semitonesUp(220.0f, 9.0f);

    UnitRenderer hybrid = preparedRenderer(&singer, UnitRenderMode::Hybrid);
    const std::vector<float> h = sing(hybrid, singing(far), 0.1);
    EXPECT_EQ(hybrid.currentUnitIndex(), -1);
    EXPECT_TRUE(hybrid.formantsSet); // sung parametrically
    EXPECT_GT(test::rms(h), 1e-3);
    // Slot 3 counts this far match here and in recorded mode below, so it tells how far off the
    // unit was and not whether the unit sang.
    EXPECT_GT(hybrid.unitMatchCounts()[3], 0);

    UnitRenderer recorded = preparedRenderer(&singer, UnitRenderMode::RecordedUnits);
    const std::vector<float> u = sing(recorded, singing(far), 0.1);
    // Recorded mode has no parametric path to fall back on, so it stretches the unit across the
    // full 9 semitones.
    EXPECT_EQ(recorded.currentUnitIndex(), 0);
    EXPECT_NEAR(recorded.currentUnitDistance(), 9.0f, 1e-3f);
    // The formants stay unset because the parametric path was not entered at all.
    EXPECT_FALSE(recorded.formantsSet);
    EXPECT_GT(test::rms(u), 1e-3);
    EXPECT_EQ(recorded.unitMatchCounts()[0], 0);
    EXPECT_GT(recorded.unitMatchCounts()[3], 0);

    // This mode passes over the units even at 220 Hz, where one matches exactly.
    UnitRenderer synthetic = preparedRenderer(&singer, UnitRenderMode::Synthetic);
    sing(synthetic, singing(220.0f), 0.05);
    EXPECT_EQ(synthetic.currentUnitIndex(), -1);
    EXPECT_EQ(synthetic.unitMatchCounts()[0], 0);
}

// A voice whose pitch leaves its unit's range in mid-note falls back with its grains stopped, so
// that it still goes idle once it is silent.
TEST(RecordedUnits, AFallBackInMidNoteStillGoesIdle)
{
    const SingerSource singer = sampledSinger({{0, 220.0f}});
    UnitRenderer r = preparedRenderer(&singer);
    sing(r, singing(220.0f), 0.1);
    // The unit must be sounding before the jump, or the test would cover a note that starts on the
    // parametric path instead of one that changes over to it.
    ASSERT_GE(r.currentUnitIndex(), 0);
    const float far = semitonesUp(220.0f, 9.0f);
    sing(r, singing(far), 0.05);
    EXPECT_EQ(r.currentUnitIndex(), -1);
    // Level 0 for 0.15 s outlasts the silence of just over 0.12 s that a renderer needs before it
    // goes idle. A grain player left running would keep it awake.
    sing(r, singing(far, 0, 0.0f), 0.15);
    EXPECT_TRUE(r.isIdle());
}

TEST(RecordedUnits, OnsetsStartAtTheAttackAndVowelChangesFadeInMidUnit)
{
    const SingerSource singer = sampledSinger({{0, 220.0f}, {4, 220.0f}});
    const SampleData& aa = *singer.units.units[0].sample;
    UnitRenderer r = preparedRenderer(&singer);
    sing(r, singing(220.0f), 0.3);
    // The level falls to 0 for 0.03 s, much less than the idle tail, so the next block is a new
    // onset in a renderer that is still awake.
    sing(r, singing(220.0f, 0, 0.0f), 0.03);
    float out[32];
    r.render(out, 32, singing(220.0f));
    const UnitPlayer& onset = r.unitPlayers[0];
    // Players are compared by address because they point into the singer's own unit list. The
    // singer has to outlive the renderer, and its list must not change meanwhile.
    EXPECT_EQ(onset.unit, &singer.units.units[0]);
    EXPECT_FALSE(onset.looping);
    EXPECT_FLOAT_EQ(onset.gain, 1.0f); // full gain, no fade-in
    // The position lies within the first 10 ms of the sample, so the attack is heard.
    EXPECT_LT(onset.position, 0.01 * aa.sampleRate);
    // Nothing of the silenced note is left in the other slots, which also makes slot 1 free for
    // the vowel change below.
    for (std::size_t i = 1; i < r.unitPlayers.size(); ++i)
        EXPECT_EQ(r.unitPlayers[i].unit, nullptr);

    r.render(out, 32, singing(220.0f, 4));
    const UnitPlayer& change = r.unitPlayers[1];
    const SampleData& eh = *singer.units.units[1].sample;
    EXPECT_EQ(change.unit, &singer.units.units[1]);
    EXPECT_TRUE(change.looping);
    // The new unit enters between the start and the middle of its sustain region, skipping its
    // attack. The 10 ms of slack at both ends allows for the distance covered while the block
    // renders.
    EXPECT_GE(change.position, eh.sustainStart - 0.01 * eh.sampleRate);
    EXPECT_LE(change.position, 0.5 * (eh.sustainStart + eh.sustainEnd) + 0.01 * eh.sampleRate);
    // One block of 32 samples is about 0.67 ms at 48 kHz, so a fade of tens of milliseconds has
    // just begun.
    EXPECT_GT(change.gain, 0.0f);
    EXPECT_LT(change.gain, 0.1f);
    // The old player stays in slot 0 while it fades towards 0; the new one does not take its
    // place.
    EXPECT_FLOAT_EQ(r.unitPlayers[0].target, 0.0f);

    // The cross-fade completes within 90 ms.
    sing(r, singing(220.0f, 4), 0.1);
    // The faded player gives up its slot, and the new one stays in slot 1 where it started.
    EXPECT_EQ(r.unitPlayers[0].unit, nullptr);
    EXPECT_FLOAT_EQ(r.unitPlayers[1].gain, 1.0f);
}

TEST(RecordedUnits, PlayersWanderInsideTheSustainRegion)
{
    const SingerSource singer = sampledSinger({{0, 220.0f}});
    const SampleData& aa = *singer.units.units[0].sample;
    UnitRenderer r = preparedRenderer(&singer);
    // The extremes start beyond reach on the wrong sides, so the first looping position replaces
    // both.
    double lowest = 1e9, highest = 0.0;
    // 3000 blocks of 32 samples are 2 s at 48 kHz, time enough for the position to roam.
    for (int block = 0; block < 3000; ++block)
    {
        float out[32];
        r.render(out, 32, singing(220.0f));
        // Positions before looping belong to the attack, which may lie ahead of the sustain
        // region, so they are left out.
        if (r.unitPlayers[0].looping)
        {
            lowest = std::min(lowest, r.unitPlayers[0].position);
            highest = std::max(highest, r.unitPlayers[0].position);
        }
    }
    // One period of 220 Hz, about 218 samples at 48 kHz, is how far a player may overshoot the
    // region at either end.
    const double margin = aa.sampleRate / 220.0;
    EXPECT_GE(lowest, aa.sustainStart - margin);
    EXPECT_LE(highest, aa.sustainEnd + margin);
    // Staying within bounds would also be true of a player frozen on one mark, so more than 30% of
    // the region must be visited.
    EXPECT_GT(highest - lowest, 0.3 * (aa.sustainEnd - aa.sustainStart));
}

TEST(RecordedUnits, AUnitWithoutSustainRegionIsHeldAtItsSecondLastMark)
{
    SingerSource singer = test::steadySinger();
    singer.sampled = true;
    std::shared_ptr<SampleData> data = test::vowelSample(220.0f, 48000.0, 0.3);
    // An equal start and end leaves no region to loop in.
    data->sustainStart = data->sustainEnd = 0;
    singer.units.addUnit(test::voicedUnit(0, 220.0f, data));
    UnitRenderer r = preparedRenderer(&singer);
    // One second is well past the end of a 0.3 s sample, so the player has run to its holding
    // point.
    const std::vector<float> out = sing(r, singing(220.0f), 1.0);
    EXPECT_FLOAT_EQ(static_cast<float>(r.unitPlayers[0].position), data->marks[data->marks.size() - 2]);
    // The last 4800 samples must still sound: holding means repeating the grain there, not falling
    // silent.
    EXPECT_GT(test::rms(out, out.size() - 4800), 1e-3);
}

// A sampled singer with jitter on, five vowels at three pitches each and three noise units, sung
// by a choir's worth of note shapes: onsets on a stop or a breath, vowel changes mid-note, a held
// S, whispers with breath noise, frication from the lead, formant-scale changes and blocks of
// several lengths. The hash of the output must stay what the sample-by-sample loop gave, on every
// instruction-set path of the grain window. Noise units shorter than the held breath make it turn
// both ways inside their sustain region, and the S and a recorded stop run out of them.
std::uint64_t unitRunHash(std::int32_t block, float f0, std::uint64_t seed, double noiseSeconds, bool recordedStop,
                          StageKernelPath path)
{
    SingerSource singer = test::steadySinger();
    singer.sampled = true;
    singer.jitter = 0.4f;
    // Fifteen units, with neighbours of a row 4 semitones apart, so a pitch between them is within
    // 2 semitones of one.
    for (const std::int32_t row : {0, 4, 7, 8, 10})
        for (const float semitones : {-4.0f, 0.0f, 4.0f})
            singer.units.addUnit(test::voicedUnit(row, semitonesUp(f0, semitones),
                                                  test::vowelSample(semitonesUp(f0, semitones), 48000.0, 0.5)));
    const auto noise = test::noiseSample(48000.0, noiseSeconds);
    for (const std::uint8_t type : {1, 2, 10})
        singer.units.addUnit(test::noiseUnit(type, noise));
    // Without this unit, consonant type 6 has no recording and takes its synthetic form.
    if (recordedStop)
        singer.units.addUnit(test::noiseUnit(6, noise));
    UnitRenderer r = preparedRenderer(&singer, UnitRenderMode::Hybrid, 48000.0, seed);
    r.kernelPath = path;
    // The hash runs on from block to block, so it depends on the order of the calls below and of
    // the random draws they cause. Reordering either changes the expected values.
    std::uint64_t h = test::kSampleHashStart;
    float out[UnitRenderer::kMaxBlock];
    VoiceControl c = singing(f0);
    const std::uint8_t vowels[5] = {0, 4, 7, 8, 10};
    // Five notes of 240 steps. Within a note the vowel changes every 60 steps, consonant 1 starts
    // at step 200 and the level drops to 0 at step 210.
    for (std::int64_t step = 0; step < 1200; ++step)
    {
        const std::int64_t phase = step % 240;
        const std::int64_t note = step / 240;
        c.vowelRows[0] = vowels[(note + phase / 60) % 5];
        c.vowelWeights[1] = phase % 60 < 20 ? 0.4f : 0.0f; // a second row mixes in now and then
        // In the third quarter of a note phase / 60 is 2, so both slots name the same row and the
        // mix of a row with itself is covered too.
        c.vowelRows[1] = vowels[(note + 2) % 5];
        // Notes start 1 semitone below, at or above f0 and creep up by at most 0.478, so the pitch
        // reaches about 1.48 semitones at most. That keeps a unit near enough for hybrid mode to
        // use the grains.
        c.f0 = semitonesUp(f0, static_cast<float>(note % 3) - 1.0f + 0.002f * static_cast<float>(phase));
        c.effort = note == 3 ? 0.1f : 0.5f;
        c.breathiness = note == 3 ? 0.8f : 0.1f;
        c.formantScale = note == 2 ? 1.1f : 1.0f;
        if (phase == 0)
        {
            r.releaseConsonants();
            // Cleared before the consonant starts, so that the idle check further down does not
            // skip the onset.
            r.clearIdle();
            // A recorded stop holds for its whole unit, or for 20 ms; a synthetic one for its recipe's burst.
            const float holdMs = note % 2 == 0 ? 300.0f : (note == 3 ? 20.0f : -1.0f);
            r.startConsonant(note % 2 == 0 ? 10 : 6, 0.7f, 1.0f, holdMs, 3);
        }
        else if (phase == 200)
            r.startConsonant(1, 0.6f, 1.0f, 80.0f, 3);
        c.level = phase < 210 ? 0.8f : 0.0f;
        // A cycle of 100 steps against notes of 240 makes the hiss fall at different places in
        // different notes.
        const float hiss = step % 100 < 15 ? 0.3f : 0.0f;
        r.setFricationLevels(hiss, 0.5f * hiss);
        // Idle blocks are neither rendered nor hashed, so the moment the renderer goes idle
        // affects the result as well.
        if (r.isIdle())
            continue;
        r.render(out, block, c);
        h = test::hashSamples(h, out, block);
    }
    const auto& counts = r.unitMatchCounts();
    // A run sung on the parametric path would also give a steady hash while proving nothing about
    // the grains.
    EXPECT_GT(counts[0] + counts[1], 300) << "the grains hardly sang";
    return h;
}

TEST(RecordedUnits, TheBlockLoopGivesTheSameBitsAsTheSampleLoop)
{
    struct Case
    {
        std::int32_t block;
        float f0;
        std::uint64_t seed;
        double noiseSeconds;
        bool recordedStop;
        std::uint64_t hash;
    };
    // Blocks of 13 leave a remainder after steps of four. In the last case a noise unit of 0.04 s
    // has 1920 samples, while a hold of 300 ms asks for 14400, so it has to be reused many times
    // over.
    const Case cases[] = {
        {32, 196.0f, 7, 0.5, false, 3321818353567037936ull},
        {64, 392.0f, 11, 0.5, false, 10318108013648484336ull},
        {13, 131.0f, 5, 0.5, false, 12464613351972092825ull},
        {13, 196.0f, 9, 0.04, true, 14035952491152721377ull},
    };
    // The paths share one expected hash per case, so a vector path may not round differently from
    // the scalar one.
    for (const StageKernelPath path : {StageKernelPath::Scalar, StageKernelPath::Sse2, StageKernelPath::Avx2})
    {
        if (!stageKernelPathAvailable(path))
            continue;
        for (const Case& c : cases)
            EXPECT_EQ(unitRunHash(c.block, c.f0, c.seed, c.noiseSeconds, c.recordedStop, path), c.hash)
                << "blocks of " << c.block << " at " << c.f0 << " Hz, noise units of " << c.noiseSeconds
                << " s, path " << static_cast<int>(path);
    }
}

// The vector chain runs its filters a few samples apart in lanes with a scalar start and drain:
// every block length around those edges, with and without breath noise and with all ramps
// moving, must give the scalar loop's bits and end state.
TEST(RecordedUnits, TheVoiceChainPathsGiveTheScalarBits)
{
    std::array<float, 64> sums{}, breath{}, tract{};
    std::uint32_t random = 0x2468aceu;
    for (std::size_t i = 0; i < sums.size(); ++i)
    {
        // Each draw advances the shared random state, so the order of these three lines is part of
        // the fixed input.
        sums[i] = UnitRenderer::drawFrom(random);
        breath[i] = 0.5f * UnitRenderer::drawFrom(random);
        tract[i] = 0.01f * UnitRenderer::drawFrom(random);
    }
    const VoiceChainState start{0.13f, -0.21f, 0.07f, 0.3f, 0.9f, 0.2f};
    // tone, the three low-passes, the mix, gain and level steps, breath scale, output factor
    const VoiceChainCoefficients c{1.3f, 0.28f, 0.063f, 0.099f, 0.004f, -0.002f, 0.011f, 0.017f, 1.7f};
    // Comparing patterns tells 0.0 from -0.0, which compare equal as floats, and lets identical
    // NaNs match.
    auto bits = [](float v) {
        std::uint32_t b = 0;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    // The scalar path is left out because it is the reference.
    for (const StageKernelPath path : {StageKernelPath::Sse2, StageKernelPath::Avx2})
    {
        if (!stageKernelPathAvailable(path))
            continue;
        for (const bool withBreath : {false, true})
            for (const std::int32_t n : {1, 3, 4, 5, 6, 7, 8, 9, 13, 63, 64})
            {
                // All 64 samples are compared even for a short n, so a path that writes past its
                // end is caught: at n = 5, samples 5 to 63 must match as well.
                std::array<float, 64> expected{}, got{};
                expected.fill(0.25f);
                got.fill(0.25f);
                // The chain updates its state in place, so both runs need their own copy of the
                // same start.
                VoiceChainState reference = start, state = start;
                const float* b = withBreath ? breath.data() : nullptr;
                runVoiceChainOn(StageKernelPath::Scalar, expected.data(), sums.data(), b, tract.data(), n, reference, c);
                runVoiceChainOn(path, got.data(), sums.data(), b, tract.data(), n, state, c);
                const auto where = ::testing::Message() << "path " << static_cast<int>(path) << ", " << n
                                                        << " samples, breath " << withBreath;
                for (std::size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(bits(got[i]), bits(expected[i])) << where << ", sample " << i;
                // The next block continues from this state, so a difference here would be heard
                // later even if the samples of this block agree.
                const std::array<float, 6> a = {state.ts, state.l1, state.l2, state.mix, state.voiceGain, state.level};
                const std::array<float, 6> e = {reference.ts,  reference.l1,        reference.l2,
                                                reference.mix, reference.voiceGain, reference.level};
                for (std::size_t k = 0; k < a.size(); ++k)
                    ASSERT_EQ(bits(a[k]), bits(e[k])) << where << ", state " << k;
            }
    }
}

// The grain chains of two grains side by side must be each grain's own serial sums, for every
// run length around the vector paths' steps of four and up to a block, with steps that round.
TEST(RecordedUnits, TheGrainChainPathsGiveTheSerialSums)
{
    // The steps are not exact binary fractions, so start + i * step can differ in its last bits
    // from repeated addition. The grains also differ in scale, one starting at a negative position
    // and the other near 12001.
    const float startPhase[2] = {0.0137f, 0.71f};
    const float phaseStep[2] = {0.0031f, 1.0f / 2203.0f};
    const double startPosition[2] = {-3.25, 12001.123456789};
    const double rate[2] = {0.9187654321, 1.0000001};
    for (const StageKernelPath path : {StageKernelPath::Scalar, StageKernelPath::Sse2, StageKernelPath::Avx2})
    {
        if (!stageKernelPathAvailable(path))
            continue;
        // With one lane the second grain is filled in but not checked.
        for (const std::int32_t lanes : {1, 2})
            for (const std::int32_t n : {0, 1, 2, 3, 4, 5, 7, 8, 31, 61, 63, 64})
            {
                GrainChains c;
                for (std::int32_t g = 0; g < 2; ++g)
                {
                    c.startPhase[g] = startPhase[g];
                    c.phaseStep[g] = phaseStep[g];
                    c.startPosition[g] = startPosition[g];
                    c.rate[g] = rate[g];
                }
                runGrainChainsOn(path, c, lanes, n);
                for (std::int32_t g = 0; g < lanes; ++g)
                {
                    // The phase is summed in float and the position in double, as the chains must
                    // do; a wider phase would round differently.
                    float phase = startPhase[g];
                    double position = startPosition[g];
                    // The bound is inclusive because a run yields n + 1 values: the start at index
                    // 0 and, at index n, the point where the next run begins. For n = 0 that is
                    // just the start.
                    for (std::int32_t i = 0; i <= n; ++i)
                    {
                        ASSERT_EQ(c.phases[g][i], phase) << "path " << static_cast<int>(path) << ", lanes " << lanes
                                                         << ", n " << n << ", grain " << g << ", sample " << i;
                        ASSERT_EQ(c.positions[g][i], position) << "path " << static_cast<int>(path) << ", lanes "
                                                               << lanes << ", n " << n << ", grain " << g
                                                               << ", sample " << i;
                        phase += phaseStep[g];
                        position += rate[g];
                    }
                }
            }
    }
}

} // namespace
} // namespace torvalune
