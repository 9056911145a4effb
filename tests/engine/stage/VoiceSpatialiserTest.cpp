/*
 * Feeds mono voice blocks into a simulated stage and checks the stereo section buses and the room
 * stem that come out. A test usually takes a stage from makeStage, places a voice with
 * setVoicePlacement, then alternates processVoice, which takes up the placement and adds delayed,
 * weighted copies of the block to the rings, with renderBuses, which reads one block from the
 * rings and moves them on. All voices of a block must be processed before that block is rendered.
 * The rules for a single tap are checked by calling computeTap, computeVoiceTaps and writeTap
 * directly. The last tests compare whole stages bit for bit, so there even the order of additions
 * counts.
 */
#include "engine/stage/VoiceSpatialiser.h"

#include "support/AllocationCounter.h"
#include "support/SampleHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace torvalune {
namespace {

using Vec3 = std::array<float, 3>;

constexpr double kRate = 48000.0;
// Every stage is prepared for this block length, and the buffers are sized to it, so a test may
// pass shorter blocks but not longer ones. At 48 kHz a block lasts about 2.67 ms.
constexpr std::int32_t kBlock = 128;

// Four points 2 m apart on the line y = 4, at the 1.6 m height most voices in these tests also
// use.
const std::array<std::array<float, 3>, 4> kDefaultPoints{
    {{-3.0f, 4.0f, 1.6f}, {-1.0f, 4.0f, 1.6f}, {1.0f, 4.0f, 1.6f}, {3.0f, 4.0f, 1.6f}}};

// Unit vector in the horizontal plane from p towards the z axis; the height is ignored. For p =
// (3, 4, 1.6), h is 5 and the result is (-0.6, -0.8, 0). p must not lie on the axis itself,
// because h would then be 0.
Vec3 facingOrigin(const Vec3& p)
{
    const float h = std::hypot(p[0], p[1]);
    return {-p[0] / h, -p[1] / h, 0.0f};
}

// A prepared stage with the given main array, rebuilt the way the engine's settings pass does.
StageAcoustics makeStage(MicType type = MicType::AB)
{
    StageAcoustics stage;
    stage.prepare(kRate, kBlock);
    MicSettings mics;
    mics.mainType = type;
    stage.setMicrophones(mics);
    // Makes a voice take a new placement in one go. With it off, a voice covers only part of a 1 m
    // move in its first block, and the tests that expect the full move after one processVoice
    // would not hold.
    stage.jumpToTarget = true;
    stage.setStagePoints(kDefaultPoints, 8.0f, 6.0f);
    return stage;
}

// Owns the buffers that renderBuses writes into. They get their full size in the constructor, so
// render itself does not allocate and can be called while allocations are being counted.
struct Outputs
{
    std::array<std::vector<float>, 8> sections; // L, R of each section
    std::vector<float> roomL, roomR;

    Outputs()
    {
        for (auto& s : sections)
            s.assign(kBlock, 0.0f);
        roomL.assign(kBlock, 0.0f);
        roomR.assign(kBlock, 0.0f);
    }

    // Renders exactly one block of kBlock samples and overwrites the previous one. It also moves
    // the stage's rings on, so two calls in a row give two successive blocks, not the same one
    // twice.
    void render(StageAcoustics& stage)
    {
        // The views point into this object's own vectors: section k takes channels 2k and 2k + 1,
        // so section 3 takes 6 and 7.
        std::array<StereoOut, 4> out;
        for (std::size_t k = 0; k < 4; ++k)
            out[k] = {sections[2 * k].data(), sections[2 * k + 1].data()};
        stage.renderBuses(out, {roomL.data(), roomR.data()}, kBlock);
    }
};

// Sum of squares, added up in double so that small samples late in a long sum are not rounded
// away. The cast comes before the product, so the square is exact as well.
double energy(const std::vector<float>& v)
{
    double e = 0.0;
    for (const float s : v)
        e += static_cast<double>(s) * s;
    return e;
}

// Compares with exact zero, without a tolerance: the smallest tail left in a ring makes the answer
// false, and so does a NaN, since NaN differs from 0.
bool ringsSilent(const StageAcoustics& stage)
{
    for (const StereoRing& ring : stage.buses)
        for (const auto* channel : {&ring.left, &ring.right})
            if (std::any_of(channel->begin(), channel->end(), [](float s) { return s != 0.0f; }))
                return false;
    return true;
}

TEST(VoiceSpatialiser, TapFromDistancePatternAndFacing)
{
    StageAcoustics stage;
    stage.prepare(kRate, kBlock);
    MicCapsule omni; // at the origin, facing +y
    omni.z = 1.6f;
    // Longest delay a tap may have: half the ring less one block and 4 samples, 16384 - 128 - 4 =
    // 16252. A source 1000 m away would need about 140000 samples and is held at this value.
    const std::int32_t limit = 32768 / 2 - kBlock - 4;

    struct Case
    {
        const char* what;
        float minimumDistance;
        Vec3 position;
        Vec3 facing;
        float gain;
        std::int32_t delay;
        float distance;
    };
    // In the lead's case r is raised from 0.1 to 1.5, so the gain is 2 * (0.7 + 0.3 * (0.5 *
    // 0.0667 + 0.5)) = 1.72, where a minimum of 0.3 gives 9. The farthest case still reports its
    // true distance of 1000 m and its gain of 0.003; only the delay is limited.
    const Case cases[] = {
        {"3 m, facing", 0.3f, {0.0f, 3.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, 1.0f, 420, 3.0f},
        {"3 m, turned away", 0.3f, {0.0f, 3.0f, 1.6f}, {0.0f, 1.0f, 0.0f}, 0.7f, 420, 3.0f},
        // Inside the minimum distance the direction vector is scaled by 0.1 / r as well, so the
        // singer's direction counts less: gain = (3 / r) (0.7 + 0.3 (0.5 (0.1 / r) + 0.5)).
        {"inside the minimum", 0.3f, {0.0f, 0.1f, 1.6f}, {0.0f, -1.0f, 0.0f}, 9.0f, 42, 0.3f},
        {"lead's minimum", 1.5f, {0.0f, 0.1f, 1.6f}, {0.0f, -1.0f, 0.0f}, 1.72f, 210, 1.5f},
        {"far beyond the rings", 0.3f, {0.0f, 1000.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, 0.003f, limit, 1000.0f},
    };
    std::vector<float> cutoffs;
    for (const Case& c : cases)
    {
        // The minimum belongs to the stage, not to the voice or the capsule, so the one stage is
        // changed between cases.
        stage.minimumDistance = c.minimumDistance;
        SpatialVoice voice;
        voice.position = c.position;
        voice.facing = c.facing;
        PickupTap tap;
        float r = 0.0f, g = 0.0f, fc = 0.0f;
        computeTap(stage, voice, omni, tap, &r, &g, &fc);
        EXPECT_NEAR(tap.gainL, c.gain, 1e-5f) << c.what;
        EXPECT_EQ(tap.gainR, 0.0f) << c.what;
        EXPECT_EQ(tap.delayL, c.delay) << c.what;
        EXPECT_EQ(tap.delayR, c.delay) << c.what;
        EXPECT_NEAR(r, c.distance, 1e-4f) << c.what;
        EXPECT_NEAR(g, c.gain, 1e-5f) << c.what;
        EXPECT_TRUE(tap.active);
        // The tap stores the coefficient of a one-pole filter, not the cutoff in hertz. For 15000
        // Hz it is 1 - exp(-1.963), about 0.86; a lower cutoff gives a smaller coefficient and a
        // slower filter.
        EXPECT_NEAR(tap.lowpass, 1.0f - std::exp(-2.0f * 3.14159265f * fc / 48000.0f), 1e-6f);
        cutoffs.push_back(fc);
    }
    EXPECT_FLOAT_EQ(cutoffs[0], 15000.0f);
    EXPECT_FLOAT_EQ(cutoffs[1], 15000.0f * 0.35f); // turned away, the highs are lost
}

TEST(VoiceSpatialiser, PolarPatterns)
{
    struct Case
    {
        PolarPattern pattern;
        float front, side, back;
    };
    // Each pattern is a + (1 - a) * c, where c is the cosine of the angle to the capsule's axis.
    // Hypercardioid has a = 0.25, so the back gives 0.25 - 0.75 = -0.5: the sign must survive, as
    // rear sound arrives inverted. The value 7 names no pattern and has to behave like Omni.
    for (const Case& c : {Case{PolarPattern::Omni, 1.0f, 1.0f, 1.0f}, Case{PolarPattern::Subcardioid, 1.0f, 0.7f, 0.4f},
                          Case{PolarPattern::Cardioid, 1.0f, 0.5f, 0.0f},
                          Case{PolarPattern::Hypercardioid, 1.0f, 0.25f, -0.5f},
                          Case{PolarPattern::FigureEight, 1.0f, 0.0f, -1.0f},
                          Case{static_cast<PolarPattern>(7), 1.0f, 1.0f, 1.0f}})
    {
        EXPECT_FLOAT_EQ(polarGain(c.pattern, 1.0f), c.front);
        EXPECT_FLOAT_EQ(polarGain(c.pattern, 0.0f), c.side);
        EXPECT_FLOAT_EQ(polarGain(c.pattern, -1.0f), c.back);
    }
}

TEST(VoiceSpatialiser, SmallMovesGlideAndLargeOnesCrossFade)
{
    // Moves of 1 cm and 1 m away from the main array recompute the taps with a transition; only the small one stays within
    // 0.6 ms (28 samples) on every tap.
    struct Case
    {
        float move;
        bool glides;
    };
    for (const Case& c : {Case{0.01f, true}, Case{1.0f, false}})
    {
        StageAcoustics stage = makeStage();
        const Vec3 start{0.5f, 4.0f, 1.6f};
        // The first block after a placement with the jump flag sets the taps the later move is
        // measured from. Without that block there would be no earlier delays to compare with.
        stage.setVoicePlacement(3, 0, start, facingOrigin(start), true);
        std::vector<float> x(kBlock, 0.5f);
        stage.processVoice(3, x.data(), kBlock);
        const Vec3 moved{start[0], start[1] + c.move, start[2]};
        // The facing stays that of the starting point, so the change in the taps comes from the
        // position alone.
        stage.setVoicePlacement(3, 0, moved, facingOrigin(start), false);
        stage.processVoice(3, x.data(), kBlock);
        const SpatialVoice& v = stage.voices[3];
        EXPECT_TRUE(v.transition);
        EXPECT_EQ(v.position, moved);
        // A transition is one kind for the whole voice only if its largest delay change decides,
        // so the maximum runs over both sides of every direct tap. 1 cm is about 1.4 samples of
        // travel and 1 m about 140, well to either side of 28.
        std::int32_t largest = 0;
        for (const PickupTap& t : v.taps)
            largest = std::max({largest, std::abs(t.delayL - t.previousDelayL), std::abs(t.delayR - t.previousDelayR)});
        EXPECT_EQ(largest <= 28, c.glides) << c.move << " m moved the delays by " << largest;
        // Guards the small move: if the taps had not been recomputed, the largest change would be
        // 0 and would count as a glide.
        EXPECT_GT(largest, 0);
    }
}

TEST(VoiceSpatialiser, WriteTapGlidesOneCopyOrCrossFadesTwo)
{
    // An impulse halfway through a block that covers a whole transition from delay 100 to d1:
    // a glide delivers it once at the delay halfway between, a cross-fade twice at half gain.
    StageAcoustics stage = makeStage();
    std::vector<float> x(kBlock, 0.0f);
    // Sample 64 of 128 is where the transition, running from 0 to 1 over this block, stands at
    // exactly one half.
    x[64] = 1.0f;
    struct Case
    {
        std::int32_t newDelay;
        bool glides;
    };
    // 128 and 130 lie on either side of the limit: a change of 28 samples still glides, one of 30
    // cross-fades.
    for (const Case& c : {Case{120, true}, Case{128, true}, Case{130, false}, Case{240, false}})
    {
        // A fresh ring for each case, so that the sum below counts this one impulse only. The
        // stage has rendered nothing yet, so writing starts at index 0 and a delay of d puts the
        // impulse at 64 + d.
        StereoRing ring{std::vector<float>(32768, 0.0f), std::vector<float>(32768, 0.0f)};
        PickupTap tap;
        tap.active = true;
        // Both gains on the left are 1 and those on the right stay 0, so any change of level comes
        // from the transition itself, and the right channel has to stay empty.
        tap.previousDelayL = tap.previousDelayR = 100;
        tap.delayL = tap.delayR = c.newDelay;
        tap.previousGainL = tap.gainL = 1.0f;
        // The first flag turns the tap's own low-pass off, which keeps the impulse one sample
        // wide. The second marks a transition, and 0 and 1 are its progress at the start and end
        // of the block.
        writeTap(stage, ring, tap, x.data(), kBlock, false, true, 0.0f, 1.0f);
        double sum = 0.0;
        for (const float s : ring.left)
            sum += s;
        // Either way the total is 1. For 120 the single copy is at 64 + 110 = 174; for 130 there
        // are halves at 164 and 194.
        EXPECT_NEAR(sum, 1.0, 1e-6) << c.newDelay;
        const auto slot = [&](std::int32_t delay) { return ring.left[static_cast<std::size_t>(64 + delay)]; };
        if (c.glides)
            EXPECT_FLOAT_EQ(slot((100 + c.newDelay) / 2), 1.0f) << c.newDelay;
        else
        {
            EXPECT_FLOAT_EQ(slot(100), 0.5f) << c.newDelay;
            EXPECT_FLOAT_EQ(slot(c.newDelay), 0.5f) << c.newDelay;
        }
        EXPECT_TRUE(std::all_of(ring.right.begin(), ring.right.end(), [](float v) { return v == 0.0f; }));
    }
}

// A move may not restart or bend a transition under way, because the taps hold just one previous
// delay and gain to come from.
TEST(VoiceSpatialiser, ATransitionRunsItsThirtyMillisecondsBeforeTheNextMove)
{
    StageAcoustics stage = makeStage();
    const Vec3 start{0.0f, 4.0f, 1.6f};
    stage.setVoicePlacement(0, 0, start, facingOrigin(start), true);
    std::vector<float> x(kBlock, 0.25f);
    stage.processVoice(0, x.data(), kBlock);
    stage.setVoicePlacement(0, 0, {0.5f, 4.0f, 1.6f}, facingOrigin(start), false);
    stage.processVoice(0, x.data(), kBlock);
    ASSERT_TRUE(stage.voices[0].transition);

    // A move that arrives meanwhile waits: 1440 samples are 12 blocks of 128.
    stage.setVoicePlacement(0, 0, {1.0f, 4.0f, 1.6f}, facingOrigin(start), false);
    // Starts at 1 because the block that began the transition is already part of it. 1440 / 128 is
    // 11.25, so the transition ends inside the twelfth block.
    int blocks = 1;
    while (stage.voices[0].transition)
    {
        EXPECT_EQ(stage.voices[0].position[0], 0.5f);
        stage.processVoice(0, x.data(), kBlock);
        ++blocks;
        // Stops a transition that never ends from hanging the test.
        ASSERT_LT(blocks, 100);
    }
    EXPECT_EQ(blocks, 12);
    // The waiting move is not lost: the first block after the transition takes it up and starts a
    // new one.
    stage.processVoice(0, x.data(), kBlock);
    EXPECT_EQ(stage.voices[0].position[0], 1.0f);
    EXPECT_TRUE(stage.voices[0].transition);
}

TEST(VoiceSpatialiser, WithoutJumpingAVoiceWalksAQuarterMetreAStep)
{
    StageAcoustics stage = makeStage();
    stage.jumpToTarget = false;
    stage.setVoicePlacement(0, 0, {0.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, true);
    std::vector<float> x(kBlock, 0.25f);
    stage.processVoice(0, x.data(), kBlock);
    stage.setVoicePlacement(0, 0, {1.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    stage.processVoice(0, x.data(), kBlock);
    // One block after a target 1 m away the voice stands at 0.25 m, so a large move is split into
    // several smaller transitions.
    EXPECT_FLOAT_EQ(stage.voices[0].position[0], 0.25f);
}

TEST(VoiceSpatialiser, SeparationSinglesAVoiceOut)
{
    StageAcoustics stage = makeStage();
    struct Case
    {
        Vec3 position;
        float t; // the soloist's pan before scaling
    };
    // 10 m to the side is far enough for the pan to reach its limit of 1 or -1; the centre gives
    // 0.
    for (const Case& c : {Case{{0.0f, 4.0f, 1.6f}, 0.0f}, Case{{10.0f, 4.0f, 1.6f}, 1.0f},
                          Case{{-10.0f, 4.0f, 1.6f}, -1.0f}})
    {
        SpatialVoice plain;
        plain.position = c.position;
        plain.facing = facingOrigin(c.position);
        computeVoiceTaps(stage, plain);
        // Copied after its taps were computed, so the two voices differ in separation alone and
        // each gain can be compared with its plain counterpart.
        SpatialVoice solo = plain;
        solo.separation = 1.0f;
        computeVoiceTaps(stage, solo);

        float meanMain = 0.0f;
        // An AB array uses the first two main taps only. At full separation they drop to 0.4, and
        // the mean of their left and right levels before that drop sets the level of the solo
        // feed.
        for (std::size_t i = 0; i < 2; ++i)
        {
            EXPECT_NEAR(solo.taps[i].gainL, 0.4f * plain.taps[i].gainL, 1e-6f);
            EXPECT_NEAR(solo.taps[i].gainR, 0.4f * plain.taps[i].gainR, 1e-6f);
            meanMain += (std::fabs(plain.taps[i].gainL) + std::fabs(plain.taps[i].gainR)) / 2.0f;
        }
        // Constant-power pan: t = 0 gives pi/4 and equal sides, t = 1 gives pi/2 and the right
        // side alone, t = -1 gives 0 and the left side alone.
        const float phi = (c.t + 1.0f) * 3.14159265f / 4.0f;
        const PickupTap& feed = solo.taps[SpatialVoice::kSoloTap];
        EXPECT_NEAR(feed.gainL, 0.95f * meanMain * std::cos(phi), 1e-5f);
        EXPECT_NEAR(feed.gainR, 0.95f * meanMain * std::sin(phi), 1e-5f);
        EXPECT_FLOAT_EQ(solo.pan, 0.45f * c.t);
        // The room and the reflections follow the soloist's pan.
        const float roomPhi = (solo.pan + 1.0f) * 3.14159265f / 4.0f;
        // The factor sqrt(2) makes a centred pan change nothing, as sqrt(2) * cos(pi/4) is 1. At a
        // pan of 0.45 the left gain is multiplied by about 0.59 and the right by about 1.28.
        EXPECT_NEAR(solo.taps[7].gainL, plain.taps[7].gainL * std::sqrt(2.0f) * std::cos(roomPhi), 1e-5f);
        EXPECT_NEAR(solo.reflections[5].gainR, plain.reflections[5].gainR * std::sqrt(2.0f) * std::sin(roomPhi), 1e-5f);
        // With no separation the solo tap must be silent and the pan 0, so an ordinary voice is
        // left as the microphones hear it.
        EXPECT_EQ(plain.taps[SpatialVoice::kSoloTap].gainL, 0.0f);
        EXPECT_EQ(plain.pan, 0.0f);
    }
}

TEST(VoiceSpatialiser, CloseMicrophonesAddNoMoreThanAnIncoherentSum)
{
    StageAcoustics stage = makeStage();
    MicSettings mics = stage.mics;
    // High enough that the close taps have to be turned down; with low close gains the equality
    // below would not have to hold.
    mics.closeLevel = 4.0f;
    stage.setMicrophones(mics);
    SpatialVoice v;
    v.position = {-3.0f, 4.0f, 1.6f};
    v.facing = facingOrigin(v.position);
    computeVoiceTaps(stage, v);
    for (int side = 0; side < 2; ++side)
    {
        auto gain = [side](const PickupTap& t) { return std::fabs(side == 0 ? t.gainL : t.gainR); };
        // Taps store gains without the level of their microphone group, so the levels are
        // multiplied in here before gains from different groups are compared.
        const float M = std::max(gain(v.taps[0]), gain(v.taps[1])) * mics.mainLevel;
        float limited = 0.0f, squares = M * M;
        for (std::size_t k = 0; k < 4; ++k)
        {
            // computeTap gives the close gain before any limit, while v.taps[3 + k] holds what
            // computeVoiceTaps made of it. If M were 1 and four raw close gains were 0.5, the
            // incoherent sum would be sqrt(2), which leaves the close taps 0.41 together instead
            // of 2.
            PickupTap raw;
            computeTap(stage, v, stage.closeMics[k], raw);
            squares += gain(raw) * mics.closeLevel * gain(raw) * mics.closeLevel;
            limited += gain(v.taps[3 + k]) * mics.closeLevel;
        }
        // Added in phase to the main tap, the close taps reach the incoherent sum's level.
        EXPECT_GT(limited, 0.0f);
        EXPECT_NEAR(M + limited, std::sqrt(squares), 1e-4f) << side;
    }
}

TEST(VoiceSpatialiser, AlignedPickupMovesEveryTapEarlierByTheFirstMainArrival)
{
    // The lead's object: aligned pickup, 1.5 m minimum, distance-compensated reflections, an AB
    // array (two capsules: the third main tap is unused).
    auto lead = [](bool aligned) {
        StageAcoustics stage = makeStage(MicType::AB);
        stage.minimumDistance = 1.5f;
        stage.distanceCompensatedReflections = true;
        stage.alignedMainPickup = aligned;
        return stage;
    };
    StageAcoustics plainStage = lead(false);
    StageAcoustics alignedStage = lead(true);
    SpatialVoice voice;
    voice.position = {1.0f, 3.0f, 1.6f};
    voice.facing = facingOrigin(voice.position);
    // Full separation makes the solo tap sound too, so its delay is covered by the list of zero
    // delays below.
    voice.separation = 1.0f;
    SpatialVoice plain = voice;
    computeVoiceTaps(plainStage, plain);
    SpatialVoice aligned = voice;
    computeVoiceTaps(alignedStage, aligned);

    // The earliest main arrival of the plain stage is the time taken out everywhere. It has to
    // come from the plain one, since the aligned stage has zeros there.
    const std::int32_t a = std::min(plain.taps[0].delayL, plain.taps[1].delayL);
    ASSERT_GT(a, 400); // about 3.4 m from the nearer capsule
    // These taps get delay 0 outright, not their old delay less a: the later of the two main
    // capsules and the close microphones lose their own offsets too. Tap 2 is left out because AB
    // does not use it.
    for (std::size_t i : {0u, 1u, 3u, 4u, 5u, 6u, 9u})
    {
        EXPECT_EQ(aligned.taps[i].delayL, 0) << "tap " << i;
        EXPECT_EQ(aligned.taps[i].delayR, 0) << "tap " << i;
    }
    // The room pair keeps its distance behind the main sound, so it is shifted by a as a whole and
    // the time between its two taps stays the same.
    for (std::size_t i : {7u, 8u})
    {
        EXPECT_EQ(aligned.taps[i].delayL, plain.taps[i].delayL - a) << "room tap " << i;
        EXPECT_EQ(aligned.taps[i].delayR, plain.taps[i].delayR - a) << "room tap " << i;
    }
    // A reflection that would arrive before the first main sound is held at 0, because a ring
    // cannot be written in the past.
    for (std::size_t r = 0; r < 24; ++r)
        EXPECT_EQ(aligned.reflections[r].delayL, std::max(0, plain.reflections[r].delayL - a)) << "reflection " << r;
    // Aligned, the lead leaves the close microphones altogether.
    for (std::size_t k = 3; k < 7; ++k)
        EXPECT_EQ(aligned.taps[k].gainL, 0.0f);
}

TEST(VoiceSpatialiser, ASourceOnTheRightIsLouderOnTheRightForEveryArray)
{
    for (const MicType type : {MicType::AB, MicType::Ortf, MicType::XY, MicType::MidSide, MicType::DeccaTree,
                               MicType::Binaural})
    {
        StageAcoustics stage = makeStage(type);
        MicSettings mics = stage.mics;
        // Close microphones are panned on their own and could hide an array with left and right
        // exchanged.
        mics.closeLevel = 0.0f; // the main array alone
        stage.setMicrophones(mics);
        const Vec3 p{2.0f, 4.0f, 1.6f};
        stage.setVoicePlacement(0, 0, p, facingOrigin(p), true);
        std::vector<float> x(kBlock, 0.0f);
        x[0] = 1.0f;
        double left = 0.0, right = 0.0;
        Outputs out;
        // 12 blocks are 1536 samples. The source is about 4.5 m from the origin, roughly 630
        // samples, so the impulse has time to arrive at every array.
        for (int block = 0; block < 12; ++block)
        {
            stage.processVoice(0, x.data(), kBlock);
            x[0] = 0.0f;
            out.render(stage);
            left += energy(out.sections[0]);
            right += energy(out.sections[1]);
        }
        // Compares energy, not peaks, since some arrays place a source mainly by time and others
        // by level. The 5 percent margin keeps rounding from passing as a direction.
        EXPECT_GT(right, 1.05 * left) << "mic type " << static_cast<int>(type);
        EXPECT_GT(left + right, 0.0);
    }
}

TEST(VoiceSpatialiser, SilentVoicesStopWritingOnceEveryFilterHasDecayed)
{
    // The second case switches the array from three capsules to two while the voice sounds, so
    // one main tap falls silent with its filter still charged.
    for (const bool switchArray : {false, true})
    {
        StageAcoustics stage = makeStage(switchArray ? MicType::DeccaTree : MicType::AB);
        const Vec3 p{-1.0f, 5.0f, 1.6f};
        stage.setVoicePlacement(7, 1, p, facingOrigin(p), true);
        std::vector<float> sound(kBlock, 0.3f);
        const std::vector<float> zeros(kBlock, 0.0f);
        Outputs out;
        stage.processVoice(7, sound.data(), kBlock);
        out.render(stage);
        if (switchArray)
        {
            MicSettings mics = stage.mics;
            mics.mainType = MicType::AB;
            stage.setMicrophones(mics);
            // A change of array is followed by setStagePoints, in the same order as in makeStage;
            // the tests that change levels only do without it.
            stage.setStagePoints(kDefaultPoints, 8.0f, 6.0f);
            // A transition takes 12 blocks of 128, so 13 are enough for the old array to fade out
            // fully before the input falls silent.
            for (int block = 0; block < 13; ++block) // through the whole transition
            {
                stage.processVoice(7, sound.data(), kBlock);
                out.render(stage);
            }
            ASSERT_FALSE(stage.voices[7].transition);
        }

        const SpatialVoice& v = stage.voices[7];
        // Rest means exactly zero in each direct tap's filter and in the one filter the
        // reflections share. Tap 2 counts even after the switch to AB, as it may still hold a
        // charge from the three-capsule array.
        auto filtersAtRest = [&] {
            bool rest = v.reflectionState == 0.0f;
            for (const PickupTap& t : v.taps)
                rest = rest && t.lowpassState == 0.0f;
            return rest;
        };
        // The count must end above 0, or the filters were never charged and the test would show
        // nothing. The limit of 1000 blocks catches a filter that creeps towards zero without
        // getting there.
        int blocks = 0;
        while (!filtersAtRest())
        {
            stage.processVoice(7, zeros.data(), kBlock);
            out.render(stage);
            ASSERT_LT(++blocks, 1000) << (switchArray ? "after the array switch" : "plain");
        }
        EXPECT_GT(blocks, 0);
        // Drain whatever is still on its way, then a silent block writes nothing at all.
        for (int block = 0; block < 32768 / kBlock; ++block)
            out.render(stage);
        // 256 renders of 128 samples pass over the whole ring once, so everything already written
        // has been read and cleared. Only then can a nonzero sample be blamed on the next silent
        // block.
        ASSERT_TRUE(ringsSilent(stage));
        stage.processVoice(7, zeros.data(), kBlock);
        EXPECT_TRUE(ringsSilent(stage));
    }
}

TEST(VoiceSpatialiser, RoomLevelActsAtOnceAndMainLevelRecomputes)
{
    StageAcoustics base = makeStage();
    const Vec3 p{0.0f, 4.0f, 1.6f};
    base.setVoicePlacement(0, 0, p, facingOrigin(p), true);
    std::vector<float> x(kBlock, 0.5f);
    Outputs warm;
    for (int block = 0; block < 40; ++block) // until the room pair and the reverberation sound
    {
        base.processVoice(0, x.data(), kBlock);
        warm.render(base);
    }

    // The room stem is linear in the room level; the sections do not depend on it.
    std::array<Outputs, 3> out;
    // Three copies of one warmed-up stage, with equal rings, filters and reverberation, so the
    // room level is the only thing that can make their next block differ.
    std::array<StageAcoustics, 3> stages{base, base, base};
    MicSettings mics = base.mics;
    for (std::size_t i = 0; i < 3; ++i)
    {
        // The levels are one, two and three times the base level. If the stem is linear, the step
        // from the first to the second equals the step from the second to the third.
        mics.roomLevel = base.mics.roomLevel * static_cast<float>(i + 1);
        stages[i].setMicrophones(mics);
        EXPECT_FALSE(stages[i].voices[0].dirty);
        stages[i].processVoice(0, x.data(), kBlock);
        EXPECT_FALSE(stages[i].voices[0].transition) << "no voice recomputes";
        out[i].render(stages[i]);
    }
    float change = 0.0f;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kBlock); ++i)
    {
        const float first = out[1].roomL[i] - out[0].roomL[i];
        EXPECT_NEAR(out[2].roomL[i] - out[1].roomL[i], first, 1e-5f);
        change = std::max(change, std::fabs(first));
    }
    // Without this a room that ignored its level, or was silent, would pass, since both steps
    // would be 0.
    EXPECT_GT(change, 1e-3f);
    EXPECT_EQ(out[0].sections[0], out[2].sections[0]);

    StageAcoustics& louder = stages[2];
    // mics still holds the tripled room level stages[2] already has, so the main level is the only
    // new value and must be what starts the transition.
    mics.mainLevel = 0.5f;
    louder.setMicrophones(mics);
    louder.processVoice(0, x.data(), kBlock);
    EXPECT_TRUE(louder.voices[0].transition);
}

TEST(VoiceSpatialiser, AVoiceBlockIsTheSumOfItsTapsWrittenOneByOne)
{
    // Three main capsules and a solo feed: all ten direct taps and the reflections sound.
    StageAcoustics stage = makeStage(MicType::DeccaTree);
    const Vec3 p{1.0f, 5.0f, 1.6f};
    stage.setVoicePlacement(2, 2, p, facingOrigin(p), true);
    stage.setVoiceSeparation(2, 0.5f);
    std::vector<float> x(kBlock);
    for (std::int32_t i = 0; i < kBlock; ++i)
        x[static_cast<std::size_t>(i)] = std::sin(0.2f * static_cast<float>(i));
    stage.processVoice(2, x.data(), kBlock);
    Outputs out;
    out.render(stage);

    // Copied after the first block and its render, so both stages start the second block with the
    // same ring contents, taps and filter states. The first then runs processVoice and the copy is
    // written by hand.
    StageAcoustics reference = stage;
    stage.processVoice(2, x.data(), kBlock);

    SpatialVoice& v = reference.voices[2];
    // Float addition depends on order, and the buses are compared exactly, so taps that share a
    // bus must be written in the order processVoice adds them: the main taps first, then the solo
    // feed.
    for (std::size_t i : {0u, 1u, 2u, 9u})
        writeTap(reference, reference.bus(2, StageAcoustics::kMainBus), v.taps[i], x.data(), kBlock, true, false,
                 1.0f, 1.0f);
    for (std::size_t i = 3; i < 7; ++i)
        writeTap(reference, reference.bus(2, StageAcoustics::kCloseBus), v.taps[i], x.data(), kBlock, true, false,
                 1.0f, 1.0f);
    for (std::size_t i = 7; i < 9; ++i)
        writeTap(reference, reference.bus(2, StageAcoustics::kRoomBus), v.taps[i], x.data(), kBlock, true, false,
                 1.0f, 1.0f);
    std::vector<float> y(kBlock);
    // All 24 reflections share one filter. It runs once over the block here and they are then
    // written with their own filtering off; filtering each by itself would move the state on 24
    // times.
    float z = v.reflectionState;
    for (std::int32_t i = 0; i < kBlock; ++i)
    {
        z += (x[static_cast<std::size_t>(i)] - z) * v.reflectionLowpass;
        y[static_cast<std::size_t>(i)] = z;
    }
    v.reflectionState = z;
    // Of each four reflections the first two go to the main reflection bus and the other two to
    // the room one: 0, 1, 4 and 5 against 2, 3, 6 and 7. These buses are shared by all sections,
    // so they are indexed directly and not through bus().
    for (std::size_t r = 0; r < 24; ++r)
        writeTap(reference, reference.buses[r % 4 < 2 ? StageAcoustics::kMainReflectionBus
                                                       : StageAcoustics::kRoomReflectionBus],
                 v.reflections[r], y.data(), kBlock, false, false, 1.0f, 1.0f);

    for (std::size_t b = 0; b < stage.buses.size(); ++b)
    {
        EXPECT_EQ(stage.buses[b].left, reference.buses[b].left) << "bus " << b;
        EXPECT_EQ(stage.buses[b].right, reference.buses[b].right) << "bus " << b;
    }
    // Equal buses are not enough: a wrong filter state would only be heard in the next block.
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(stage.voices[2].taps[i].lowpassState, v.taps[i].lowpassState) << "tap " << i;
    EXPECT_EQ(stage.voices[2].reflectionState, v.reflectionState);
}

TEST(VoiceSpatialiser, AVoiceRecoversFromANonFiniteBlock)
{
    StageAcoustics stage = makeStage();
    const Vec3 p{0.5f, 4.0f, 1.6f};
    stage.setVoicePlacement(1, 0, p, facingOrigin(p), true);
    std::vector<float> x(kBlock, 0.2f);
    std::vector<float> bad = x;
    // A one-pole filter feeds its state back, so a single NaN would stay in it for good, and
    // adding to a ring slot that holds NaN gives NaN again. Both have to be cleaned up for the
    // voice to come back.
    bad[10] = std::numeric_limits<float>::quiet_NaN();
    bad[11] = std::numeric_limits<float>::infinity();
    Outputs out;
    stage.processVoice(1, bad.data(), kBlock);
    out.render(stage);
    // 512 blocks go round the ring twice, so each slot the bad block could have reached has been
    // read and written again before the output is checked.
    for (int block = 0; block < 2 * 32768 / kBlock; ++block)
    {
        stage.processVoice(1, x.data(), kBlock);
        out.render(stage);
    }
    for (const auto* channel : {&out.sections[0], &out.sections[1], &out.roomL, &out.roomR})
    {
        EXPECT_TRUE(std::all_of(channel->begin(), channel->end(), [](float s) { return std::isfinite(s); }));
        EXPECT_GT(energy(*channel), 0.0);
    }
}

TEST(VoiceSpatialiser, AFullStageAllocatesNothing)
{
    StageAcoustics stage = makeStage(MicType::DeccaTree);
    for (std::int32_t v = 0; v < 100; ++v)
    {
        // Ten voices to a row, 1 m apart, with rows 0.5 m deep: voice 57 stands at x = 2.5, y =
        // 5.5.
        const Vec3 p{static_cast<float>(v % 10) - 4.5f, 3.0f + static_cast<float>(v / 10) * 0.5f, 1.6f};
        stage.setVoicePlacement(v, v % 4, p, facingOrigin(p), true);
        stage.setVoiceSeparation(v, v == 50 ? 1.0f : 0.0f);
    }
    std::vector<float> x(kBlock);
    for (std::int32_t i = 0; i < kBlock; ++i)
        x[static_cast<std::size_t>(i)] = std::sin(0.05f * static_cast<float>(i));
    Outputs out;
    MicSettings mics = stage.mics;

    // Counting starts here, after the input, the outputs and the stage have been set up, so only
    // the audio calls are measured.
    test::AllocationScope scope;
    for (int step = 0; step < 40; ++step)
    {
        // A new main level in each step makes the voices recompute their taps, so that path is
        // covered as well as the steady one.
        mics.mainLevel = 1.0f - 0.01f * static_cast<float>(step);
        stage.setMicrophones(mics);
        for (std::int32_t v = 0; v < 100; ++v)
            stage.processVoice(v, x.data(), kBlock);
        out.render(stage);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.deallocations(), 0u);
    EXPECT_GT(energy(out.sections[0]), 0.0);
    EXPECT_GT(energy(out.roomL), 0.0);
}

// 100 voices through every kind of block: steady ones, glides and cross-fades after moves, a
// soloist, level changes, voices falling silent and coming back, the lead's aligned pickup, and
// blocks of an odd length so the rings wrap anywhere. On every kernel path the hash of the outputs
// must stay what the tap-by-tap scalar stage gave: the vector paths change no bit. batch voices
// at a time go through processVoices (1: processVoice for each).
std::uint64_t stageRunHash(MicType type, std::int32_t n, bool aligned, StageKernelPath path, std::int32_t batch = 1)
{
    // n must not exceed kBlock. The order of calls, the input and the order of hashing all go into
    // the result, so changing any of them changes the expected hashes in the test below.
    StageAcoustics stage = makeStage(type);
    stage.kernelPath = path;
    stage.jumpToTarget = false;
    stage.alignedMainPickup = aligned;
    stage.distanceCompensatedReflections = aligned;
    // shift moves the voice sideways from its place in the grid, not from where it stands now, so
    // a shift of 0 sends it back home.
    auto place = [&](std::int32_t v, float shift, bool jump) {
        const Vec3 p{static_cast<float>(v % 10) - 4.5f + shift, 3.0f + static_cast<float>(v / 10) * 0.5f, 1.6f};
        stage.setVoicePlacement(v, v % 4, p, facingOrigin(p), jump);
    };
    for (std::int32_t v = 0; v < 100; ++v)
        place(v, 0.0f, true);
    std::vector<std::vector<float>> x(100, std::vector<float>(kBlock));
    std::vector<std::int32_t> indices(100);
    // The pointers stay valid for the whole run because the buffers in x are refilled in place and
    // never resized.
    std::vector<const float*> inputs(100);
    for (std::int32_t v = 0; v < 100; ++v)
    {
        indices[static_cast<std::size_t>(v)] = v;
        inputs[static_cast<std::size_t>(v)] = x[static_cast<std::size_t>(v)].data();
    }
    Outputs out;
    MicSettings mics = stage.mics;
    std::uint64_t h = test::kSampleHashStart;
    std::int64_t t = 0;
    for (int step = 0; step < 300; ++step)
    {
        // Shifts are 2, 4 or 6 cm: step 10 gives 0.02 * (1 + 1) = 0.04. Even 6 cm is about 8
        // samples of travel, below the 28 at which a glide turns into a cross-fade.
        if (step % 40 == 10)
            for (std::int32_t v = 0; v < 100; v += 3) // small moves glide
                place(v, 0.02f * static_cast<float>(step % 3 + 1), false);
        // Steps 30, 150 and 270 send these voices 1.5 m away, steps 90 and 210 call them back.
        if (step % 60 == 30)
            for (std::int32_t v = 1; v < 100; v += 7) // large ones cross-fade
                place(v, step % 120 == 30 ? 1.5f : 0.0f, false);
        if (step == 50 || step == 200)
            stage.setVoiceSeparation(50, step == 50 ? 1.0f : 0.3f);
        if (step % 25 == 0)
        {
            mics.mainLevel = 1.0f - 0.002f * static_cast<float>(step);
            stage.setMicrophones(mics);
        }
        for (std::int32_t v = 0; v < 100; ++v)
        {
            // Voices 90.. fall silent from step 100 to 180, long enough for their filters to rest.
            const bool silent = v >= 90 && step >= 100 && step < 180;
            // Each voice has its own frequency, so exchanged voices would alter the hash. t counts
            // the samples already played, which keeps the sine continuous from block to block,
            // whatever their length.
            for (std::int32_t i = 0; i < n; ++i)
                x[static_cast<std::size_t>(v)][static_cast<std::size_t>(i)] =
                    silent ? 0.0f
                           : 0.3f * std::sin(0.01f * static_cast<float>(v + 3) * static_cast<float>(t + i));
            if (batch == 1)
                stage.processVoice(v, x[static_cast<std::size_t>(v)].data(), n);
        }
        // The last batch takes what is left: batches of 7 end with one of 2, batches of 3 with one
        // of 1. Voices keep the order of the single calls.
        for (std::int32_t v = 0; batch > 1 && v < 100; v += batch)
            stage.processVoices(indices.data() + v, inputs.data() + v, std::min(batch, 100 - v), n);
        t += n;
        // Outputs::render always asks for kBlock samples, so the views are built here to render
        // blocks of n.
        std::array<StereoOut, 4> sections;
        for (std::size_t k = 0; k < 4; ++k)
            sections[k] = {out.sections[2 * k].data(), out.sections[2 * k + 1].data()};
        stage.renderBuses(sections, {out.roomL.data(), out.roomR.data()}, n);
        for (const auto& channel : out.sections)
            h = test::hashSamples(h, channel.data(), n);
        h = test::hashSamples(h, out.roomL.data(), n);
        h = test::hashSamples(h, out.roomR.data(), n);
    }
    return h;
}

TEST(VoiceSpatialiser, AFullStageGivesTheSameBitsAsTheScalarStage)
{
    struct Case
    {
        MicType type;
        std::int32_t n;
        bool aligned;
        std::uint64_t hash;
    };
    // The expected values do not depend on path or batch size: each case has one hash that all of
    // them must give. The scalar path is held to the same numbers, so a change that alters every
    // path alike is noticed too.
    const Case cases[] = {
        {MicType::AB, 128, false, 10077321916022980486ull},
        {MicType::DeccaTree, 37, false, 11086943436206898803ull},
        {MicType::MidSide, 128, false, 5779535074557346221ull},
        {MicType::Ortf, 101, true, 11318848932259445255ull},
    };
    for (const StageKernelPath path : {StageKernelPath::Scalar, StageKernelPath::Sse2, StageKernelPath::Avx2})
    {
        // Paths the processor lacks are skipped without failing, so a run on such a machine says
        // nothing about them.
        if (!stageKernelPathAvailable(path))
            continue;
        // Batches of 3, 7 and 100 voices reach the filters of one voice at a time and of eight
        // voices side by side with every lane used and with some left empty.
        for (const Case& c : cases)
            for (const std::int32_t batch : {1, 3, 7, 100})
                EXPECT_EQ(stageRunHash(c.type, c.n, c.aligned, path, batch), c.hash)
                    << "path " << static_cast<int>(path) << ", type " << static_cast<int>(c.type) << ", blocks of "
                    << c.n << ", batches of " << batch;
    }
}

// A voice listed twice in one batch gets its two blocks one after the other, as two calls give.
TEST(VoiceSpatialiser, AVoiceListedTwiceInABatchGetsBothBlocksInOrder)
{
    StageAcoustics single = makeStage(MicType::AB);
    StageAcoustics batched = makeStage(MicType::AB);
    for (StageAcoustics* stage : {&single, &batched})
        for (std::int32_t v = 0; v < 3; ++v)
        {
            const Vec3 p{static_cast<float>(v) - 1.0f, 4.0f, 1.6f};
            stage->setVoicePlacement(v, v, p, facingOrigin(p), true);
        }
    // Four inputs for three voices, each with its own frequency, so giving voice 0 its two blocks
    // in the wrong order would change the result.
    std::vector<std::vector<float>> x(4, std::vector<float>(kBlock));
    for (std::size_t b = 0; b < 4; ++b)
        for (std::int32_t i = 0; i < kBlock; ++i)
            x[b][static_cast<std::size_t>(i)] = 0.2f * std::sin(0.03f * static_cast<float>((b + 1) * (i + 1)));
    // Voice 0 comes first and third, with another voice between. Its second block has to start
    // from the filter states its first one left, so the two cannot be worked side by side.
    const std::int32_t indices[4] = {0, 1, 0, 2};
    const float* inputs[4] = {x[0].data(), x[1].data(), x[2].data(), x[3].data()};
    double heard = 0.0;
    for (int step = 0; step < 12; ++step) // long enough for the delayed taps to arrive
    {
        for (std::size_t b = 0; b < 4; ++b)
            single.processVoice(indices[b], inputs[b], kBlock);
        batched.processVoices(indices, inputs, 4, kBlock);
        Outputs a;
        Outputs b;
        a.render(single);
        b.render(batched);
        EXPECT_EQ(a.sections, b.sections);
        EXPECT_EQ(a.roomL, b.roomL);
        // Two silent stages would be equal as well; section 0 is the one voice 0 sings in.
        heard += energy(a.sections[0]);
    }
    EXPECT_GT(heard, 0.0);
}

} // namespace
} // namespace torvalune
