/*
 * Checks the planning that decides which parts are really sung and which are read from another
 * part. Environment variables and render settings give the plan values, a weighted formula shares
 * the sung count among four sections, and parts of one section on the same line form groups.
 * pickCopies then chooses the sung members of a group and gives each remaining member a source
 * and, where possible, an alternative. plannedJobOrder finally arranges the work so that sung
 * parts come before the copies that read them.
 */
#include "studio/slots/RenderPlan.h"

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>

namespace torvalune::studio {
namespace {

// The first two sections weigh 1.6 per part and the last two 0.7. With 20 parts each and 10 sung,
// a section gets 20 x 1.6 x 10 / 92 = 3.48 or 20 x 0.7 x 10 / 92 = 1.52, rounded. The result is
// not limited to the section's size (one part, five sung gives 5), and because of the minimum of
// one the sum can exceed the sung count, as in {3, 0, 2, 0}. Four listed numbers replace the
// formula as they are, zeros included.
TEST(RenderPlan, SungPerSectionFollowsTheWeightedFormula)
{
    struct Case
    {
        std::array<std::int32_t, 4> parts;
        std::int32_t sung;
        std::string sections;
        std::array<std::int32_t, 4> expected;
    };
    const std::vector<Case> cases = {
        // L = 1.6 x 40 + 0.7 x 40 = 92: 3.48 -> 3 and 1.52 -> 2, adding up to w.
        {{20, 20, 20, 20}, 10, "", {3, 3, 2, 2}},
        {{1, 0, 0, 0}, 5, "", {5, 0, 0, 0}},
        {{3, 0, 2, 0}, 1, "", {1, 0, 1, 0}},     // every section with parts sings at least one
        {{0, 0, 0, 0}, 10, "", {0, 0, 0, 0}},
        {{20, 20, 20, 20}, 10, "0,0,0,0", {0, 0, 0, 0}},
        {{20, 20, 20, 20}, 10, "5,1,2,7", {5, 1, 2, 7}},
        {{20, 20, 20, 20}, 10, "5,1", {3, 3, 2, 2}}, // not four numbers: the formula
        {{5, 0, 0, 0}, 1, "", {1, 0, 0, 0}},
        {{0, 0, 1, 0}, 1, "", {0, 0, 1, 0}},        // 0.7 / 0.7 = 1: L is raised to at least 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(sungPerSection(c.parts, c.sung, c.sections), c.expected) << c.sections << " " << c.sung;
}

// Streaming needs the AI, a callback and a cache together, and copies are planned only while the
// AI sings and 0 < sung < parts. The NO_ variables act when they merely exist, even empty, whereas
// an empty AI_SUNG or AI_PARTS is ignored. A sung count from the environment replaces the job's,
// and a negative one becomes 0.
TEST(RenderPlan, PlanValuesFromTheRenderAndTheEnvironment)
{
    struct Case
    {
        bool aiLoaded;
        bool callback;
        bool cache;
        std::int32_t jobSung;
        int parts;
        std::vector<std::pair<std::string, std::optional<std::string>>> variables;
        bool aiSinging;
        bool stream;
        std::int32_t sung;
        bool copyPlanning;
        bool breaths;
    };
    const std::vector<Case> cases = {
        {true, false, true, 10, 80, {}, true, false, 10, true, true},
        {true, true, true, 10, 80, {}, true, true, 10, true, true},
        {true, true, true, 10, 80, {{"TORVALUNE_STUDIO_NO_STREAM", ""}}, true, false, 10, true, true},
        {true, true, false, 10, 80, {}, true, false, 10, true, true},
        {false, true, true, 10, 80, {}, false, false, 10, false, true},
        {true, false, false, 0, 80, {}, true, false, 0, false, true},     // w = 0 copies nothing
        {true, false, false, 80, 80, {}, true, false, 80, false, true},   // w >= parts copies nothing
        {true, false, false, 10, 80, {{"TORVALUNE_STUDIO_AI_SUNG", "-4"}}, true, false, 0, false, true},
        {true, false, false, 0, 80, {{"TORVALUNE_STUDIO_AI_SUNG", "12"}}, true, false, 12, true, true},
        {true, false, false, 10, 80, {{"TORVALUNE_STUDIO_AI_SUNG", ""}}, true, false, 10, true, true},
        {true, true, true, 10, 80, {{"TORVALUNE_STUDIO_AI_PARTS", "/tmp/x"}}, false, false, 10, false, true},
        {true, false, false, 10, 80, {{"TORVALUNE_STUDIO_AI_PARTS", ""}, {"TORVALUNE_STUDIO_NO_BREATHS", ""}}, true,
         false, 10, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        test::ScopedEnvironment environment;
        // Clears what the surrounding shell may have set, so that a row depends only on the
        // variables it lists.
        for (const char* name : {"TORVALUNE_STUDIO_NO_STREAM", "TORVALUNE_STUDIO_AI_SUNG", "TORVALUNE_STUDIO_AI_PARTS",
                                 "TORVALUNE_STUDIO_NO_BREATHS"})
            environment.set(name, std::nullopt);
        for (const auto& [name, value] : c.variables)
            environment.set(name, value);
        const PlanValues plan = decidePlanValues(c.aiLoaded, c.callback, c.cache, c.jobSung, c.parts);
        EXPECT_EQ(plan.aiSinging, c.aiSinging) << i;
        EXPECT_EQ(plan.stream, c.stream) << i;
        EXPECT_EQ(plan.aiSungParts, c.sung) << i;
        EXPECT_EQ(plan.copyPlanning, c.copyPlanning) << i;
        EXPECT_EQ(plan.breaths, c.breaths) << i;
    }
}

// One group of 20 alto parts with distinct offsets given in shuffled order.
CopyPlan groupOfTwenty(std::int32_t sung)
{
    CopyPlan plan;
    std::vector<int> members(20);
    std::iota(members.begin(), members.end(), 0);
    std::vector<int> offsetRank = members;
    // The seed fixes the generator's numbers, but the standard leaves the resulting order to the
    // library. The tests therefore compare offsets and never expect a particular part number to be
    // sung.
    std::shuffle(offsetRank.begin(), offsetRank.end(), std::mt19937(7));
    plan.meanLeadOffset.resize(20);
    for (int p = 0; p < 20; ++p)
        plan.meanLeadOffset[static_cast<std::size_t>(p)] = 0.01 * offsetRank[static_cast<std::size_t>(p)];
    plan.groups = {members};
    plan.partsPerSection = {0, 20, 0, 0};
    plan.sungPerSection = {0, sung, 0, 0};
    // Reads the offsets, groups and section counts, so they must be filled in first. It writes
    // source, alternative and usedAsSource.
    pickCopies(plan, std::vector<std::int32_t>(20, 1));
    return plan;
}

TEST(RenderPlan, PicksInAGroupOfTwentyAreSpreadAndCopiesReadTheNearest)
{
    const CopyPlan plan = groupOfTwenty(4);
    // Sung: the members of offset ranks trunc((0.5 + k) x 20 / 4) = 2, 7, 12, 17.
    std::vector<double> sungOffsets;
    for (int p = 0; p < 20; ++p)
        if (!plan.isCopy(p))
            sungOffsets.push_back(plan.meanLeadOffset[static_cast<std::size_t>(p)]);
    std::sort(sungOffsets.begin(), sungOffsets.end());
    ASSERT_EQ(sungOffsets.size(), 4u);
    EXPECT_NEAR(sungOffsets[0], 0.02, 1e-12);
    EXPECT_NEAR(sungOffsets[1], 0.07, 1e-12);
    EXPECT_NEAR(sungOffsets[2], 0.12, 1e-12);
    EXPECT_NEAR(sungOffsets[3], 0.17, 1e-12);
    for (int p = 0; p < 20; ++p)
    {
        if (!plan.isCopy(p))
        {
            // With picks five ranks apart, each sung member is the nearest one for some copy, such
            // as rank 2 for ranks 0, 1, 3 and 4.
            EXPECT_TRUE(plan.usedAsSource[static_cast<std::size_t>(p)]);
            EXPECT_EQ(plan.alternative[static_cast<std::size_t>(p)], -1);
            continue;
        }
        const double own = plan.meanLeadOffset[static_cast<std::size_t>(p)];
        const int s = plan.source[static_cast<std::size_t>(p)];
        const int a = plan.alternative[static_cast<std::size_t>(p)];
        ASSERT_GE(a, 0);
        EXPECT_FALSE(plan.isCopy(s));
        EXPECT_FALSE(plan.isCopy(a));
        const double toSource = std::abs(plan.meanLeadOffset[static_cast<std::size_t>(s)] - own);
        const double toAlternative = std::abs(plan.meanLeadOffset[static_cast<std::size_t>(a)] - own);
        // The copy of rank 5 takes rank 7 as its source, 2 away, and rank 2 as its alternative, 3
        // away. The next one, rank 12, is 7 away. Neighbouring picks are an odd 5 ranks apart, so
        // no copy is equally near to both.
        EXPECT_LE(toSource, toAlternative);
        for (const double sungOffset : sungOffsets)
        {
            // Exact comparison works here because the sung offsets were copied from the same
            // vector.
            if (sungOffset != plan.meanLeadOffset[static_cast<std::size_t>(s)]
                && sungOffset != plan.meanLeadOffset[static_cast<std::size_t>(a)])
            {
                EXPECT_GE(std::abs(sungOffset - own), toAlternative - 1e-12);
            }
        }
    }
}

TEST(RenderPlan, EveryGroupSingsAtLeastOneAndAFullCountCopiesNothing)
{
    const CopyPlan none = groupOfTwenty(0); // as TORVALUNE_STUDIO_AI_SUNG_SECTIONS "0,0,0,0"
    int sung = 0;
    for (int p = 0; p < 20; ++p)
        sung += none.isCopy(p) ? 0 : 1;
    // A group without a sung member would leave its copies nothing to read, so one is sung even
    // when the section's count is 0.
    EXPECT_EQ(sung, 1);
    for (int p = 0; p < 20; ++p)
    {
        if (none.isCopy(p))
        {
            EXPECT_EQ(none.alternative[static_cast<std::size_t>(p)], -1) << "one sung member gives no alternative";
        }
    }

    const CopyPlan all = groupOfTwenty(20);
    for (int p = 0; p < 20; ++p)
    {
        EXPECT_FALSE(all.isCopy(p));
        // Without copies nobody is read, so no part is marked as a source.
        EXPECT_FALSE(all.usedAsSource[static_cast<std::size_t>(p)]);
    }
}

TEST(RenderPlan, LineGroupsJoinTheFirstGroupOfTheSameSectionAndLine)
{
    const std::vector<float> line(300, 220.0f);
    const std::vector<float> fifth(300, 330.0f);
    const std::vector<std::int32_t> sections = {0, 0, 0, 1, 0};
    const std::vector<const std::vector<float>*> pitches = {&line, &fifth, &line, &line, nullptr};
    const std::vector<std::vector<int>> groups = lineGroups(sections, pitches, SameLineRule{});
    // Part 3 sings the same line as part 0 but in another section, so it opens its own group. Part
    // 4 has no pitch and appears in no group. Groups are ordered by their first member.
    EXPECT_EQ(groups, (std::vector<std::vector<int>>{{0, 2}, {1}, {3}}));
}

TEST(RenderPlan, JobOrderPutsSungPartsFirstAndCopiesByTheirLaterSource)
{
    CopyPlan plan;
    //            part: 0   1   2   3  4   5
    plan.source = {-1, 4, -1, 0, -1, 2};
    plan.alternative = {-1, 0, -1, -1, -1, 4};
    plan.usedAsSource.assign(6, false);
    // Ranks: part 0 -> 0, part 2 -> 1, part 4 -> 2. Copy 1 waits for rank 2, copy 3 for 0, copy 5 for 2.
    EXPECT_EQ(plannedJobOrder(plan), (std::vector<std::int32_t>{0, 2, 4, 3, 1, 5}));
}

} // namespace
} // namespace torvalune::studio
