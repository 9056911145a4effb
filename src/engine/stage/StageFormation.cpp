/*
 * Computes where each singer of four sections stands and faces. layoutStage is the main path: it
 * limits the counts, lets layoutFormation write the basic pattern through placeRows and placeArc,
 * then reshapes that pattern in place by spread and depth, section width and shifts, stage size
 * and limits, and finally derives facings and section centres. All positions share one array with
 * a fixed block of slots per section, of which the first count slots are in use. Coordinates are
 * metres with y growing away from the origin into the stage and z upwards.
 */
#include "engine/stage/StageFormation.h"
#include "settings/dsp/Numbers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace torvalune {

namespace {

constexpr std::int32_t kPerSection = static_cast<std::int32_t>(StageLayout::kSlotsPerSection);
constexpr float kMouthHeight = 1.6f;
constexpr float kDegree = std::numbers::pi_v<float> / 180.0f;

// Start of a section's slots, moved on by first. Nothing is checked here: callers must keep first
// plus the number of singers within kPerSection, or they write into the next section.
std::array<float, 3>* block(StagePositions& positions, std::int32_t section, std::int32_t first = 0) noexcept
{
    return positions.data() + section * kPerSection + first;
}

// Shape of a block of rows. aspect steers columns against rows: a row takes the root of n *
// aspect, rounded up, so 12 singers stand 5 to a row at aspect 2 and 4 to a row at aspect 1.
struct RowBlock
{
    float spacing;
    float rowDepth;
    float rowRise;
    float aspect;
};

void rows(StagePositions& p, std::int32_t section, std::int32_t n, float x, float y, const RowBlock& b,
          float baseRise = 0.0f) noexcept
{
    placeRows(block(p, section), n, x, y, b.spacing, b.rowDepth, b.rowRise, b.aspect, baseRise);
}

// The first (n + 1) / 2 singers at leftX, the rest at rightX.
void halves(StagePositions& p, std::int32_t section, std::int32_t n, float leftX, float rightX, float y,
            const RowBlock& b, float baseRise = 0.0f) noexcept
{
    // An odd singer goes left: 5 become 3 and 2, and a single one leaves the right half empty. The
    // right half is stored directly after the left, so the section's slots stay contiguous.
    const std::int32_t first = (n + 1) / 2;
    placeRows(block(p, section), first, leftX, y, b.spacing, b.rowDepth, b.rowRise, b.aspect, baseRise);
    placeRows(block(p, section, first), n - first, rightX, y, b.spacing, b.rowDepth, b.rowRise, b.aspect,
              baseRise);
}

void layoutChamber(StagePositions& p, const std::array<std::int32_t, 4>& c, std::int32_t total) noexcept
{
    float start = -52.0f;
    for (std::int32_t k = 0; k < 4; ++k)
    {
        const float share = total > 0 ? 104.0f * static_cast<float>(c[static_cast<std::size_t>(k)])
                                            / static_cast<float>(total)
                                      : 26.0f;
        const float end = start + share;
        // A share below 9 degrees turns the margins past each other and makes the span negative;
        // placeArc measures its absolute length, and a lone singer still stands in the middle of
        // the share.
        placeArc(block(p, k), c[static_cast<std::size_t>(k)], start + 4.5f, end - 4.5f, 2.2f, 0.75f, 0.55f, 0.15f);
        start = end;
    }
}

void layoutWall(StagePositions& p, const std::array<std::int32_t, 4>& c, std::int32_t total) noexcept
{
    // 40 singers give 18 m; the limits take over below 18 and above 53 singers.
    const float wallWidth = std::clamp(0.45f * static_cast<float>(total), 8.0f, 24.0f);
    float start = -wallWidth / 2.0f;
    for (std::int32_t k = 0; k < 4; ++k)
    {
        const std::int32_t n = c[static_cast<std::size_t>(k)];
        const float w = total > 0 ? wallWidth * static_cast<float>(n) / static_cast<float>(total) : wallWidth / 4.0f;
        // A third of the section rounded up, so there are at most three rows: 10 singers stand as
        // 4, 4 and 2.
        const std::int32_t cols = std::max(1, (n + 2) / 3);
        // The pitch shrinks to fit a narrow share but never exceeds 0.9 m. With one column the
        // column offset is 0, so the value chosen there has no effect.
        const float pitch = cols > 1 ? std::min(w / static_cast<float>(cols), 0.9f) : 0.7f;
        std::array<float, 3>* out = block(p, k);
        for (std::int32_t i = 0; i < n; ++i)
        {
            const std::int32_t row = i / cols;
            const std::int32_t inRow = std::min(cols, n - row * cols);
            // Centred by the number actually in the row: a last row of 2 at pitch 0.9 stands at
            // -0.45 and +0.45 from the section's middle.
            const float column = static_cast<float>(i % cols) - static_cast<float>(inRow - 1) / 2.0f;
            out[i] = {column * pitch + (start + w / 2.0f), 4.0f + 0.8f * static_cast<float>(row),
                      kMouthHeight + 0.3f * static_cast<float>(row)};
        }
        start += w;
    }
}

} // namespace

// Must use the same row length as placeRows, since layoutFormation relies on it to start one block
// behind another. For n = 12 and aspect 2 a row holds 5, which makes 3 rows.
std::int32_t rowCount(std::int32_t n, float aspect) noexcept
{
    if (n <= 0)
        return 0;
    const std::int32_t perRow =
        std::max(1, static_cast<std::int32_t>(std::ceil(std::sqrt(static_cast<float>(n) * aspect))));
    return (n + perRow - 1) / perRow;
}

void placeRows(std::array<float, 3>* out, std::int32_t n, float centreX, float frontY, float spacing,
               float rowDepth, float rowRise, float aspect, float baseRise) noexcept
{
    if (n <= 0)
        return;
    const std::int32_t perRow =
        std::max(1, static_cast<std::int32_t>(std::ceil(std::sqrt(static_cast<float>(n) * aspect))));
    for (std::int32_t i = 0; i < n; ++i)
    {
        const std::int32_t row = i / perRow;
        const std::int32_t column = i % perRow;
        const std::int32_t inRow = std::min(perRow, n - row * perRow);
        // Full odd rows shift sideways by a quarter of the spacing. A short last row is not
        // shifted, as it is centred by its own length.
        const float stagger = (row % 2 == 1 && inRow == perRow) ? spacing / 4.0f : 0.0f;
        const float r = static_cast<float>(row);
        out[i] = {(static_cast<float>(column) - static_cast<float>(inRow - 1) / 2.0f) * spacing + centreX + stagger,
                  r * rowDepth + frontY, r * rowRise + baseRise + kMouthHeight};
    }
}

// Angle 0 points along +y and positive angles turn towards +x, so negative ones lie on the left.
// spacing must be above zero.
void placeArc(std::array<float, 3>* out, std::int32_t n, float startDeg, float endDeg, float radius,
              float rowStep, float spacing, float rowRise) noexcept
{
    if (n <= 0)
        return;
    const float span = endDeg - startDeg;
    // Row length follows from the arc at the innermost radius: 84 degrees at 3.5 m are 5.13 m, and
    // a spacing of 0.6 gives 8 gaps and so 9 singers. Rows behind keep that number and stand wider
    // apart.
    const std::int32_t perRow =
        std::max(1, static_cast<std::int32_t>(std::floor(std::fabs(span) * kDegree * radius / spacing)) + 1);
    for (std::int32_t i = 0; i < n; ++i)
    {
        const std::int32_t row = i / perRow;
        const std::int32_t inRow = std::min(perRow, n - row * perRow);
        // Every row, even a short last one, stretches over the whole span: two singers stand at
        // its ends, a single one in its middle, where the division would be by zero.
        const float t = inRow > 1 ? static_cast<float>(i % perRow) / static_cast<float>(inRow - 1) : 0.5f;
        const float angle = (startDeg + span * t) * kDegree;
        const float r = radius + static_cast<float>(row) * rowStep;
        out[i] = {r * std::sin(angle), r * std::cos(angle), static_cast<float>(row) * rowRise + kMouthHeight};
    }
}

void layoutFormation(Formation formation, const std::array<std::int32_t, 4>& counts,
                     StagePositions& positions) noexcept
{
    std::array<std::int32_t, 4> c{};
    // Keeps every section inside its own block of slots. Slots past the count are not written.
    for (std::size_t k = 0; k < 4; ++k)
        c[k] = std::clamp(counts[k], 0, kPerSection);
    const std::int32_t S = c[0], A = c[1], T = c[2], B = c[3];
    const std::int32_t total = S + A + T + B;
    StagePositions& p = positions;

    switch (formation)
    {
    case Formation::Classical:
    {
        const RowBlock b{0.75f, 0.9f, 0.2f, 2.0f};
        // The deeper of the two front blocks decides where the back ones start. With 12 sopranos
        // and 8 altos R is 3, so the back begins at y = 5.7 and 0.6 m up, just where a fourth
        // front row would stand. An empty front still counts as one row of depth.
        const std::int32_t R = std::max(rowCount(S, 2.0f), rowCount(A, 2.0f));
        const float yBack = 3.0f + 0.9f * static_cast<float>(std::max(1, R));
        const float rise = 0.2f * static_cast<float>(R);
        rows(p, 0, S, -2.4f, 3.0f, b);
        rows(p, 1, A, 2.4f, 3.0f, b);
        rows(p, 2, T, -2.2f, yBack, b, rise);
        rows(p, 3, B, 2.2f, yBack, b, rise);
        break;
    }
    case Formation::Cinematic:
    {
        const RowBlock b{0.85f, 1.0f, 0.25f, 1.2f};
        rows(p, 0, S, -6.0f, 5.0f, b);
        rows(p, 1, A, -2.0f, 5.0f, b);
        rows(p, 2, T, 2.0f, 5.0f, b);
        rows(p, 3, B, 6.0f, 5.0f, b);
        break;
    }
    case Formation::Gospel:
    {
        placeArc(block(p, 0), S, -76.0f, -30.0f, 2.6f, 0.8f, 0.62f, 0.2f);
        placeArc(block(p, 1), A, -20.0f, 20.0f, 2.6f, 0.8f, 0.62f, 0.2f);
        placeArc(block(p, 2), T, 30.0f, 76.0f, 2.6f, 0.8f, 0.62f, 0.2f);
        const float bassRadius = 2.9f + 0.8f * static_cast<float>(std::max(1, rowCount(A, 1.0f)));
        placeArc(block(p, 3), B, -30.0f, 30.0f, bassRadius, 0.8f, 0.62f, 0.2f);
        break;
    }
    case Formation::Chamber:
        layoutChamber(p, c, total);
        break;
    case Formation::Wall:
        layoutWall(p, c, total);
        break;
    case Formation::Circle:
        // Four arcs of 84 degrees with gaps of 6, centred on 0, 90, 270 and 180 degrees, all at
        // one height. The last one lies at negative y, behind the origin.
        placeArc(block(p, 0), S, -42.0f, 42.0f, 3.5f, 0.9f, 0.6f, 0.0f);
        placeArc(block(p, 1), A, 48.0f, 132.0f, 3.5f, 0.9f, 0.6f, 0.0f);
        placeArc(block(p, 2), T, 228.0f, 312.0f, 3.5f, 0.9f, 0.6f, 0.0f);
        placeArc(block(p, 3), B, 138.0f, 222.0f, 3.5f, 0.9f, 0.6f, 0.0f);
        break;
    case Formation::Stadium:
    {
        const RowBlock b{1.2f, 1.4f, 0.5f, 2.5f};
        rows(p, 0, S, -10.0f, 9.0f, b);
        rows(p, 1, A, -3.5f, 9.0f, b);
        rows(p, 2, T, 3.5f, 9.0f, b);
        rows(p, 3, B, 10.0f, 9.0f, b);
        break;
    }
    case Formation::Angel:
    {
        const RowBlock high{0.8f, 0.9f, 0.3f, 1.5f};
        const RowBlock low{0.7f, 0.9f, 0.2f, 1.5f};
        halves(p, 0, S, -7.0f, 7.0f, 7.5f, high, 1.6f);
        halves(p, 1, A, -4.5f, 4.5f, 6.0f, high, 0.8f);
        rows(p, 2, T, -1.3f, 3.5f, low);
        rows(p, 3, B, 1.3f, 3.5f, low);
        break;
    }
    case Formation::Underworld:
    // Shares the last formation's layout, so a value outside the enumeration still places
    // everyone.
    default:
        rows(p, 0, S, 0.0f, 11.0f, RowBlock{1.0f, 0.9f, 0.3f, 3.0f});
        rows(p, 1, A, 0.0f, 7.5f, RowBlock{0.9f, 0.9f, 0.3f, 3.0f});
        halves(p, 2, T, -3.0f, 3.0f, 2.8f, RowBlock{0.7f, 0.9f, 0.2f, 1.2f});
        placeArc(block(p, 3), B, -35.0f, 35.0f, 1.9f, 0.75f, 0.6f, 0.1f);
        break;
    }
}

void layoutStage(StageLayout& layout, const std::array<std::int32_t, 4>& counts,
                 const StageLayoutParams& params) noexcept
{
    for (std::size_t k = 0; k < 4; ++k)
        layout.sectionCount[k] = std::clamp(counts[k], 0, kPerSection);
    const std::array<std::int32_t, 4>& n = layout.sectionCount;

    Formation formation = params.formation;
    // Done before the circle flag is taken, and relies on Underworld having the highest value of
    // the enumeration.
    if (static_cast<std::uint8_t>(formation) > static_cast<std::uint8_t>(Formation::Underworld))
        formation = Formation::Underworld;
    // Writes the used slots afresh on each call, so the scaling below starts from the plain
    // pattern and does not build up from call to call.
    layoutFormation(formation, n, layout.position);

    const float g = std::clamp(finiteOr(params.spread, 0.6f), 0.0f, 1.0f);
    const float l = std::clamp(finiteOr(params.depth, 0.3f), 0.0f, 1.0f);
    const bool realistic = params.stageMode != StageMode::Free;
    const bool circle = formation == Formation::Circle;

    auto eachPlaced = [&](auto&& visit) {
        for (std::int32_t k = 0; k < 4; ++k)
            for (std::int32_t i = 0; i < n[static_cast<std::size_t>(k)]; ++i)
                visit(k, static_cast<std::size_t>(k * kPerSection + i));
    };

    float minY = 0.0f;
    bool any = false;
    eachPlaced([&](std::int32_t, std::size_t s) {
        const float y = layout.position[s][1];
        // The first singer sets the minimum; starting from the initial 0 would hide that a
        // formation begins at, say, y = 5.
        minY = any ? std::min(minY, y) : y;
        any = true;
    });
    if (!any)
        return;

    // Depth 0.3 leaves the front row where the formation put it; 1 moves it 9.8 m back and 0
    // brings it 4.2 m forward. Cinematic starts at 5, so depth 0 gives 0.8, which the realistic
    // modes raise to 1.
    float front = (l - 0.3f) * 14.0f + minY;
    if (realistic)
        front = std::max(front, 1.0f);

    // At spread 0.6 and depth 0.3 the x factor is 1 and the other two are 0.99, so these settings
    // keep the pattern almost as laid out.
    const float circleScale = (1.3f * l + 0.6f) * (g + 0.4f);
    const float xScale = 1.25f * g + 0.25f;
    const float yScale = (0.65f * g + 0.6f) * (0.5f * l + 0.85f);
    eachPlaced([&](std::int32_t, std::size_t s) {
        std::array<float, 3>& p = layout.position[s];
        if (circle)
        {
            p[0] *= circleScale;
            p[1] *= circleScale;
        }
        else
        {
            p[0] *= xScale;
            // Measured from the front row, which therefore lands exactly on front while the rows
            // behind it close up or open out. A circle is scaled about the origin instead, so it
            // stays centred there.
            p[1] = (p[1] - minY) * yScale + front;
        }
    });

    const float stageSize = finiteOr(params.stageSize, 0.5f);
    const bool scaled = stageSize != 0.5f;
    float s = 1.0f;
    if (scaled)
    {
        const float z = std::clamp(stageSize, 0.0f, 1.0f);
        // Both branches meet at 1 for size 0.5. Size 0 gives 0.45, 0.75 gives the root of 2.5,
        // about 1.58, and 1 gives 2.5.
        s = z < 0.5f ? std::pow(0.45f, 2.0f * (0.5f - z)) : std::pow(2.5f, 2.0f * (z - 0.5f));
    }
    // Depth follows the size less strongly than width: at s = 2.5 distances in y grow by 1.58
    // only.
    const float sDepth = std::sqrt(s);
    const float mainX = finiteOr(params.mainX, 0.0f);
    const float mainY = finiteOr(params.mainY, 0.0f);
    // A circle has singers at negative y, which the usual limit would push together in front of
    // the origin.
    const float yMin = circle ? -22.0f : 0.5f;

    for (std::int32_t k = 0; k < 4; ++k)
    {
        const std::size_t ks = static_cast<std::size_t>(k);
        const std::int32_t count = n[ks];
        // An empty section has no mean to divide out, so it gets a fixed centre.
        if (count == 0)
        {
            layout.sectionCentre[ks] = {0.0f, 3.0f, 1.6f};
            continue;
        }
        const std::size_t first = ks * StageLayout::kSlotsPerSection;
        // The section's mean after spread and depth; it must be complete before the next loop,
        // which overwrites the positions while scaling around it.
        float cx = 0.0f, cy = 0.0f;
        for (std::int32_t i = 0; i < count; ++i)
        {
            cx += layout.position[first + static_cast<std::size_t>(i)][0];
            cy += layout.position[first + static_cast<std::size_t>(i)][1];
        }
        cx /= static_cast<float>(count);
        cy /= static_cast<float>(count);

        const float width = finiteOr(params.width[ks], 1.0f);
        const float shiftX = finiteOr(params.posX[ks], 0.0f);
        const float shiftY = finiteOr(params.posY[ks], 0.0f);
        std::array<float, 3> sum{};
        for (std::int32_t i = 0; i < count; ++i)
        {
            const std::size_t slot = first + static_cast<std::size_t>(i);
            std::array<float, 3>& p = layout.position[slot];
            const std::array<float, 2>& o = layout.offset[slot];
            // Width acts around the section's own centre and leaves shift and offset unscaled: a
            // singer 1 m right of cx with width 0.5 and a shift of 2 ends 2.5 m right of it.
            float X = (p[0] - cx) * width + cx + shiftX + finiteOr(o[0], 0.0f);
            float Y = (p[1] - cy) * width + cy + shiftY + finiteOr(o[1], 0.0f);
            if (scaled)
            {
                // Scales about the main microphone position after the shifts, so these grow with
                // the stage too.
                X = (X - mainX) * s + mainX;
                Y = (Y - mainY) * sDepth + mainY;
            }
            if (realistic)
            {
                // The last change to a position, so neither shifts nor stage size can carry a
                // singer past the limits; facing and centre below use the limited values.
                X = std::clamp(X, -22.0f, 22.0f);
                Y = std::clamp(Y, yMin, 45.0f);
            }
            p[0] = X;
            p[1] = Y;
            const float length = std::sqrt(X * X + Y * Y);
            // Faces the origin horizontally; a singer standing on it has no such direction and
            // faces -y.
            layout.facing[slot] = length > 1e-6f ? std::array<float, 3>{-X / length, -Y / length, 0.0f}
                                                 : std::array<float, 3>{0.0f, -1.0f, 0.0f};
            sum[0] += X;
            sum[1] += Y;
            sum[2] += p[2];
        }
        const float inv = 1.0f / static_cast<float>(count);
        // Averages the final positions, unlike cx and cy, which were taken before width, shifts
        // and limits.
        layout.sectionCentre[ks] = {sum[0] * inv, sum[1] * inv, sum[2] * inv};
    }
}

} // namespace torvalune
