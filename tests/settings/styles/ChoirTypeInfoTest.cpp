/*
 * Checks the table of choir types: its names against the choices of the "choir" parameter, the
 * form of its four sections, and which types sing in three parts. It also covers two lookups that
 * treat an index past the end differently: choirTypeInfo gives the last row, while
 * popVoicePreference gives 0. Both have to work without allocating.
 */
#include "settings/styles/ChoirTypeInfo.h"

#include "settings/ParameterSpec.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace torvalune {
namespace {

TEST(ChoirTypeInfo, RowsMatchTheChoirChoicesAndAreWellFormed)
{
    const ParameterSpec* choir = findParameterSpec("choir");
    ASSERT_NE(choir, nullptr);
    ASSERT_EQ(static_cast<std::size_t>(choir->numChoices), choirTypeCount);

    for (std::size_t t = 0; t < choirTypeCount; ++t)
    {
        const ChoirTypeInfo& info = choirTypeInfo(static_cast<std::uint8_t>(t));
        SCOPED_TRACE(info.name);
        EXPECT_STREQ(info.name, choir->choices[t]);
        ASSERT_NE(info.description, nullptr);
        EXPECT_GT(std::strlen(info.description), 0u);

        // Starts above the sum of any real section, so the first one passes.
        int previousMiddle = 1000;
        for (const ChoirTypeSection& section : info.sections)
        {
            SCOPED_TRACE(section.name);
            EXPECT_LE(section.voiceKind, 2);
            EXPECT_GE(section.level, 0.0f);
            EXPECT_LT(section.lowNote, section.highNote);
            if (std::strcmp(section.name, "-") == 0)
            {
                EXPECT_EQ(section.level, 0.0f) << "a missing section takes no singers";
            }
            // Sections run from the highest voices to the lowest.
            const int middle = section.lowNote + section.highNote;
            // The sum of both ends is twice the middle; leaving it undivided avoids rounding.
            // Equal neighbours are allowed.
            EXPECT_LE(middle, previousMiddle);
            previousMiddle = middle;
        }
        EXPECT_GT(info.sections[0].level, 0.0f);
    }
}

TEST(ChoirTypeInfo, ThreePartTypesHaveNoFourthSection)
{
    for (std::size_t t = 0; t < choirTypeCount; ++t)
    {
        const ChoirTypeInfo& info = choirTypeInfo(static_cast<std::uint8_t>(t));
        SCOPED_TRACE(info.name);
        const std::string name = info.name;
        const bool threeParts =
            name == "GOSPEL" || name == "CHILDREN'S CHOIR" || name == "POP BACKING" || name == "SOUL STACK";
        // Checks both directions: the four named types must have a silent last section, and the
        // others must not.
        EXPECT_EQ(info.sections[3].level == 0.0f, threeParts);
        for (int s = 0; s < 3; ++s)
            EXPECT_GT(info.sections[s].level, 0.0f);
    }
}

TEST(ChoirTypeInfo, IndicesAboveTheTableGiveTheLastType)
{
    EXPECT_STREQ(choirTypeInfo(0).name, "MIXED CHOIR");
    EXPECT_STREQ(choirTypeInfo(10).name, "GANG VOCALS");
    EXPECT_EQ(&choirTypeInfo(11), &choirTypeInfo(10));
    EXPECT_EQ(&choirTypeInfo(255), &choirTypeInfo(10));
}

TEST(ChoirTypeInfo, PopVoicePreferenceDoesNotClamp)
{
    struct Case
    {
        std::uint8_t type;
        float expected;
    };
    // Type 10 gives 0.75, but 11 and 255 give 0 and not the last type's value. The expected
    // numbers are exact in binary, so EXPECT_EQ is enough.
    const Case cases[] = {
        {0, 0.25f}, {1, 1.0f}, {2, 0.0f},  {3, 0.0f},  {4, 0.25f},  {5, 0.25f}, {6, 1.0f},
        {7, 1.0f},  {8, 0.0f}, {9, 0.0f},  {10, 0.75f}, {11, 0.0f}, {255, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(popVoicePreference(c.type), c.expected);
    }
}

TEST(ChoirTypeInfo, LookupsAllocateNothing)
{
    float sum = 0.0f;
    // No lookup comes before the scope, so a table built lazily on the heap would be counted when
    // this test runs alone.
    test::AllocationScope scope;
    for (int t = 0; t < 256; ++t)
        sum += choirTypeInfo(static_cast<std::uint8_t>(t)).sections[0].level +
               popVoicePreference(static_cast<std::uint8_t>(t));
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_GT(sum, 0.0f);
}

} // namespace
} // namespace torvalune
