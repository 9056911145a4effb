/*
 * Checks how held notes are spread over the four sections, how singers are shared among divisi
 * parts, and which values a stage layout holds after a reset. Sections run from 0, the soprano, to
 * 3, the bass. The single-note cost test gives the numbers behind the assignment tests, where a
 * nearby previous note lowers the cost of a section. Assignments are compared as one line of text,
 * while the divisi test also reads the group written for each singer. Several outputs start with
 * stray values so that leftovers show, and allocation scopes wrap the calls that must not use the
 * heap.
 */
#include "analysis/partwriter/LiveVoicing.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace torvalune {
namespace {

// Section notes as text, soprano first, e.g. "67|64|60|-".
std::string describe(const PartNotes& notes)
{
    std::string text;
    for (int s = 0; s < 4; ++s)
    {
        if (s > 0)
            text += '|';
        // An empty section prints a dash, and notes print in stored order, so a comparison also
        // checks the order within a section: "48,55" and "55,48" differ.
        if (notes.count[static_cast<std::size_t>(s)] == 0)
            text += '-';
        for (int k = 0; k < notes.count[static_cast<std::size_t>(s)]; ++k)
        {
            if (k > 0)
                text += ',';
            text += std::to_string(notes.notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)]);
        }
    }
    return text;
}

TEST(LiveVoicing, SectionNoteCost)
{
    EXPECT_FLOAT_EQ(sectionNoteCost(60, 0, nullptr), 2.125f);
    // Alto and tenor tie at 0.0375 for 60. The first assignment case below shows a lone 60 going
    // to the tenor.
    EXPECT_FLOAT_EQ(sectionNoteCost(60, 1, nullptr), 0.0375f);
    EXPECT_FLOAT_EQ(sectionNoteCost(60, 2, nullptr), 0.0375f);
    EXPECT_FLOAT_EQ(sectionNoteCost(60, 3, nullptr), 0.125f);
    EXPECT_FLOAT_EQ(sectionNoteCost(30, 3, nullptr), 106.0f);
    EXPECT_FLOAT_EQ(sectionNoteCost(60, 7, nullptr), 0.125f); // section clamped to the bass

    PartNotes previous;
    previous.add(2, 53);
    // The discount of 2.5 includes a distance of exactly 7: 60 - 53 = 7 earns it, while 61 is 8
    // away and costs the same as with no previous notes.
    EXPECT_FLOAT_EQ(sectionNoteCost(60, 2, &previous), 0.0375f - 2.5f); // 7 semitones away
    EXPECT_FLOAT_EQ(sectionNoteCost(61, 2, &previous), sectionNoteCost(61, 2, nullptr));
}

struct HeldCase
{
    std::vector<std::int32_t> notes;
    std::int32_t perSection;
    bool fill;
    std::string expected;
};

TEST(LiveVoicing, AssignHeldNotesToSections)
{
    // Notes can move by octaves to reach a section: 24 becomes 36 for the bass and 100 becomes 76
    // for the soprano. One note per section is no hard cap, since a fifth held note joins the bass
    // instead of being dropped. Fill gives resting sections octave copies, so a lone 48 yields 60
    // and 72, but it adds nothing when no note is held.
    const std::vector<HeldCase> cases = {
        {{60}, 1, false, "-|-|60|-"},
        {{60, 64, 67}, 1, false, "67|64|60|-"},
        {{48, 52, 55, 60}, 1, false, "60|55|52|48"},
        {{24, 100}, 1, false, "76|-|-|36"},
        {{48, 55, 60, 64, 67}, 1, false, "67|64|60|48,55"},
        {{48, 55, 60, 64, 67}, 2, false, "67|64|60,55|48"},
        {{48}, 1, true, "72|60|60|48"},
        {{}, 1, true, "-|-|-|-"},
        {{48, 55, 60, 64, 67}, 0, false, "67|64|60|48,55"}, // notes per section below 1 count as 1
    };
    for (const HeldCase& c : cases)
    {
        PartNotes out;
        // A stale soprano note: the call must clear the output first, even for an empty input, or
        // 99 would appear in the text.
        out.add(0, 99);
        assignHeldNotesToSections(c.notes.data(), static_cast<std::int32_t>(c.notes.size()),
                                  {c.fill, c.perSection}, out, nullptr);
        EXPECT_EQ(describe(out), c.expected) << "case " << c.expected;
    }
}

TEST(LiveVoicing, ManyHeldNotesKeepTheOuterSixOnEachSide)
{
    std::vector<std::int32_t> notes;
    // The bound is exclusive: 40 + 32 = 72, so the last note is 70. Four sections of three hold 12
    // of the 16 notes, which leaves 40..50 and 60..70.
    for (int n = 40; n < 40 + 2 * 16; n += 2)
        notes.push_back(n); // 16 notes, 40..70
    PartNotes out;
    assignHeldNotesToSections(notes.data(), 16, {false, 3}, out, nullptr);
    int total = 0;
    for (int s = 0; s < 4; ++s)
    {
        for (int k = 0; k < out.count[static_cast<std::size_t>(s)]; ++k)
        {
            const int n = out.notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)];
            EXPECT_TRUE(n <= 50 || n >= 60) << n; // 52..58 are the dropped middle four
            ++total;
        }
    }
    EXPECT_EQ(total, 12);
}

TEST(LiveVoicing, PreviousAssignmentKeepsVoicesInPlace)
{
    // Alone the two notes go to the alto and tenor; a previous soprano near the upper one pulls it up.
    const std::int32_t notes[] = {55, 62};
    PartNotes fresh;
    assignHeldNotesToSections(notes, 2, {false, 1}, fresh, nullptr);
    PartNotes previous;
    // 62 lies 5 semitones from 67 and so earns the soprano the nearness discount; 55 is 12 away
    // and does not.
    previous.add(0, 67);
    PartNotes held;
    {
        test::AllocationScope scope;
        assignHeldNotesToSections(notes, 2, {true, 2}, held, &previous);
        // Reuses the output of a call with other options, so the text compared below also proves
        // that nothing of the filled result survives.
        assignHeldNotesToSections(notes, 2, {false, 1}, held, &previous);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    EXPECT_EQ(describe(fresh), "-|62|55|-");
    EXPECT_EQ(describe(held), "62|-|55|-");
}

TEST(LiveVoicing, SplitDivisi)
{
    struct Case
    {
        int singers;
        int parts;
        bool divisiOn;
        float share;
        std::array<std::int32_t, 3> sizes;
    };
    // The expected first part fits singers x (1/parts + share x (1 - 1/parts)), rounded: 24
    // singers in 2 parts at 0.5 give 24 x 0.75 = 18. It stops early enough to leave a singer for
    // each other part, hence 7 and not 9 at share 1. A negative or NaN share acts as 0.
    const Case cases[] = {
        {9, 3, true, 0.0f, {3, 3, 3}},  {9, 3, true, 1.0f, {7, 1, 1}}, {2, 3, true, 0.0f, {1, 1, 0}},
        {9, 0, true, 0.0f, {0, 0, 0}},  {9, 3, false, 0.0f, {9, 0, 0}}, {9, 1, true, 0.5f, {9, 0, 0}},
        {10, 3, true, 0.0f, {3, 4, 3}}, {24, 2, true, 0.5f, {18, 6, 0}}, {0, 3, true, 0.0f, {0, 0, 0}},
        {3, 2, true, -4.0f, {2, 1, 0}}, {9, 3, true, std::numeric_limits<float>::quiet_NaN(), {3, 3, 3}},
        // Exact halves round away from zero: 6 x 7/12 = 3.5, 15 x 5/6 = 12.5, 18 x 5/12 = 7.5.
        {6, 3, true, 0.375f, {4, 1, 1}}, {15, 3, true, 0.75f, {13, 1, 1}}, {18, 3, true, 0.125f, {8, 5, 5}},
    };
    for (const Case& c : cases)
    {
        // The call sees only 24 places, so with 24 singers the last element still holds 77 and can
        // be read as the guard.
        std::array<std::uint8_t, 25> groups{}; // one place more than a section's singers
        groups.fill(77);
        std::array<std::int32_t, 3> sizes{};
        {
            test::AllocationScope scope;
            splitDivisi(c.singers, c.parts, c.divisiOn, c.share, std::span(groups).first(24), sizes);
            EXPECT_EQ(scope.allocations(), 0u);
        }
        EXPECT_EQ(sizes, c.sizes) << c.singers << " singers, " << c.parts << " parts";
        std::array<std::int32_t, 3> counted{};
        for (int i = 0; i < c.singers; ++i)
        {
            const std::uint8_t g = groups[static_cast<std::size_t>(i)];
            if (c.parts <= 0)
            {
                // No parts means no group, and this marker must not reach the array index below.
                EXPECT_EQ(g, kNoDivisiGroup);
                continue;
            }
            // Must be an assertion that ends the test, because g indexes a three-element array on
            // the next line.
            ASSERT_LT(g, 3);
            ++counted[g];
            if (i > 0)
            {
                EXPECT_GE(g, groups[static_cast<std::size_t>(i - 1)]); // groups in singer order
            }
        }
        if (c.parts > 0)
        {
            EXPECT_EQ(counted, c.sizes);
        }
        EXPECT_EQ(groups[static_cast<std::size_t>(std::max(c.singers, 0))], 77); // nothing past the singers
    }

    // More singers than places: only the given places are written.
    std::array<std::uint8_t, 4> few{};
    std::array<std::int32_t, 3> sizes{};
    splitDivisi(9, 2, true, 0.0f, few, sizes);
    // The sizes count the places filled, 4, and not the 9 singers asked for.
    EXPECT_EQ(sizes[0] + sizes[1], 4);
}

TEST(LiveVoicing, InitVoiceSlots)
{
    StageLayout layout;
    // Stray values in first, middle and last places, so a reset that misses a field or stops
    // before slot 95 fails below.
    layout.position[5] = {1.0f, 2.0f, 3.0f};
    layout.sectionCentre[2] = {1.0f, 4.0f, 1.6f};
    layout.sectionCount[3] = 12;
    layout.offset[95] = {0.5f, -0.5f};
    StageLayout& same = initVoiceSlots(layout);
    EXPECT_EQ(&same, &layout);
    for (std::size_t s = 0; s < StageLayout::kSlotCount; ++s)
    {
        EXPECT_EQ(layout.position[s], (std::array<float, 3>{0.0f, 3.0f, 1.6f}));
        EXPECT_EQ(layout.facing[s], (std::array<float, 3>{0.0f, -1.0f, 0.0f}));
        EXPECT_EQ(layout.offset[s], (std::array<float, 2>{0.0f, 0.0f}));
    }
    for (const auto& c : layout.sectionCentre)
        EXPECT_EQ(c, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    for (const std::int32_t n : layout.sectionCount)
        EXPECT_EQ(n, 0);
}

} // namespace
} // namespace torvalune
