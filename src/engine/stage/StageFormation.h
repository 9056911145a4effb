#pragma once

#include "analysis/partwriter/StageLayout.h"

#include <array>
#include <cstdint>

namespace torvalune {

// The "formation" parameter. Any other value is laid out as Underworld.
enum class Formation : std::uint8_t
{
    Classical = 0,
    Cinematic = 1,
    Gospel = 2,
    Chamber = 3,
    Wall = 4,
    Circle = 5,
    Stadium = 6,
    Angel = 7,
    Underworld = 8,
};

// The "stagemode" parameter: Realistic keeps every singer within the stage limits, Free does not.
enum class StageMode : std::uint8_t
{
    Realistic = 0,
    Free = 1,
};

// What the stage layout reads of the choir settings. Per-section arrays are soprano, alto, tenor,
// bass; lengths are metres.
struct StageLayoutParams
{
    Formation formation = Formation::Classical;
    float spread = 0.6f;      // used clamped to 0..1
    float depth = 0.3f;       // used clamped to 0..1
    StageMode stageMode = StageMode::Realistic;
    float stageSize = 0.5f;   // "Close / Spread Out"; 0.5 leaves the layout unscaled
    float mainX = 0.0f;       // the main microphone, centre of the stage-size scaling
    float mainY = 0.0f;
    std::array<float, 4> width{1.0f, 1.0f, 1.0f, 1.0f}; // spread about the section's own centre
    std::array<float, 4> posX{};                        // sideways shift
    std::array<float, 4> posY{};                        // shift towards the back
};

using StagePositions = std::array<std::array<float, 3>, StageLayout::kSlotCount>;

// Lays the stage out: the formation's places for the given head counts (each clamped to 0..24 and
// stored in sectionCount), spread, depth, section widths and shifts, the singers' offsets, the
// stage-size scaling about the main microphone and, in Realistic mode, the stage limits; then
// facings (towards the origin) and section centres. With no singer placed at all, only the counts
// change. Allocates nothing; runs on the engine's thread.
void layoutStage(StageLayout& layout, const std::array<std::int32_t, 4>& counts,
                 const StageLayoutParams& params) noexcept;

// The formation's base places: writes only the first counts[k] (clamped to 0..24) slots of each
// section's block of 24.
void layoutFormation(Formation formation, const std::array<std::int32_t, 4>& counts,
                     StagePositions& positions) noexcept;

// n singers in rows of ceil(sqrt(n * aspect)), the first row at frontY centred on centreX, each
// further row rowDepth back and rowRise up, all on baseRise above the front-row mouth height of
// 1.6 m. A full odd row is staggered by a quarter of the spacing; a short last row is centred.
void placeRows(std::array<float, 3>* out, std::int32_t n, float centreX, float frontY, float spacing,
               float rowDepth, float rowRise, float aspect, float baseRise) noexcept;

// n singers on arcs about the origin from startDeg to endDeg (degrees from +y towards +x), the
// first at radius, each further arc rowStep out and rowRise up, as many per arc as fit on the
// first at the given spacing.
void placeArc(std::array<float, 3>* out, std::int32_t n, float startDeg, float endDeg, float radius,
              float rowStep, float spacing, float rowRise) noexcept;

// The number of rows placeRows uses for n singers; 0 for n <= 0.
std::int32_t rowCount(std::int32_t n, float aspect) noexcept;

} // namespace torvalune
