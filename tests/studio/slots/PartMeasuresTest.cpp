#include "studio/slots/PartMeasures.h"

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace torvalune::studio {
namespace {

std::vector<float> held(std::size_t frames, float hz)
{
    return std::vector<float>(frames, hz);
}

// `base` with frames [from, from + length) moved by `cents`.
std::vector<float> withRun(std::vector<float> base, std::size_t from, std::size_t length, double cents)
{
    for (std::size_t j = from; j < from + length && j < base.size(); ++j)
        base[j] = static_cast<float>(base[j] * std::pow(2.0, cents / 1200.0));
    return base;
}

TEST(PartMeasures, OffNoteRunsAndSameLine)
{
    const std::vector<float> a = held(1000, 220.0f);
    struct Case
    {
        const char* name;
        std::vector<float> b;
        std::int32_t compared;
        std::int32_t offRun;
        bool sameLine;
    };
    const Case cases[] = {
        {"a fifth apart throughout", withRun(a, 0, 1000, 702.0), 1000, 1000, false},
        {"unison with a 19-frame run", withRun(a, 300, 19, 200.0), 1000, 0, true},
        {"unison with a 20-frame run", withRun(a, 300, 20, 200.0), 1000, 20, false},
        {"a 10-frame run is within 1 %", withRun(withRun(a, 300, 10, 200.0), 600, 10, 200.0), 1000, 0, true},
        {"a run at the very end is closed", withRun(a, 970, 30, 300.0), 1000, 30, false},
        {"149 cents is not off", withRun(a, 0, 1000, 149.0), 1000, 0, true},
        {"unvoiced frames are not compared", held(1000, 0.0f), 0, 0, false},
        {"99 shared voiced frames", held(99, 220.0f), 99, 0, false},
        {"100 shared voiced frames", held(100, 220.0f), 100, 0, true},
    };
    for (const Case& c : cases)
    {
        const OffNoteRunCount count = offNoteRuns(a, c.b);
        EXPECT_EQ(count.compared, c.compared) << c.name;
        EXPECT_EQ(count.offRun, c.offRun) << c.name;
        EXPECT_EQ(isSameLine(a, c.b, SameLineRule{}), c.sameLine) << c.name;
    }
}

TEST(PartMeasures, OldSameLineTestReadsEverySecondFrame)
{
    const SameLineRule old{true, 0.01};
    const std::vector<float> a = held(200, 220.0f);
    // 100 compared frames (every second one), 80 cents is no longer close.
    EXPECT_TRUE(isSameLine(a, withRun(a, 0, 200, 79.0), old));
    EXPECT_FALSE(isSameLine(a, withRun(a, 0, 200, 80.0), old));
    // 30 of 100 compared frames far apart: exactly 70 % close is enough, 69 % is not.
    EXPECT_TRUE(isSameLine(a, withRun(a, 0, 60, 700.0), old));
    EXPECT_FALSE(isSameLine(a, withRun(a, 0, 62, 700.0), old));
    // 49 compared frames are too few, 50 are enough.
    EXPECT_FALSE(isSameLine(held(98, 220.0f), held(98, 220.0f), old));
    EXPECT_TRUE(isSameLine(held(100, 220.0f), held(100, 220.0f), old));
    EXPECT_FALSE(isSameLine({}, {}, old));
}

TEST(PartMeasures, SameLineRuleFromEnvironment)
{
    test::ScopedEnvironment environment;
    environment.set("TORVALUNE_STUDIO_AI_OLD_READ", "");
    environment.set("TORVALUNE_STUDIO_AI_LINE_APART", "0.05");
    const SameLineRule rule = readSameLineRule();
    EXPECT_TRUE(rule.oldRead);
    EXPECT_DOUBLE_EQ(rule.lineApart, 0.05);
    environment.set("TORVALUNE_STUDIO_AI_OLD_READ", std::nullopt);
    environment.set("TORVALUNE_STUDIO_AI_LINE_APART", "");
    const SameLineRule fallback = readSameLineRule();
    EXPECT_FALSE(fallback.oldRead);
    EXPECT_DOUBLE_EQ(fallback.lineApart, 0.01);
    // A looser limit lets a 20-frame run in 1000 frames pass.
    const std::vector<float> a = held(1000, 220.0f);
    EXPECT_TRUE(isSameLine(a, withRun(a, 300, 20, 200.0), SameLineRule{false, 0.05}));
}

TEST(PartMeasures, RunningCounterKeepsRunsOf100MsOrMore)
{
    OffNoteRunCounter counter(4);
    counter.setSection(2);
    for (int i = 0; i < 9; ++i)
        counter.extend();
    counter.closeOffNoteRun();
    EXPECT_EQ(counter.total(), 0);
    for (int i = 0; i < 10; ++i)
        counter.extend();
    counter.closeOffNoteRun();
    EXPECT_EQ(counter.run(), 0);
    EXPECT_EQ(counter.total(), 10);
    EXPECT_EQ(counter.perSection()[2], 10);
    EXPECT_EQ(counter.perSection()[0], 0);
}

TEST(PartMeasures, NotesAtOnce)
{
    const std::vector<float> a3 = held(100, 220.0f);
    const std::vector<float> cs4 = held(100, 277.18f);
    const std::vector<float> e4 = held(100, 329.63f);
    const std::vector<float> a4 = held(100, 440.0f);
    // Silent for the first half: those frames do not count.
    std::vector<float> late = held(100, 440.0f);
    std::fill(late.begin(), late.begin() + 50, 0.0f);
    const std::vector<float> longer = held(200, 0.0f); // nobody sings past frame 100

    EXPECT_DOUBLE_EQ(notesAtOnce({&a3, &a3, &a3, &a3}), 1.0);
    EXPECT_DOUBLE_EQ(notesAtOnce({&a3, &cs4, &e4, &a4}), 4.0);
    EXPECT_DOUBLE_EQ(notesAtOnce({&late, &late}), 1.0);
    EXPECT_DOUBLE_EQ(notesAtOnce({&a3, &longer}), 1.0);
    EXPECT_DOUBLE_EQ(notesAtOnce({&a3, nullptr, &a4}), 2.0);
    EXPECT_DOUBLE_EQ(notesAtOnce({}), 0.0);
    // As heard: the second part is heard on the first part's note; a part without a
    // preparation is not counted even when a heard series is given for it.
    const std::vector<const std::vector<float>*> heard = {&a3, &a3, &a4};
    EXPECT_DOUBLE_EQ(notesAtOnce({&a3, &a4, nullptr}, &heard), 1.0);
}

} // namespace
} // namespace torvalune::studio
