/*
 * Checks the table of choir styles that choirStyle looks up by index. The tests view a ChoirStyle
 * through styleFields, a list of named getters, which lets fieldsDifferingFromDefault report by
 * name what a style changes against a default-constructed one. On top of that they compare the
 * table with the choices of the "style" parameter, pin the values that give single styles their
 * character, and require lookups to be free of allocations once the table exists. A field missing
 * from the getter list is invisible to the difference checks.
 */
#include "settings/styles/ChoirStyle.h"

#include "settings/ParameterSpec.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvalune {
namespace {

// A readable name paired with a getter that turns the value into a float, so integers, switches
// and floats can be compared in one loop.
struct StyleField
{
    std::string name;
    // A plain function pointer is enough because the lambdas made by the macros capture nothing.
    float (*get)(const ChoirStyle&);
};

// The member's own spelling becomes the name, so renaming a member also changes the strings that
// tests must expect. The cast turns a bool into 0 or 1.
#define STYLE_FIELD(m) StyleField{#m, [](const ChoirStyle& s) { return static_cast<float>(s.m); }}
// Adjacent string literals join up, so member sectionWeight with index 1 is named
// "sectionWeight[1]".
#define STYLE_SECTION_FIELD(m, i) StyleField{#m "[" #i "]", [](const ChoirStyle& s) { return s.m[i]; }}

// Every tuning value of a style, per-section arrays element by element.
const std::vector<StyleField>& styleFields()
{
    // Built on the first call and shared afterwards. The list is kept by hand: a new member of
    // ChoirStyle has to be added here, with one entry per element if it is an array.
    static const std::vector<StyleField> fields = {
        STYLE_FIELD(melodySection),       STYLE_FIELD(unison),
        STYLE_FIELD(rangeWeight),         STYLE_FIELD(centreWeight),
        STYLE_SECTION_FIELD(centreOffset, 0), STYLE_SECTION_FIELD(centreOffset, 1),
        STYLE_SECTION_FIELD(centreOffset, 2), STYLE_SECTION_FIELD(centreOffset, 3),
        STYLE_FIELD(missingRootCost),     STYLE_FIELD(missingThirdCost),
        STYLE_FIELD(seventhWeight),       STYLE_FIELD(seventhColourChance),
        STYLE_FIELD(noMajorSeventh),      STYLE_FIELD(ninthColourChance),
        STYLE_FIELD(ninthBonus),          STYLE_FIELD(extraThirdCost),
        STYLE_FIELD(doubledRootBonus),    STYLE_FIELD(doubledFifthBonus),
        STYLE_FIELD(bassInversionCost),   STYLE_FIELD(wideSpacingCost),
        STYLE_FIELD(closePositionBonus),  STYLE_FIELD(targetSpan),
        STYLE_FIELD(spanWeight),          STYLE_FIELD(lowRegisterCost),
        STYLE_FIELD(leadClashCost),
        STYLE_SECTION_FIELD(restCost, 0), STYLE_SECTION_FIELD(restCost, 1),
        STYLE_SECTION_FIELD(restCost, 2), STYLE_SECTION_FIELD(restCost, 3),
        STYLE_FIELD(sopranoPresence),     STYLE_FIELD(holdBonus),
        STYLE_FIELD(heldChordHoldBonus),  STYLE_FIELD(stepCost),
        STYLE_FIELD(leapCost),            STYLE_FIELD(bassLeapCost),
        STYLE_FIELD(wideLeapCost),        STYLE_FIELD(parallelCost),
        STYLE_FIELD(sameDirectionCost),   STYLE_FIELD(contraryBonus),
        STYLE_FIELD(overlapCost),         STYLE_FIELD(leadingToneCost),
        STYLE_FIELD(seventhResolutionCost), STYLE_FIELD(innerStepBonus),
        STYLE_FIELD(passingChance),       STYLE_FIELD(cadenceBassCost),
        STYLE_FIELD(divisiBassOctave),    STYLE_FIELD(divisiSopranoOctave),
        STYLE_FIELD(divisiSopranoAdd),    STYLE_FIELD(divisiTenorAdd),
        STYLE_FIELD(divisiAltoAdd),
        STYLE_SECTION_FIELD(sectionWeight, 0), STYLE_SECTION_FIELD(sectionWeight, 1),
        STYLE_SECTION_FIELD(sectionWeight, 2), STYLE_SECTION_FIELD(sectionWeight, 3),
        STYLE_FIELD(loosenessOffset),     STYLE_FIELD(vibratoScale),
        STYLE_FIELD(chestOffset),         STYLE_FIELD(dictionOffset),
        STYLE_FIELD(powerOffset),         STYLE_FIELD(breathOffset),
        STYLE_FIELD(driftOffset),
    };
    return fields;
}

#undef STYLE_FIELD
#undef STYLE_SECTION_FIELD

// Uses exact comparison, so even a tiny change counts, while a style that spells out a value equal
// to the default does not appear. The set is sorted, which makes the result independent of the
// order in styleFields.
std::set<std::string> fieldsDifferingFromDefault(const ChoirStyle& style)
{
    const ChoirStyle defaults;
    std::set<std::string> names;
    for (const StyleField& field : styleFields())
        if (field.get(style) != field.get(defaults))
            names.insert(field.name);
    return names;
}

// Looks a style up by its text so that tests on a single style do not depend on its position. An
// unknown name throws, which GoogleTest reports as a failure of the calling test.
const ChoirStyle& styleNamed(const std::string& name)
{
    for (std::size_t i = 0; i < choirStyleCount; ++i)
        if (name == choirStyle(static_cast<std::uint8_t>(i)).name)
            return choirStyle(static_cast<std::uint8_t>(i));
    throw std::runtime_error("no style " + name);
}

TEST(ChoirStyle, NamesAreTheStyleChoicesAndSectionWeightsSumToOne)
{
    const ParameterSpec* style = findParameterSpec("style");
    ASSERT_NE(style, nullptr);
    // Has to hold before the loop, which reads style->choices up to choirStyleCount.
    ASSERT_EQ(static_cast<std::size_t>(style->numChoices), choirStyleCount);
    EXPECT_STREQ(ChoirStyle{}.name, "");

    for (std::size_t i = 0; i < choirStyleCount; ++i)
    {
        const ChoirStyle& s = choirStyle(static_cast<std::uint8_t>(i));
        SCOPED_TRACE(s.name);
        EXPECT_STREQ(s.name, style->choices[i]);
        float sum = 0.0f;
        for (const float w : s.sectionWeight)
        {
            EXPECT_GE(w, 0.0f);
            sum += w;
        }
        // The weights are decimal fractions added in float, so the sum may miss 1 by a rounding
        // error.
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
        EXPECT_GE(s.melodySection, 0);
        EXPECT_LE(s.melodySection, 3);
        // The name is not among the compared fields, so a style that differs from the defaults by
        // name alone fails here.
        EXPECT_FALSE(fieldsDifferingFromDefault(s).empty());
    }
}

TEST(ChoirStyle, IndicesAboveTheTableGiveTheLastStyle)
{
    EXPECT_STREQ(choirStyle(4).name, "CHURCH");
    EXPECT_STREQ(choirStyle(13).name, "CHORD TRIO");
    // Compares addresses: an index past the end must give the same table entry, not an equal copy.
    // With 13 as the last index, both 14 and 255 end there.
    EXPECT_EQ(&choirStyle(14), &choirStyle(13));
    EXPECT_EQ(&choirStyle(255), &choirStyle(13));
}

TEST(ChoirStyle, ChurchChangesOnlyItsOwnValues)
{
    // The match must be exact in both directions, so a value that Church changes in addition fails
    // just like one it stops changing. The order written here does not matter.
    const std::set<std::string> expected = {
        "extraThirdCost",  "parallelCost",     "sameDirectionCost", "contraryBonus",
        "leadingToneCost", "seventhResolutionCost", "passingChance", "cadenceBassCost",
        "divisiBassOctave", "sectionWeight[1]", "sectionWeight[3]",  "vibratoScale",
    };
    EXPECT_EQ(fieldsDifferingFromDefault(choirStyle(4)), expected);
}

TEST(ChoirStyle, SwitchesBelongToOneStyleEach)
{
    for (std::size_t i = 0; i < choirStyleCount; ++i)
    {
        const ChoirStyle& s = choirStyle(static_cast<std::uint8_t>(i));
        SCOPED_TRACE(s.name);
        // Comparing the switch with the name test checks both directions: GANG must have it and no
        // other style may.
        EXPECT_EQ(s.unison, std::string(s.name) == "GANG");
        EXPECT_EQ(s.noMajorSeventh, std::string(s.name) == "BARBERSHOP");
    }
}

TEST(ChoirStyle, CharacterValuesOfSingleStyles)
{
    // GANG drops every chord-completeness and voice-leading cost and sings the roughest.
    const ChoirStyle& gang = styleNamed("GANG");
    for (const float cost : {gang.missingRootCost, gang.missingThirdCost, gang.extraThirdCost,
                             gang.bassInversionCost, gang.parallelCost, gang.sameDirectionCost,
                             gang.leadingToneCost, gang.cadenceBassCost})
        EXPECT_EQ(cost, 0.0f);
    // The maxima of the two offsets start at -1 because offsets can be negative, and a start at 0
    // could hide that. The two chances start at 0.
    float seventh = 0.0f, ninth = 0.0f, chest = -1.0f, drift = -1.0f;
    for (std::size_t i = 0; i < choirStyleCount; ++i)
    {
        const ChoirStyle& s = choirStyle(static_cast<std::uint8_t>(i));
        seventh = std::max(seventh, s.seventhColourChance);
        ninth = std::max(ninth, s.ninthColourChance);
        chest = std::max(chest, s.chestOffset);
        drift = std::max(drift, s.driftOffset);
    }
    // Equality with the maximum means that no style exceeds GANG; another style with the same
    // value would still pass.
    EXPECT_EQ(gang.chestOffset, chest);
    EXPECT_EQ(gang.driftOffset, drift);
    EXPECT_FLOAT_EQ(gang.driftOffset, 0.6f);

    const ChoirStyle& jazzGospel = styleNamed("GOSPEL 7THS & 9THS");
    EXPECT_EQ(jazzGospel.seventhColourChance, seventh);
    EXPECT_EQ(jazzGospel.ninthColourChance, ninth);
    // Pins the maxima themselves, so raising or lowering them in the table is noticed even if this
    // style stays on top.
    EXPECT_FLOAT_EQ(seventh, 0.95f);
    EXPECT_FLOAT_EQ(ninth, 0.75f);

    // CHORD TRIO leaves the bass out: resting lowers its cost and it takes no singers.
    const ChoirStyle& trio = styleNamed("CHORD TRIO");
    EXPECT_EQ(trio.restCost[3], -3.0f);
    EXPECT_EQ(trio.sectionWeight[3], 0.0f);

    // DARK lets the sopranos rest freely and gives the tune to the tenors.
    const ChoirStyle& dark = styleNamed("DARK");
    EXPECT_EQ(dark.restCost[0], 0.0f);
    EXPECT_FLOAT_EQ(dark.sopranoPresence, 0.4f);
    EXPECT_EQ(dark.melodySection, 2);
    // A negative value turns the cost into a gain, so a chord without its third is preferred here.
    EXPECT_EQ(dark.missingThirdCost, -0.5f);
}

TEST(ChoirStyle, LookupsAllocateNothingOnceBuilt)
{
    // The first lookup may build the table, so it is made before the scope starts counting.
    choirStyle(0);
    float sum = 0.0f;
    test::AllocationScope scope;
    // Runs over all 256 values of the index type, including those past the table. The counter is
    // an int because a std::uint8_t would wrap to 0 and never end the loop.
    for (int i = 0; i < 256; ++i)
        sum += choirStyle(static_cast<std::uint8_t>(i)).targetSpan;
    EXPECT_EQ(scope.allocations(), 0u);
    // Using the sum keeps the lookups from being dropped as unused work.
    EXPECT_GT(sum, 0.0f);
}

} // namespace
} // namespace torvalune
