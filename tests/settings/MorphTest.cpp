/*
 * Checks how two settings records are blended by an amount, and how the arrangement part of one
 * record is copied into another. Parameter rows fall into three groups: interpolating rows move
 * gradually, switch rows jump at one half, and a fixed list keeps the first record's value. The
 * tests walk the whole parameter table against that list, using a second record that differs from
 * the defaults in every row, so a newly added row is checked without being named here.
 */
#include "settings/Morph.h"

#include "settings/ParameterSpec.h"
#include "settings/presets/PresetLibrary.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

namespace torvalune {
namespace {

const ParameterSpec& row(const char* id)
{
    const ParameterSpec* spec = findParameterSpec(id);
    EXPECT_NE(spec, nullptr) << id;
    return *spec;
}

bool sameBytes(const ChoirSettings& a, const ChoirSettings& b)
{
    // Compares padding and fields without a parameter row as well, which works because
    // construction and copying define every byte of the record.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Rows that keep the first record's value at every amount.
const std::set<std::string>& keptRows()
{
    // Maintained by hand: a row that should not morph needs an entry here. The 18 ids also enter
    // the count of morphed rows checked below.
    static const std::set<std::string> ids = {"morph",    "morphtarget", "mode",      "source",   "key",
                                              "scale",    "take",        "drylevel",  "blend",    "outgain",
                                              "leadx",    "leady",       "bypass",    "leadmute", "leadsolo",
                                              "answertime", "copyruns",  "quality"};
    return ids;
}

// A record in which every parameter differs from the default record.
ChoirSettings everythingChanged()
{
    ChoirSettings s;
    // A row whose default is already its maximum goes to its minimum instead, since the maximum
    // would leave it unchanged.
    for (const ParameterSpec& spec : parameterSpecs())
        spec.setter(s, spec.defaultValue != spec.maxValue ? spec.maxValue : spec.minValue);
    // No parameter row reaches these fields, so the loop above cannot change them. They are set by
    // hand so that a morph which took them from the second record would be noticed.
    s.seed = 77;
    s.closeHeight = 5.0f;
    s.presetMicValid = true;
    s.presetMicX = 3.0f;
    s.presetMicY = -2.0f;
    return s;
}

TEST(Morph, ZeroNegativeOrNotANumberAmountReturnsTheFirstRecord)
{
    ChoirSettings a;
    a.people = 40;
    a.mainGain = 0.37f; // would not survive a round trip through dB
    const ChoirSettings b = everythingChanged();
    // A byte match means the first record has to be returned as it is, not blended with weight 0.
    // NaN fails every ordered comparison, so a guard written as t <= 0 would let it through into
    // the blend.
    for (float t : {0.0f, -0.5f, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        EXPECT_TRUE(sameBytes(morphSettings(a, b, t), a)) << t;
}

TEST(Morph, SwitchRowsTurnAtHalfway)
{
    const ChoirSettings a;
    const ChoirSettings b = everythingChanged();
    struct Case
    {
        float t;
        bool takesB;
    };
    // nextafter(0.5f, 0.0f) is the largest float below one half, so together with 0.5 it pins the
    // turning point to exactly t >= 0.5.
    const Case cases[] = {{0.2f, false}, {std::nextafter(0.5f, 0.0f), false}, {0.5f, true}, {0.8f, true}};
    for (const Case& c : cases)
    {
        const ChoirSettings m = morphSettings(a, b, c.t);
        for (const ParameterSpec& spec : parameterSpecs())
        {
            // What remains are the Bool and Choice rows outside the kept list. They hold one
            // record's value or the other's, so exact equality is right for them.
            if (spec.interpolates || keptRows().count(spec.id) != 0)
                continue;
            EXPECT_EQ(spec.getter(m), spec.getter(c.takesB ? b : a)) << spec.id << " at " << c.t;
        }
    }
}

TEST(Morph, FullAmountTakesEveryMorphingRowAndKeepsTheRest)
{
    const ChoirSettings a;
    const ChoirSettings b = everythingChanged();
    // Amounts above 1, infinity included, must act like 1 and not extrapolate past the second
    // record.
    for (float t : {1.0f, 3.0f, std::numeric_limits<float>::infinity()})
    {
        const ChoirSettings m = morphSettings(a, b, t);
        std::size_t morphed = 0;
        for (const ParameterSpec& spec : parameterSpecs())
        {
            const bool kept = keptRows().count(spec.id) != 0;
            morphed += kept ? 0 : 1;
            // The tolerance covers the gain rows, which go through dB and back.
            EXPECT_NEAR(spec.getter(m), spec.getter(kept ? a : b), 1e-4f) << spec.id << " at " << t;
        }
        // The table's 143 rows less the 18 kept ones. Adding a row changes this number, so whoever
        // adds it has to decide which group it belongs to.
        EXPECT_EQ(morphed, 125u);
        // Fields bound to no parameter come from the first record.
        EXPECT_EQ(m.seed, a.seed);
        EXPECT_EQ(m.closeHeight, a.closeHeight);
        EXPECT_FALSE(m.presetMicValid);
        EXPECT_EQ(m.presetMicX, 0.0f);
    }
}

// Every preset is LIVE, while the processor keeps "quality" at STUDIO and studio renders play
// only at STUDIO: taking the target's quality would silence the rendered choir.
TEST(Morph, QualityKeepsTheFirstRecordsValue)
{
    ChoirSettings studio;
    studio.quality = 1;
    // A switch row would have turned to the target at 0.5 already, so both amounts would reveal a
    // quality that was not kept.
    for (int32_t target : {0, 2, 46})
        for (float t : {0.5f, 1.0f})
            EXPECT_EQ(morphSettings(studio, presetAt(target).settings, t).quality, 1) << target << " " << t;
}

TEST(Morph, BlendsInParameterUnits)
{
    ChoirSettings a;
    ChoirSettings b;
    a.people = 24;
    b.people = 40;
    a.mainGain = 0.0f; // -60 dB
    b.mainGain = 1.0f; // 0 dB
    a.reverb = 0.5f;   // 50 %
    b.reverb = 1.5f;   // 150 %
    a.sections[1].octave = -1;
    b.sections[1].octave = 1;
    a.sections[2].people = 0;
    b.sections[2].people = 5;
    b.key = 4; // choice 5, a switch row that never morphs

    // Three tenths of the way in host units: reverb goes from 50 % to 80 % and is stored as 0.8,
    // while people goes 24 + 0.3 * 16 = 28.8 before rounding.
    const ChoirSettings m = morphSettings(a, b, 0.3f);
    EXPECT_EQ(m.people, 29); // 28.8 rounded
    EXPECT_EQ(m.sections[1].octave, 0); // -0.4 rounded
    EXPECT_EQ(m.sections[2].people, 2); // 1.5 rounded away from zero
    EXPECT_NEAR(m.reverb, 0.8f, 1e-6f);
    EXPECT_EQ(m.key, -1);

    const ChoirSettings half = morphSettings(a, b, 0.5f);
    // Halfway between -60 dB and 0 dB is -30 dB, a gain of 10^(-30/20) = 0.0316. Blending the
    // stored gains directly would give 0.5, about -6 dB, and fail here.
    EXPECT_NEAR(row("mainlevel").getter(half), -30.0f, 1e-4f);
    EXPECT_NEAR(half.mainGain, std::pow(10.0f, -1.5f), 1e-6f);
    EXPECT_EQ(half.people, 32);
    EXPECT_EQ(half.sections[2].people, 3); // 2.5 rounded away from zero
}

TEST(Morph, TowardsAPresetAboveTheRangeKeepsItsLevel)
{
    const ChoirSettings a;
    // The first record's level is 0 dB, so half the way is 14.7 / 2 = 7.35. Clamping the result to
    // a lower row maximum would make a morphed preset quieter than the preset itself.
    EXPECT_NEAR(morphSettings(a, presetAt(2).settings, 1.0f).choirLevelDb, 14.7f, 1e-4f);
    EXPECT_NEAR(morphSettings(a, presetAt(2).settings, 0.5f).choirLevelDb, 7.35f, 1e-4f);
}

TEST(Morph, AllocatesNothing)
{
    const ChoirSettings a;
    const ChoirSettings b = presetAt(5).settings;
    (void)parameterSpecs();
    // The parameter table is requested before the scope opens, because building its vector
    // allocates and must not be counted against the morph.
    ChoirSettings m;
    {
        test::AllocationScope scope;
        m = morphSettings(a, b, 0.7f);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    // 24 + 0.7 * 28 = 43.6, which rounds to 44.
    EXPECT_EQ(m.people, 44); // 24 towards 52 at 0.7
}

TEST(ArrangementFields, IdListIsFixedAndNamesParameterRows)
{
    // Eight ids for the whole choir, then three for each of the four sections. The vectors are
    // compared element by element, so the order is fixed too.
    const std::vector<std::string> expected = {
        "mode",     "followstack", "style",    "melody",         "followdiatonic", "register", "answer",
        "drone",    "s_enable",    "s_follow", "s_followcustom", "a_enable",       "a_follow", "a_followcustom",
        "t_enable", "t_follow",    "t_followcustom", "b_enable", "b_follow",       "b_followcustom"};
    const std::vector<std::string>& ids = arrangementParameterIds();
    EXPECT_EQ(&ids, &arrangementParameterIds());
    EXPECT_EQ(ids, expected);
    for (const std::string& id : ids)
        EXPECT_NE(findParameterSpec(id), nullptr) << id;
}

TEST(ArrangementFields, CopyTakesTheArrangementAndKeepsMidiMode)
{
    struct Case
    {
        std::uint8_t dstMode;
        std::uint8_t srcMode;
        std::uint8_t expected;
    };
    // The source's mode is taken only when neither side is 2: (1, 0) gives 0, but (2, 0) stays 2
    // and (0, 2) stays 0. A copy therefore neither enters nor leaves mode 2.
    const Case cases[] = {{1, 0, 0}, {0, 1, 1}, {2, 0, 2}, {2, 1, 2}, {0, 2, 0}, {1, 2, 1}, {2, 2, 2}};
    for (const Case& c : cases)
    {
        ChoirSettings dst;
        dst.mode = c.dstMode;
        ChoirSettings src = everythingChanged();
        src.mode = c.srcMode;
        // Neither value is the default, so the direct field checks at the end cannot pass on an
        // untouched destination.
        src.melody = -1;
        src.sections[2].followCustom = -7;

        // Snapshot of the destination, needed because the copy overwrites it in place.
        ChoirSettings expected = dst;
        copyArrangementFields(dst, src);
        EXPECT_EQ(dst.mode, c.expected) << int(c.dstMode) << " " << int(c.srcMode);

        // Every arrangement row now reads as the source's, every other row as before.
        for (const ParameterSpec& spec : parameterSpecs())
        {
            // Mode follows its own rule, checked above, and fits neither side of the comparison
            // below.
            if (std::strcmp(spec.id, "mode") == 0)
                continue;
            const bool arrangement =
                std::find(arrangementParameterIds().begin(), arrangementParameterIds().end(), spec.id) !=
                arrangementParameterIds().end();
            EXPECT_EQ(spec.getter(dst), spec.getter(arrangement ? src : expected)) << spec.id;
        }
        EXPECT_EQ(dst.melody, -1);
        EXPECT_EQ(dst.sections[2].followCustom, -7);
        EXPECT_EQ(dst.seed, expected.seed);
    }
}

} // namespace
} // namespace torvalune
