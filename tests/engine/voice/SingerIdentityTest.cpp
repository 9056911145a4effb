/*
 * Checks that a singer's fixed traits follow from the seed, section, index and number of source
 * singers alone, and that the shape of each note follows from those traits, the section's
 * performance settings and a counter. Most tests build an identity with makeSingerIdentity and
 * pass it to the humanisation functions, which must give equal results for equal counters. Limits
 * are tried over many seeds or counters, while exact rules are worked out again in the test and
 * compared.
 */
#include "engine/voice/SingerIdentity.h"

#include "analysis/partwriter/ChordVoicer.h"
#include "banks/DevelopmentBank.h"
#include "settings/HashCombine.h"
#include "settings/PhonemeTable.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

namespace torvalune {
namespace {

// Every field's bit pattern, so two identities compare bit for bit without their padding.
std::vector<std::uint64_t> bits(const SingerIdentity& id)
{
    // The fields are listed by hand, so a new field in SingerIdentity goes uncompared until it is
    // added here. Floats go in as bits: 0 and -0 then differ, and a NaN equals itself, which plain
    // comparison would not give.
    std::vector<std::uint64_t> out{static_cast<std::uint64_t>(id.slot), static_cast<std::uint64_t>(id.section),
                                   static_cast<std::uint64_t>(id.index), id.hash, static_cast<std::uint64_t>(id.sourceIndex),
                                   static_cast<std::uint64_t>(id.rangeLowest), static_cast<std::uint64_t>(id.rangeLow),
                                   static_cast<std::uint64_t>(id.comfortLow), static_cast<std::uint64_t>(id.comfortHigh),
                                   static_cast<std::uint64_t>(id.rangeHigh), static_cast<std::uint64_t>(id.rangeHighest)};
    for (const float v : {id.formantScale, id.f1Scale, id.f2Scale, id.f3Scale, id.brightness, id.breathiness, id.levelDb,
                          id.dynamicResponse, id.pitchBiasCents, id.loudSharpCents, id.pitchSpread, id.scoopCents,
                          id.glideMs, id.overshoot, id.driftCents, id.legatoGlideMs, id.vibratoRateHz,
                          id.vibratoRateSpread, id.vibratoDepthCents, id.vibratoDepthSpread, id.vibratoDelayMs,
                          id.rateJitter, id.vibratoPhase, id.vibratoChance, id.timingBiasMs, id.timingSpread,
                          id.releaseBiasMs, id.consonantBiasMs, id.consonantLevel, id.vowelDelayMs, id.attackSharpness,
                          id.breathIntervalSec, id.breathLevel, id.breathLeadMs})
        out.push_back(std::bit_cast<std::uint32_t>(v));
    return out;
}

TEST(SingerIdentity, RebuildingGivesBitIdenticalIdentitiesWithoutAllocating)
{
    SingerIdentityTable a;
    SingerIdentityTable b;
    {
        // The inner braces end the counting before bits() and the test macros below allocate
        // memory of their own.
        test::AllocationScope allocations;
        buildSingerIdentities(a, 0x6b2f94d7ull, 12);
        // b is first filled from another seed and other counts. Anything the second rebuild failed
        // to overwrite would show up as a difference from a, which was built once.
        rebuildSingerIdentities(b, 99, {3, 4, 5, 6});
        rebuildSingerIdentities(b, 0x6b2f94d7ull, {12, 12, 12, 12});
        EXPECT_EQ(allocations.allocations(), 0u);
    }
    EXPECT_EQ(a.seed, b.seed);
    for (int s = 0; s < kSlotCount; ++s)
    {
        ASSERT_EQ(bits(a.slot(s)), bits(b.slot(s))) << "slot " << s;
        EXPECT_EQ(a.slot(s).slot, s);
    }
    // The builders number the sections but leave the counts to the settings pass.
    a.sections[2].soundingCount = 7;
    buildSingerIdentities(a, 5, 12);
    EXPECT_EQ(a.sections[2].section, 2);
    EXPECT_EQ(a.sections[2].soundingCount, 7);
    // Another seed is another choir.
    EXPECT_NE(bits(a.slot(0)), bits(b.slot(0)));
}

// The generator's first draws, in their documented order, give the stored fields and the range.
TEST(SingerIdentity, DrawOrderPutsTheRangeShiftAfterTheDynamicResponse)
{
    const std::uint64_t seed = 1234;
    for (int section = 0; section < kSectionCount; ++section)
    {
        // Index 2 is below the count of 12, so this is a singer with its own source and not a
        // double, whose colour follows other limits.
        const SingerIdentity id = makeSingerIdentity(seed, section, 2, 12);
        EXPECT_EQ(id.hash, hashCombine(hashCombine(seed, static_cast<std::uint64_t>(section + 101)), 9u));
        // Setting the lowest bit keeps the generator's state from being 0. Each draw moves this
        // one state on, so a draw added, dropped or moved in makeSingerIdentity changes every
        // trait drawn after it.
        std::uint64_t state = mix64(id.hash) | 1u;
        auto draw = [&](float mean, float sd, float lo, float hi) {
            return std::clamp(mean + approxGaussian(state) * sd, lo, hi);
        };
        EXPECT_EQ(id.formantScale, draw(1.0f, 0.012f, 0.975f, 1.025f));
        // These draws are thrown away. Their mean and limits do not matter, since only the step of
        // the shared state counts, but their number does.
        for (int k = 0; k < 3; ++k)
            (void)draw(1.0f, 0.008f, 0.95f, 1.05f);
        EXPECT_EQ(id.brightness, draw(0.0f, 0.4f, -1.0f, 1.0f));
        for (int k = 0; k < 3; ++k)
            (void)draw(0.0f, 1.0f, -10.0f, 10.0f);
        const float shift = draw(0.0f, 1.2f, -2.0f, 2.0f);
        EXPECT_EQ(id.pitchBiasCents, draw(0.0f, 5.0f, -12.0f, 12.0f));
        const SectionRange& r = sectionRanges[static_cast<std::size_t>(section)];
        // The shift is a whole number of semitone steps by rounding: a draw of 1.3 moves the range
        // by 1, one of -1.6 by -2. As the draw is held within 2 either way, so is the shift.
        EXPECT_EQ(id.comfortLow, r.idealLow + static_cast<int>(std::lround(shift)));
    }
}

TEST(SingerIdentity, RangesShiftOnlyTheirInnerLimits)
{
    for (std::uint64_t seed = 1; seed <= 40; ++seed)
        for (int section = 0; section < kSectionCount; ++section)
            for (int index = 0; index < kSingersPerSection; ++index)
            {
                // With a count of 4 the later indices are doubles, so the limits are tried on both
                // kinds of singer.
                const SingerIdentity id = makeSingerIdentity(seed, section, index, 4);
                const SectionRange& r = sectionRanges[static_cast<std::size_t>(section)];
                const int s = id.comfortLow - r.idealLow;
                ASSERT_GE(s, -2);
                ASSERT_LE(s, 2);
                ASSERT_EQ(id.rangeLowest, r.absLow);
                ASSERT_EQ(id.rangeHighest, r.absHigh);
                ASSERT_EQ(id.comfortHigh, r.idealHigh + s);
                // The outermost limits stay put and stop the shifted ones. If absLow were 40 and
                // comfortLow 41, a shift of -2 would give 39 and be held at 40.
                ASSERT_EQ(id.rangeLow, std::max(r.absLow, r.comfortLow + s));
                ASSERT_EQ(id.rangeHigh, std::min(r.comfortHigh + s, r.absHigh));
                ASSERT_GE(id.vibratoPhase, 0.0f);
                ASSERT_LT(id.vibratoPhase, 1.0f);
                ASSERT_GE(id.vibratoChance, 0.05f);
                ASSERT_LE(id.vibratoChance, 1.0f);
            }
}

TEST(SingerIdentity, DoublesNeverKeepTheirSourcesColour)
{
    int doubles = 0;
    for (std::uint64_t seed = 0; seed < 200; ++seed)
        for (int index = 0; index < kSingersPerSection; ++index)
        {
            // A count of 24 gives each index its own source, a count of 1 makes all but index 0
            // doubles of singer 0, so the same seed and index are seen in both roles.
            const SingerIdentity principal = makeSingerIdentity(seed, 1, index, 24);
            ASSERT_GE(principal.formantScale, 0.975f);
            ASSERT_LE(principal.formantScale, 1.025f);
            const SingerIdentity id = makeSingerIdentity(seed, 1, index, 1);
            ASSERT_EQ(id.sourceIndex, 0);
            if (index == 0)
                continue;
            ++doubles;
            // The distance is measured from the neutral scale 1.0. A double lies at least 0.015 to
            // either side of it and may go out to 0.07, where a principal stops at 0.025.
            ASSERT_GE(std::fabs(id.formantScale - 1.0f), 0.015f) << "seed " << seed << " index " << index;
            ASSERT_GE(id.formantScale, 0.93f);
            ASSERT_LE(id.formantScale, 1.07f);
        }
    EXPECT_EQ(doubles, 200 * 23);
    // Counts of 0 and 1 both make every later slot a double of singer 0; 5 cycles through five.
    EXPECT_EQ(makeSingerIdentity(7, 0, 13, 0).sourceIndex, 0);
    // The source is the index modulo the count, 13 % 5 = 3. A count of 0 is treated as 1, which
    // avoids dividing by zero.
    EXPECT_EQ(makeSingerIdentity(7, 0, 13, 5).sourceIndex, 3);
    EXPECT_EQ(bits(makeSingerIdentity(7, 0, 13, 0)), bits(makeSingerIdentity(7, 0, 13, 1)));
}

SectionPerformance lively()
{
    // Fields not set here, such as articulation, keep their defaults; the plosive check below
    // reads that field from the struct instead of assuming a value.
    SectionPerformance p;
    p.human = 0.8f;
    p.looseness = 0.3f;
    p.power = 0.6f;
    p.diction = 0.7f;
    p.vibrato = 0.6f;
    p.breath = 0.5f;
    return p;
}

TEST(Humanisation, TiedNotesGlideOnWithoutScoop)
{
    const SingerIdentity id = makeSingerIdentity(42, 2, 5, 12);
    int compared = 0;
    for (std::uint32_t counter = 0; counter < 64; ++counter)
    {
        // Both notes use the same counter, so they get the same random values and the tie flag is
        // the only cause of a difference.
        const NoteShape free = noteHumanisation(id, lively(), counter, 0.7f, false);
        const NoteShape tied = noteHumanisation(id, lively(), counter, 0.7f, true);
        EXPECT_EQ(tied.scoopCents, 0.0f);
        EXPECT_FLOAT_EQ(tied.overshoot, free.overshoot * 1.3f);
        EXPECT_FLOAT_EQ(tied.vibratoDelayMs, free.vibratoDelayMs * 0.4f);
        // Tied timing is 1.1 times the free one but held within 30 ms. A free 20 ms gives 22 and
        // is compared; 28 ms would give 30.8, meets the limit and is skipped. The count afterwards
        // makes sure that enough notes were compared.
        if (std::fabs(free.timingMs * 1.1f) < 30.0f)
        {
            EXPECT_NEAR(tied.timingMs, free.timingMs * 1.1f, 1e-4f);
            ++compared;
        }
        EXPECT_EQ(tied.pitchCents, free.pitchCents);
        EXPECT_GE(free.levelScale, 0.6f);
        EXPECT_LE(free.levelScale, 1.4f);
        EXPECT_GE(free.attackMs, 8.0f);
        EXPECT_LE(free.attackMs, 160.0f);
    }
    EXPECT_GT(compared, 30);
    // Equal counters give equal draws, others differ.
    const NoteShape a = noteHumanisation(id, lively(), 9, 0.5f, false);
    const NoteShape b = noteHumanisation(id, lively(), 9, 0.5f, false);
    EXPECT_EQ(a.timingMs, b.timingMs);
    EXPECT_NE(a.timingMs, noteHumanisation(id, lively(), 10, 0.5f, false).timingMs);
}

TEST(Humanisation, ConsonantsBreathsAndReleasesStayInTheirLimits)
{
    const SingerIdentity id = makeSingerIdentity(3, 0, 1, 12);
    const std::uint8_t s = phonemeFromName("S");
    const std::uint8_t t = phonemeFromName("T");
    const std::uint8_t m = phonemeFromName("M");
    SectionPerformance p = lively();
    for (std::uint32_t counter = 0; counter < 100; ++counter)
    {
        // M is the baseline without an extra factor. The phoneme changes the gain but not the
        // random values, so the other two can be predicted from it: with a diction of 0.7 a
        // sibilant gets 0.35 + 0.75 = 1.1 times its gain.
        const ConsonantShape plain = consonantTiming(id, p, counter, m);
        const ConsonantShape sibilant = consonantTiming(id, p, counter, s);
        const ConsonantShape plosive = consonantTiming(id, p, counter, t);
        EXPECT_NEAR(sibilant.gain, std::clamp(plain.gain * (p.diction * 0.5f + 0.75f), 0.05f, 2.5f), 1e-5f);
        EXPECT_NEAR(plosive.gain, std::clamp(plain.gain * (p.articulation * 0.3f + p.diction * 0.5f + 0.8f), 0.05f, 2.5f), 1e-5f);
        EXPECT_EQ(plain.onsetMs, sibilant.onsetMs);
        EXPECT_GE(plain.onsetMs, -30.0f);
        EXPECT_LE(plain.onsetMs, 66.0f);
        EXPECT_GE(plain.durationScale, 0.6f);
        EXPECT_LE(plain.durationScale, 1.5f);

        const ReleaseShape release = releaseShape(id, p, counter);
        EXPECT_GE(release.releaseMs, 35.0f);
        EXPECT_LE(release.releaseMs, 220.0f);
        const float wait = staggerBreathTime(id, counter);
        // The wait varies by a quarter to either side of the singer's own interval, so 8 seconds
        // give 6 up to just under 10. This keeps a section from breathing all at once.
        EXPECT_GE(wait, 0.75f * id.breathIntervalSec);
        EXPECT_LT(wait, 1.25f * id.breathIntervalSec);
        const BreathShape breath = breathShape(id, p, counter);
        EXPECT_GE(breath.lengthMs, 240.0f);
        EXPECT_LT(breath.lengthMs, 460.0f);
    }
    // With the breath setting at 0 no counter may give a breath; even one would mean that chance
    // can still win over the setting.
    p.breath = 0.0f;
    for (std::uint32_t counter = 0; counter < 100; ++counter)
        EXPECT_FALSE(breathShape(id, p, counter).breathes);
}

TEST(Humanisation, HashGaussianIsRoughlyStandardNormal)
{
    double sum = 0.0;
    double squares = 0.0;
    const int n = 20000;
    for (int i = 0; i < n; ++i)
    {
        const float g = hashGaussian(static_cast<std::uint64_t>(i) * 7919u);
        // The bound lies just above 2 * sqrt(3) = 3.4641. A true normal distribution has no such
        // end, so the traits built on it cannot get wild outliers.
        ASSERT_LE(std::fabs(g), 3.4642f);
        sum += g;
        squares += static_cast<double>(g) * g;
    }
    // With 20000 values the mean of a true normal sample strays by about 0.007 and its deviation
    // by about 0.005, so 0.03 leaves ample room. The inputs are fixed, so the result is the same
    // on each run.
    EXPECT_NEAR(sum / n, 0.0, 0.03);
    EXPECT_NEAR(std::sqrt(squares / n), 1.0, 0.03);
}

} // namespace
} // namespace torvalune
