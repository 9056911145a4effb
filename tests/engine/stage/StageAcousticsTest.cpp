/*
 * Checks the state a prepared StageAcoustics holds: the room worked out from settings and stage
 * points, the microphone capsules, the buffer sizes, and the flags that tell which results are out
 * of date. The tests call prepare() first, then one or more setters, and read the public fields
 * directly. Two levels of flag run through them: geometryDirty for the room and microphones, and a
 * dirty flag on each voice. A setter may only raise a flag, and setStagePoints() then does the
 * rebuilding, so the order of calls matters.
 */
#include "engine/stage/StageAcoustics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvalune {
namespace {

using Points = std::array<std::array<float, 3>, 4>;

// These must equal the points prepare() starts with. Otherwise the case where nothing moved would
// count as a move, and the tolerance cases would measure from the wrong place.
const Points kDefaultPoints{{{-3.0f, 4.0f, 1.6f}, {-1.0f, 4.0f, 1.6f}, {1.0f, 4.0f, 1.6f}, {3.0f, 4.0f, 1.6f}}};

// Clears the voice flags but leaves geometryDirty alone. Called just before the setter under test,
// so that a flag seen afterwards was raised by that setter and not left by prepare().
void markClean(StageAcoustics& stage)
{
    for (SpatialVoice& v : stage.voices)
        v.dirty = false;
}

bool anyDirty(const StageAcoustics& stage)
{
    return std::any_of(stage.voices.begin(), stage.voices.end(), [](const SpatialVoice& v) { return v.dirty; });
}

// Used together with anyDirty(): if both give the expected value, either every voice was marked or
// none was. This one alone would let a partial marking pass as unmarked.
bool allDirty(const StageAcoustics& stage)
{
    return std::all_of(stage.voices.begin(), stage.voices.end(), [](const SpatialVoice& v) { return v.dirty; });
}

TEST(StageAcoustics, DefaultRoomAndMicrophones)
{
    StageAcoustics stage;
    stage.prepare(48000.0, 512);
    const RoomGeometry& g = stage.geometry;
    EXPECT_FLOAT_EQ(g.width, 24.0f);
    EXPECT_FLOAT_EQ(g.length, 35.0f);
    EXPECT_FLOAT_EQ(g.height, 12.75f);
    // The side walls lie half the width either side of x 0, but the depth is uneven about the
    // origin: 14 - (-21) gives the length of 35.
    EXPECT_FLOAT_EQ(g.xMin, -12.0f);
    EXPECT_FLOAT_EQ(g.xMax, 12.0f);
    EXPECT_FLOAT_EQ(g.yMin, -21.0f);
    EXPECT_FLOAT_EQ(g.yMax, 14.0f);
    EXPECT_FLOAT_EQ(g.ceiling, 12.75f);
    EXPECT_NEAR(g.reflectivity, 0.7746f, 1e-4f);
    EXPECT_FLOAT_EQ(g.reverbTime, 2.0f);
    // The number agrees with 4V/S given as travel time in milliseconds: V is 24 x 35 x 12.75 =
    // 10710 and S is 3184.5, so 13.45 m, which at 343 m/s takes 39.22 ms.
    EXPECT_NEAR(g.meanFreePath, 39.22f, 0.01f);
    EXPECT_FALSE(stage.geometryDirty);

    EXPECT_EQ(stage.mainArray.capsuleCount, 2);
    // The default pair is 0.6 m wide and centred on x 0, hence 0.3 m to each side.
    EXPECT_FLOAT_EQ(stage.mainArray.capsules[0].x, -0.3f);
    EXPECT_FLOAT_EQ(stage.mainArray.capsules[1].x, 0.3f);
    EXPECT_FLOAT_EQ(stage.mainArray.capsules[0].z, 3.0f);
    EXPECT_FLOAT_EQ(stage.roomPair.capsules[1].x, 2.0f);
    EXPECT_FLOAT_EQ(stage.roomPair.capsules[1].y, -8.0f);

    // The soprano close microphone stands 1.2 m in front of (-3, 4) on the line to the origin,
    // at 2.1 m, aimed at the section and panned half left.
    const MicCapsule& close = stage.closeMics[0];
    // (-3, 4) is 5 m from the origin, so the step of 1.2 m is 1.2 x 3/5 = 0.72 across and 1.2 x
    // 4/5 = 0.96 in depth: -3 + 0.72 = -2.28 and 4 - 0.96 = 3.04.
    EXPECT_NEAR(close.x, -2.28f, 1e-5f);
    EXPECT_NEAR(close.y, 3.04f, 1e-5f);
    EXPECT_FLOAT_EQ(close.z, 2.1f);
    EXPECT_EQ(close.pattern, PolarPattern::Cardioid);
    // The axis is the unit vector from the capsule back to the singers' height of 1.6 m, 0.5 m
    // below it. The length works out at sqrt(1.69) = 1.3.
    const float toSection = std::sqrt(0.72f * 0.72f + 0.96f * 0.96f + 0.5f * 0.5f);
    EXPECT_NEAR(close.ax, -0.72f / toSection, 1e-5f);
    EXPECT_NEAR(close.ay, 0.96f / toSection, 1e-5f);
    EXPECT_NEAR(close.az, -0.5f / toSection, 1e-5f);
    // A constant-power pan: pi/8 lies midway between hard left (0) and centre (pi/4). The gains
    // are about 0.924 and 0.383, and their squares add up to 1.
    EXPECT_NEAR(close.gainL, std::cos(3.14159265f / 8.0f), 1e-5f);
    EXPECT_NEAR(close.gainR, std::sin(3.14159265f / 8.0f), 1e-5f);
}

TEST(StageAcoustics, RoomWidensToHoldTheMicrophones)
{
    StageAcoustics stage;
    stage.prepare(48000.0, 512);
    MicSettings mics;
    mics.mainX = -15.0f;
    mics.roomY = -30.0f;
    mics.roomZ = 14.0f;
    stage.setMicrophones(mics);
    EXPECT_TRUE(stage.geometryDirty);
    // The points and extents are the default ones, so the rebuild here comes from the pending
    // geometryDirty and not from a move of the stage.
    stage.setStagePoints(kDefaultPoints, 8.0f, 6.0f);
    // 1.5 m beyond the main array's x of -15. The opposite wall moves out by the same amount, so
    // the room stays symmetrical across. The rear wall ends 1 m behind the room pair, and the
    // ceiling 0.5 m above it.
    EXPECT_FLOAT_EQ(stage.geometry.xMax, 16.5f);
    EXPECT_FLOAT_EQ(stage.geometry.xMin, -16.5f);
    EXPECT_FLOAT_EQ(stage.geometry.yMin, -31.0f);
    EXPECT_FLOAT_EQ(stage.geometry.ceiling, 14.5f);
    EXPECT_FLOAT_EQ(stage.geometry.width, 24.0f); // the nominal room keeps its measures
}

// Ring sizes are powers of two. 32768 frames still serve at 60 kHz, where they last 0.55 s, but at
// 96 kHz they would last 0.34 s and the size doubles. A block of 8 is raised to 16.
TEST(StageAcoustics, RingsAndBlocksFollowThePreparation)
{
    struct Case
    {
        double rate;
        std::int32_t block;
        std::int32_t ringSize;
        std::int32_t maxBlock;
    };
    for (const Case& c : {Case{48000.0, 512, 32768, 512}, Case{60000.0, 128, 32768, 128},
                          Case{96000.0, 256, 65536, 256}, Case{44100.0, 8, 32768, 16}})
    {
        StageAcoustics stage;
        stage.prepare(c.rate, c.block);
        EXPECT_EQ(stage.ringSize, c.ringSize) << c.rate;
        // Wrapping an index with a bitwise AND works only while the mask is a power of two less
        // one.
        EXPECT_EQ(stage.ringMask, c.ringSize - 1);
        EXPECT_EQ(stage.maxBlock, c.maxBlock);
        for (const StereoRing& ring : stage.buses)
        {
            EXPECT_EQ(ring.left.size(), static_cast<std::size_t>(c.ringSize));
            EXPECT_EQ(ring.right.size(), static_cast<std::size_t>(c.ringSize));
        }
        EXPECT_EQ(stage.voices.size(), 100u);
        // Scratch buffers follow the raised block size, so a request for 8 frames still gives 16.
        for (const auto& s : stage.scratch)
            EXPECT_EQ(s.size(), static_cast<std::size_t>(c.maxBlock));
    }
}

TEST(StageAcoustics, MainArrayCapsules)
{
    struct Case
    {
        MicType type;
        float spacing;
        std::int32_t count;
        float x0, x1;   // capsule positions across, about the array at x = 1
        float ax0, ax1; // axes across
        PolarPattern pattern;
    };
    // Half of the 110 degrees between ORTF capsules; the XY pair below is turned 45 degrees to
    // each side instead.
    const float s55 = std::sin(55.0f * 3.14159265f / 180.0f);
    const float s45 = std::sqrt(0.5f);
    // The array stands at x 1. AB uses the spacing, 1 -/+ 0.3, while ORTF and binaural keep fixed
    // widths of 0.17 m and 0.175 m whatever the spacing. Type 9 is no listed value and must give
    // the binaural array.
    const Case cases[] = {
        {MicType::AB, 0.6f, 2, 0.7f, 1.3f, 0.0f, 0.0f, PolarPattern::Omni},
        {MicType::Ortf, 0.6f, 2, 0.915f, 1.085f, -s55, s55, PolarPattern::Cardioid},
        {MicType::XY, 0.6f, 2, 1.0f, 1.0f, -s45, s45, PolarPattern::Cardioid},
        {MicType::MidSide, 0.6f, 2, 1.0f, 1.0f, 0.0f, -1.0f, PolarPattern::Cardioid},
        // The outer capsules sit at the spacing itself, at least 0.5 m.
        {MicType::DeccaTree, 0.3f, 3, 0.5f, 1.5f, 0.0f, 0.0f, PolarPattern::Omni},
        {MicType::DeccaTree, 0.8f, 3, 0.2f, 1.8f, 0.0f, 0.0f, PolarPattern::Omni},
        {MicType::Binaural, 0.6f, 2, 0.9125f, 1.0875f, -1.0f, 1.0f, PolarPattern::Subcardioid},
        {static_cast<MicType>(9), 0.6f, 2, 0.9125f, 1.0875f, -1.0f, 1.0f, PolarPattern::Subcardioid},
    };
    for (const Case& c : cases)
    {
        MicArray array;
        array.type = c.type;
        array.x = 1.0f;
        array.y = 2.0f;
        array.z = 3.0f;
        array.spacing = c.spacing;
        buildMicArray(array);
        const auto& k = array.capsules;
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(array.capsuleCount, c.count);
        EXPECT_NEAR(k[0].x, c.x0, 1e-5f);
        EXPECT_NEAR(k[1].x, c.x1, 1e-5f);
        EXPECT_NEAR(k[0].ax, c.ax0, 1e-5f);
        EXPECT_NEAR(k[1].ax, c.ax1, 1e-5f);
        EXPECT_EQ(k[0].pattern, c.pattern);
        // Head shadow goes with the subcardioid pattern, which in this table means the binaural
        // array and the unknown type that falls back to it.
        EXPECT_EQ(k[0].headShadow, c.pattern == PolarPattern::Subcardioid);
        EXPECT_FLOAT_EQ(k[0].z, 3.0f);
    }

    // The loop checks the pattern of capsule 0 only, so the side capsule is checked here. Its axis
    // points left, so adding it to the left and subtracting it from the right gives mid plus side
    // and mid minus side.
    MicArray ms;
    ms.type = MicType::MidSide;
    buildMicArray(ms);
    EXPECT_EQ(ms.capsules[1].pattern, PolarPattern::FigureEight);
    EXPECT_FLOAT_EQ(ms.capsules[1].gainL, 0.7071f);
    EXPECT_FLOAT_EQ(ms.capsules[1].gainR, -0.7071f);

    MicArray decca;
    decca.type = MicType::DeccaTree;
    decca.y = 2.0f;
    decca.spacing = 0.3f;
    buildMicArray(decca);
    // The third capsule stands 0.75 m nearer the stage than the array's y of 2, even at this
    // narrow spacing, and feeds both channels equally.
    EXPECT_FLOAT_EQ(decca.capsules[2].y, 2.75f);
    EXPECT_FLOAT_EQ(decca.capsules[2].gainL, 0.5f);
    EXPECT_FLOAT_EQ(decca.capsules[2].gainR, 0.5f);
}

TEST(StageAcoustics, StagePointsRebuildOnlyBeyondTheirTolerances)
{
    struct Case
    {
        const char* what;
        float maxY;
        float maxAbsX;
        float pointShift;
        bool rebuilds;
    };
    // Each pair of values brackets a limit: the extents tolerate 0.04 m but not 0.06 m, a section
    // point 0.015 m but not 0.025 m.
    const Case cases[] = {
        {"nothing moved", 8.0f, 6.0f, 0.0f, false},
        {"extent 0.04 m deeper", 8.04f, 6.0f, 0.0f, false},
        {"extent 0.06 m deeper", 8.06f, 6.0f, 0.0f, true},
        {"extent 0.06 m wider", 8.0f, 5.94f, 0.0f, true},
        {"point 0.015 m", 8.0f, 6.0f, 0.015f, false},
        {"point 0.025 m", 8.0f, 6.0f, 0.025f, true},
    };
    for (const Case& c : cases)
    {
        StageAcoustics stage;
        stage.prepare(48000.0, 512);
        markClean(stage);
        Points points = kDefaultPoints;
        // One coordinate of one section moves, yet past the limit the voices of all sections must
        // be marked.
        points[2][0] += c.pointShift;
        stage.setStagePoints(points, c.maxY, c.maxAbsX);
        EXPECT_EQ(allDirty(stage), c.rebuilds) << c.what;
        EXPECT_EQ(anyDirty(stage), c.rebuilds) << c.what;
        EXPECT_FALSE(stage.geometryDirty);
        // The values are stored either way, so small moves do not add up unnoticed.
        EXPECT_EQ(stage.stageMaxY, c.maxY);
        EXPECT_EQ(stage.sectionPoints[2][0], points[2][0]);
    }
}

// Main and close levels mark the voices at once. Type, height and spacing mark only the geometry
// and leave the voices until the rebuild. The room level needs neither.
TEST(StageAcoustics, SettersMarkOnlyWhatChanged)
{
    StageAcoustics stage;
    stage.prepare(48000.0, 512);

    struct Case
    {
        const char* what;
        void (*change)(MicSettings&);
        bool geometry;
        bool voices;
    };
    const Case cases[] = {
        {"same values", [](MicSettings&) {}, false, false},
        {"room level", [](MicSettings& m) { m.roomLevel = 0.9f; }, false, false},
        {"main level", [](MicSettings& m) { m.mainLevel = 0.5f; }, false, true},
        {"close level", [](MicSettings& m) { m.closeLevel = 0.1f; }, false, true},
        {"main type", [](MicSettings& m) { m.mainType = MicType::XY; }, true, false},
        {"close height", [](MicSettings& m) { m.closeHeight = 2.5f; }, true, false},
        {"NaN spacing", [](MicSettings& m) { m.mainSpacing = std::numeric_limits<float>::quiet_NaN(); }, true, false},
    };
    for (const Case& c : cases)
    {
        // A fresh copy for each case keeps one case's settings and flags out of the next.
        StageAcoustics s = stage;
        markClean(s);
        MicSettings m = s.mics;
        c.change(m);
        s.setMicrophones(m);
        EXPECT_EQ(s.geometryDirty, c.geometry) << c.what;
        EXPECT_EQ(allDirty(s), c.voices) << c.what;
        EXPECT_EQ(anyDirty(s), c.voices) << c.what;
        // The room level raises no flag, so this is what shows that the new value was stored.
        EXPECT_EQ(s.mics.roomLevel, m.roomLevel);
    }

    StageAcoustics s = stage;
    s.setRoom(RoomSettings{});
    EXPECT_FALSE(s.geometryDirty);
    RoomSettings room;
    room.late = 0.3f;
    s.setRoom(room);
    EXPECT_TRUE(s.geometryDirty);
    EXPECT_EQ(s.room.late, 0.3f);
}

TEST(StageAcoustics, PlacementSeparationAndSwitchingOff)
{
    StageAcoustics stage;
    stage.prepare(48000.0, 512);
    // The reference points into the stage's own voices, so the checks below see what each call did
    // without fetching the voice again.
    SpatialVoice& v = stage.voices[5];
    EXPECT_FALSE(v.active);

    // A voice not yet set up goes to its place at once.
    stage.setVoicePlacement(5, 7, {1.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    EXPECT_TRUE(v.active);
    // Section 7 is out of range and is brought within 0 to 3.
    EXPECT_EQ(v.section, 3);
    EXPECT_EQ(v.position, (std::array<float, 3>{1.0f, 4.0f, 1.6f}));

    // Once set up it moves there later, unless it jumps.
    v.initialised = true;
    stage.setVoicePlacement(5, 1, {2.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    EXPECT_EQ(v.position[0], 1.0f);
    EXPECT_EQ(v.target[0], 2.0f);
    EXPECT_TRUE(v.initialised);
    stage.setVoicePlacement(5, 1, {3.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, true);
    EXPECT_EQ(v.position[0], 3.0f);
    // A jump clears the flag, so the voice is set up at its new place instead of travelling there.
    EXPECT_FALSE(v.initialised);
    // A non-finite coordinate keeps the stored one.
    stage.setVoicePlacement(5, 1, {std::numeric_limits<float>::quiet_NaN(), 5.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, true);
    EXPECT_EQ(v.position, (std::array<float, 3>{3.0f, 5.0f, 1.6f}));

    v.dirty = false;
    stage.setVoiceSeparation(5, 3.0f);
    // A separation of 3 is limited to 1. Asking for 1 afterwards is then no change and must not
    // mark the voice.
    EXPECT_EQ(v.separation, 1.0f);
    EXPECT_TRUE(v.dirty);
    v.dirty = false;
    stage.setVoiceSeparation(5, 1.0f);
    EXPECT_FALSE(v.dirty);

    stage.switchVoiceOff(5);
    EXPECT_FALSE(v.active);
    // Switched off, a voice is set up afresh at its next placement.
    v.initialised = true;
    stage.setVoicePlacement(5, 1, {4.0f, 4.0f, 1.6f}, {0.0f, -1.0f, 0.0f}, false);
    EXPECT_TRUE(v.active);
    EXPECT_FALSE(v.initialised);
    EXPECT_EQ(v.position[0], 4.0f);

    // Out-of-range indices are ignored.
    stage.setVoicePlacement(100, 0, {0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, true);
    stage.setVoiceSeparation(-1, 1.0f);
    stage.switchVoiceOff(1000);

    // A reset keeps placements and separations but sets every voice up afresh.
    v.initialised = true;
    stage.reset();
    EXPECT_TRUE(v.active);
    EXPECT_FALSE(v.initialised);
    EXPECT_TRUE(v.dirty);
    EXPECT_EQ(v.separation, 1.0f);
    EXPECT_EQ(v.position[0], 4.0f);
}

} // namespace
} // namespace torvalune
