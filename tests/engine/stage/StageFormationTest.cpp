/*
 * Checks where the singers stand on stage. There are 96 slots, 24 for each of four sections, and a
 * section fills its slots from the first. layoutFormation() gives the bare places of a formation;
 * layoutStage() starts from these, applies depth, width, shifts, offsets, stage size and limits,
 * and then sets the facings and section centres. Many tests therefore compare a changed layout
 * with a plain one made from the same counts.
 */
#include "engine/stage/StageFormation.h"

#include "analysis/partwriter/LiveVoicing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace torvalune {
namespace {

using Counts = std::array<std::int32_t, 4>;
using Point = std::array<float, 3>;

// Runs initVoiceSlots() before the layout is handed out, so each test calls layoutStage() on
// prepared slots.
StageLayout freshLayout()
{
    StageLayout layout;
    initVoiceSlots(layout);
    return layout;
}

// Calls visit(slot) for the first counts[k] slots of each section.
template <typename Visit>
void forPlaced(const Counts& counts, Visit&& visit)
{
    // Counts must not exceed 24 here, or the slots of one section would run into the next.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::int32_t i = 0; i < counts[k]; ++i)
            visit(k * 24 + static_cast<std::size_t>(i));
}

void expectPoint(const Point& actual, const Point& expected, const char* what)
{
    for (std::size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(actual[c], expected[c], 1e-4f) << what << " coordinate " << c;
}

// Each case checks one slot against a place worked out by hand. The counts of the other sections
// matter too, since in several formations the rows in front decide how far back a section stands.
TEST(StageLayout, FormationPlaces)
{
    struct Case
    {
        const char* what;
        Formation formation;
        Counts counts;
        std::size_t slot;
        Point expected;
    };
    // A row is centred, so its first singer is (n - 1) / 2 pitches left of the centre. For the
    // classical sopranos that is -2.4 - 1.5 x 0.75 = -3.525. For the full wall, a section's share
    // is centred on -9, and -9 - 3.5 x 0.75 = -11.625; its last singer is in the third row, at 4.0
    // + 2 x 0.8 = 5.6 and 1.6 + 2 x 0.3 = 2.2.
    const Case cases[] = {
        // Two rows of 4 centred on x -2.4; the second row is full and odd, so staggered by 0.75 / 4.
        {"classical soprano front", Formation::Classical, {8, 8, 8, 8}, 0, {-3.525f, 3.0f, 1.6f}},
        {"classical soprano second row", Formation::Classical, {8, 8, 8, 8}, 4, {-3.3375f, 3.9f, 1.8f}},
        // Behind two front rows: y 3.0 + 0.9 x 2, base rise 0.2 x 2.
        {"classical tenor", Formation::Classical, {8, 8, 8, 8}, 48, {-3.325f, 4.8f, 2.0f}},
        {"classical tenor with empty front", Formation::Classical, {0, 0, 1, 0}, 48, {-2.2f, 3.9f, 1.6f}},
        // Rows of 3 (ceil(sqrt(4 x 1.2))); the short last row is centred, not staggered.
        {"cinematic alto", Formation::Cinematic, {0, 4, 0, 0}, 24, {-2.85f, 5.0f, 1.6f}},
        {"cinematic alto short row", Formation::Cinematic, {0, 4, 0, 0}, 27, {-2.0f, 6.0f, 1.85f}},
        // Eight altos stand in 3 arcs, so the basses' arc is 2.9 + 0.8 x 3 out.
        {"gospel bass", Formation::Gospel, {0, 8, 0, 1}, 72, {0.0f, 5.3f, 1.6f}},
        {"circle bass behind", Formation::Circle, {0, 0, 0, 1}, 72, {0.0f, -3.5f, 1.6f}},
        {"stadium tenor", Formation::Stadium, {0, 0, 1, 0}, 48, {3.5f, 9.0f, 1.6f}},
        // Three sopranos: two at x -7, one at x 7, on a base rise of 1.6.
        {"angel soprano left", Formation::Angel, {3, 0, 0, 0}, 0, {-7.4f, 7.5f, 3.2f}},
        {"angel soprano right", Formation::Angel, {3, 0, 0, 0}, 2, {7.0f, 7.5f, 3.2f}},
        {"angel tenor", Formation::Angel, {0, 0, 1, 0}, 48, {-1.3f, 3.5f, 1.6f}},
        {"underworld soprano", Formation::Underworld, {1, 0, 0, 0}, 0, {0.0f, 11.0f, 1.6f}},
        {"underworld tenor left", Formation::Underworld, {0, 0, 3, 0}, 48, {-3.35f, 2.8f, 1.6f}},
        {"underworld tenor right", Formation::Underworld, {0, 0, 3, 0}, 50, {3.0f, 2.8f, 1.6f}},
        {"underworld bass", Formation::Underworld, {0, 0, 0, 1}, 72, {0.0f, 1.9f, 1.6f}},
        // 16 singers: the wall is clamped to 8 m, 2 m a section, 2 columns at the 0.9 m pitch.
        {"wall soprano", Formation::Wall, {4, 4, 4, 4}, 0, {-3.45f, 4.0f, 1.6f}},
        {"wall soprano second row", Formation::Wall, {4, 4, 4, 4}, 3, {-2.55f, 4.8f, 1.9f}},
        {"wall bass", Formation::Wall, {4, 4, 4, 4}, 72, {2.55f, 4.0f, 1.6f}},
        // A single column stands at the 0.7 m default pitch, in the middle of its share.
        {"wall lone soprano", Formation::Wall, {1, 0, 0, 0}, 0, {0.0f, 4.0f, 1.6f}},
        // 96 singers: 24 m wide, 6 m a section, 8 columns at 0.75 m.
        {"wall full first", Formation::Wall, {24, 24, 24, 24}, 0, {-11.625f, 4.0f, 1.6f}},
        {"wall full last", Formation::Wall, {24, 24, 24, 24}, 23, {-6.375f, 5.6f, 2.2f}},
    };
    for (const Case& c : cases)
    {
        StagePositions positions{};
        layoutFormation(c.formation, c.counts, positions);
        expectPoint(positions[c.slot], c.expected, c.what);
    }
}

TEST(StageLayout, FormationWritesOnlyPlacedSlotsAndOtherValuesAreUnderworld)
{
    const Counts counts{5, 7, 30, 2};
    StagePositions marked;
    // No formation place equals this marker, so a slot that still holds it was not written.
    for (auto& p : marked)
        p = {99.0f, 99.0f, 99.0f};
    StagePositions underworld = marked;
    layoutFormation(Formation::Underworld, counts, underworld);
    StagePositions other = marked;
    // 200 is no listed formation and must give exactly the underworld places.
    layoutFormation(static_cast<Formation>(200), counts, other);
    EXPECT_EQ(underworld, other);

    // The 30 tenors are cut to the 24 slots a section has. Without the cut, the extra six would
    // land in the basses' slots.
    const Counts placed{5, 7, 24, 2};
    for (std::size_t s = 0; s < 96; ++s)
    {
        // Slot 29 is index 5 of section 1, and 5 < 7, so it is placed. Slot 74 is index 2 of
        // section 3, which has 2 singers, so it keeps the marker.
        const bool isPlaced = static_cast<std::int32_t>(s % 24) < placed[s / 24];
        EXPECT_EQ(underworld[s] != marked[s], isPlaced) << "slot " << s;
    }
}

TEST(StageLayout, RowsStaggerOnlyFullOddRowsAndCentreAShortOne)
{
    std::array<Point, 8> p{};
    // Rows of 3: the second row is full and shifted right by a quarter of the spacing.
    placeRows(p.data(), 6, 1.0f, 2.0f, 1.0f, 0.5f, 0.1f, 1.0f, 0.0f);
    // Row length is ceil(sqrt(6)) = 3. Centred on x 1 at a pitch of 1, a row stands at 0, 1 and 2,
    // and the stagger moves the second one to 0.25, 1.25 and 2.25.
    EXPECT_FLOAT_EQ(p[3][0], 0.25f);
    EXPECT_FLOAT_EQ(p[5][0], 2.25f);
    EXPECT_FLOAT_EQ(p[3][1], 2.5f);
    // Rows of 3 then 2: the short second row is centred and not shifted.
    placeRows(p.data(), 5, 1.0f, 2.0f, 1.0f, 0.5f, 0.1f, 1.0f, 0.0f);
    // Two singers centred on x 1 stand half a pitch to either side. The row is still one step of
    // 0.5 further back and 0.1 higher.
    EXPECT_FLOAT_EQ(p[3][0], 0.5f);
    EXPECT_FLOAT_EQ(p[4][0], 1.5f);
    EXPECT_FLOAT_EQ(p[4][2], 1.7f);

    // An empty section has no rows. Five singers at ratio 1 stand 3 to a row, so they need 2.
    EXPECT_EQ(rowCount(0, 2.0f), 0);
    EXPECT_EQ(rowCount(5, 1.0f), 2);
    EXPECT_EQ(rowCount(24, 2.0f), 4); // 7 a row
}

TEST(StageLayout, ChamberSharesTheArcInProportion)
{
    StagePositions p{};
    layoutFormation(Formation::Chamber, {12, 6, 6, 0}, p);
    // Measured from straight ahead (+y), positive to the right, so the sections run from negative
    // to positive angles.
    auto angle = [&](std::size_t slot) { return std::atan2(p[slot][0], p[slot][1]) * 180.0f / 3.14159265f; };
    // Shares of 52, 26 and 26 degrees, each placed 4.5 degrees in from its edges; 4 fit per arc.
    EXPECT_NEAR(angle(0), -47.5f, 1e-3f);
    EXPECT_NEAR(angle(3), -4.5f, 1e-3f);
    // Slot 4 is the first that no longer fits on the front arc, so it opens the second one, at a
    // radius of 2.95 m.
    EXPECT_NEAR(std::hypot(p[4][0], p[4][1]), 2.95f, 1e-4f);
    // The altos hold 0 to 26 degrees and the tenors 26 to 52. The empty bass section takes no
    // share.
    EXPECT_NEAR(angle(24), 4.5f, 1e-3f);
    EXPECT_NEAR(angle(29), 21.5f, 1e-3f);
    EXPECT_NEAR(angle(48), 30.5f, 1e-3f);
    EXPECT_NEAR(angle(53), 47.5f, 1e-3f);
}

TEST(StageLayout, DefaultsKeepTheFormationAndSetFacingsAndCentres)
{
    StageLayout layout = freshLayout();
    layoutStage(layout, {8, 8, 8, 8}, StageLayoutParams{});
    StagePositions base{};
    layoutFormation(Formation::Classical, {8, 8, 8, 8}, base);

    EXPECT_EQ(layout.sectionCount, (Counts{8, 8, 8, 8}));
    // Across and in height nothing changes; the back sections' front row moves to
    // 3.0 + 1.8 x 0.99 x 1.0.
    for (std::size_t s : {0u, 7u, 24u, 31u, 48u, 79u})
    {
        EXPECT_NEAR(layout.position[s][0], base[s][0], 1e-4f);
        EXPECT_EQ(layout.position[s][2], base[s][2]);
    }
    EXPECT_NEAR(layout.position[0][1], 3.0f, 1e-5f);
    // 3.0 + 1.782, slightly nearer than the bare formation's 4.8, so the default depth is not
    // quite neutral for the back sections.
    EXPECT_NEAR(layout.position[48][1], 4.782f, 1e-4f);
    EXPECT_NEAR(layout.position[72][1], 4.782f, 1e-4f);

    for (std::size_t k = 0; k < 4; ++k)
    {
        Point mean{};
        for (std::size_t i = 0; i < 8; ++i)
        {
            const std::size_t s = k * 24 + i;
            const Point& p = layout.position[s];
            const Point& f = layout.facing[s];
            const float length = std::hypot(p[0], p[1]);
            // Singers face the origin. The facing is the unit vector from singer to origin in the
            // floor plane, which is why its height part is exactly 0.
            EXPECT_NEAR(f[0], -p[0] / length, 1e-6f);
            EXPECT_NEAR(f[1], -p[1] / length, 1e-6f);
            EXPECT_EQ(f[2], 0.0f);
            for (std::size_t c = 0; c < 3; ++c)
                mean[c] += p[c] / 8.0f;
        }
        // The centre is the mean of the final places of the singers present, so it must be taken
        // after all the moves.
        expectPoint(layout.sectionCentre[k], mean, "centre");
    }
}

// Counts are limited to 0 to 24. An empty section has no singers to average, so while others sing
// it gets the fixed centre (0, 3, 1.6).
TEST(StageLayout, CountsAreClampedAndAnEmptyStageKeepsItsState)
{
    StageLayout layout = freshLayout();
    layoutStage(layout, {30, -3, 2, 0}, StageLayoutParams{});
    EXPECT_EQ(layout.sectionCount, (Counts{24, 0, 2, 0}));
    expectPoint(layout.sectionCentre[1], {0.0f, 3.0f, 1.6f}, "empty alto");
    expectPoint(layout.sectionCentre[3], {0.0f, 3.0f, 1.6f}, "empty bass");

    // With nobody on stage only the counts change. Places, facings and centres stay exactly as
    // they were.
    const StageLayout before = layout;
    layoutStage(layout, {0, 0, 0, 0}, StageLayoutParams{});
    EXPECT_EQ(layout.sectionCount, (Counts{0, 0, 0, 0}));
    EXPECT_EQ(layout.position, before.position);
    EXPECT_EQ(layout.facing, before.facing);
    EXPECT_EQ(layout.sectionCentre, before.sectionCentre);
}

TEST(StageLayout, RealisticModeKeepsTheStageLimits)
{
    const Counts counts{8, 8, 8, 8};
    auto bounds = [&](StageMode mode, float depth, float shift, float stageSize) {
        StageLayoutParams params;
        params.stageMode = mode;
        params.depth = depth;
        // Sopranos are pushed right, altos left and tenors back, so a single layout reaches both
        // side limits and the rear one.
        params.posX = {shift, -shift, 0.0f, 0.0f};
        params.posY = {0.0f, 0.0f, shift, 0.0f};
        params.stageSize = stageSize;
        StageLayout layout = freshLayout();
        layoutStage(layout, counts, params);
        // The start values lie far outside any stage, so the first singer replaces them. Only
        // placed slots are visited, as an unused one could distort the bounds.
        std::array<float, 4> b{1e9f, -1e9f, 1e9f, -1e9f}; // min x, max x, min y, max y
        forPlaced(counts, [&](std::size_t s) {
            b[0] = std::min(b[0], layout.position[s][0]);
            b[1] = std::max(b[1], layout.position[s][0]);
            b[2] = std::min(b[2], layout.position[s][1]);
            b[3] = std::max(b[3], layout.position[s][1]);
        });
        return b;
    };

    // Depth 0 asks for the front row at 3.0 - 4.2; the stage keeps it 1 m out.
    EXPECT_FLOAT_EQ(bounds(StageMode::Realistic, 0.0f, 0.0f, 0.5f)[2], 1.0f);
    // Free mode leaves the front row where the depth puts it, 3.0 - 4.2 = -1.2, behind the origin.
    EXPECT_NEAR(bounds(StageMode::Free, 0.0f, 0.0f, 0.5f)[2], -1.2f, 1e-5f);

    // A shift of 40 m at the largest stage size goes past every limit tested: 22 m to each side
    // and 45 m to the rear.
    const auto limited = bounds(StageMode::Realistic, 1.0f, 40.0f, 1.0f);
    EXPECT_FLOAT_EQ(limited[0], -22.0f);
    EXPECT_FLOAT_EQ(limited[1], 22.0f);
    EXPECT_FLOAT_EQ(limited[3], 45.0f);
    // The same request in free mode shows that the limits cut something, and that they belong to
    // the realistic mode.
    const auto free = bounds(StageMode::Free, 1.0f, 40.0f, 1.0f);
    EXPECT_LT(free[0], -22.0f);
    EXPECT_GT(free[1], 22.0f);
    EXPECT_GT(free[3], 45.0f);
}

TEST(StageLayout, CircleBassesStandBehindTheListener)
{
    StageLayoutParams params;
    params.formation = Formation::Circle;
    StageLayout layout = freshLayout();
    layoutStage(layout, {6, 6, 6, 6}, params);
    // Slots 72 to 77 are the six basses. Their negative y has to survive the limit that keeps
    // other singers in front of the listener.
    for (std::size_t s = 72; s < 78; ++s)
        EXPECT_LT(layout.position[s][1], -2.0f) << s;
    for (std::size_t s = 0; s < 6; ++s)
        EXPECT_GT(layout.position[s][1], 2.0f) << s;

    // The circle's depth limit is -22, not 0.5.
    params.posY = {0.0f, 0.0f, 0.0f, -40.0f};
    layoutStage(layout, {6, 6, 6, 6}, params);
    EXPECT_FLOAT_EQ(layout.position[72][1], -22.0f);
    EXPECT_GT(layout.position[0][1], 2.0f);
}

// Width spreads a section both across and in depth about its own centre, while the shift moves
// that centre. The two must not mix: a width of 2 may not double the shift of 1 m.
TEST(StageLayout, WidthAndShiftActAboutTheSectionCentre)
{
    StageLayout plain = freshLayout();
    layoutStage(plain, {6, 6, 6, 6}, StageLayoutParams{});
    StageLayoutParams params;
    params.width[1] = 2.0f;
    params.posX[1] = 1.0f;
    params.posY[1] = 0.5f;
    StageLayout wide = freshLayout();
    layoutStage(wide, {6, 6, 6, 6}, params);

    const Point& c = plain.sectionCentre[1];
    expectPoint(wide.sectionCentre[1], {c[0] + 1.0f, c[1] + 0.5f, c[2]}, "shifted centre");
    for (std::size_t s = 24; s < 30; ++s)
    {
        // Distances are taken from each layout's own centre, which removes the shift and leaves
        // the factor of 2.
        EXPECT_NEAR(wide.position[s][0] - wide.sectionCentre[1][0], 2.0f * (plain.position[s][0] - c[0]), 1e-4f);
        EXPECT_NEAR(wide.position[s][1] - wide.sectionCentre[1][1], 2.0f * (plain.position[s][1] - c[1]), 1e-4f);
    }
    EXPECT_EQ(wide.position[0], plain.position[0]); // other sections keep their places
}

TEST(StageLayout, StageSizeScalesAboutTheMainMicrophone)
{
    const Counts counts{6, 6, 6, 6};
    auto layoutAt = [&](float stageSize) {
        StageLayoutParams params;
        // Free mode, because the realistic limits would cut the largest stage and break the
        // proportions checked below.
        params.stageMode = StageMode::Free;
        params.mainX = 1.0f;
        params.mainY = -2.0f;
        params.stageSize = stageSize;
        StageLayout layout = freshLayout();
        // Set before layoutStage(), which adds it to the slot's place before scaling.
        layout.offset[3] = {0.5f, 0.25f}; // the offset is scaled with its singer
        layoutStage(layout, counts, params);
        return layout;
    };
    const StageLayout middle = layoutAt(0.5f);
    // At 0.5 the stage size is neutral, so slots 2 and 3 are one pitch of 0.75 apart plus the full
    // offset of 0.5.
    EXPECT_NEAR(middle.position[3][0] - middle.position[2][0], 0.75f + 0.5f, 1e-4f);

    struct Case
    {
        float stageSize;
        float across;
    };
    // Size 1 widens by 2.5 and size 0 narrows to 0.45. The values -3 and 4 are limited to that
    // range and must give the same results as 0 and 1.
    for (const Case& c : {Case{1.0f, 2.5f}, Case{0.0f, 0.45f}, Case{-3.0f, 0.45f}, Case{4.0f, 2.5f}})
    {
        const StageLayout scaled = layoutAt(c.stageSize);
        forPlaced(counts, [&](std::size_t s) {
            // Distances from the microphone at x 1 are scaled, so a singer at x 3 goes to 1 + 2.5
            // x 2 = 6.
            EXPECT_NEAR(scaled.position[s][0] - 1.0f, c.across * (middle.position[s][0] - 1.0f), 1e-4f);
            // Depth grows by the square root only, about 1.58 when the width grows by 2.5. Adding
            // 2 measures from the microphone's y of -2.
            EXPECT_NEAR(scaled.position[s][1] + 2.0f, std::sqrt(c.across) * (middle.position[s][1] + 2.0f), 1e-4f);
            // Heights take no part in the scaling, so they must match exactly.
            EXPECT_EQ(scaled.position[s][2], middle.position[s][2]);
        });
    }
}

} // namespace
} // namespace torvalune
