/*
 * Follows a lead vocal on its way to per-frame maps: samples become a log envelope, the envelope
 * one level per 20 ms frame, the levels a loudness threshold, and levels plus threshold a source
 * frame and a loud flag per frame. The earlier tests feed hand-made input to one or two of these
 * steps, and the last one runs the whole chain through leadFrameMaps. levelsOf and flagsOf
 * translate between text with one character per frame and the vectors, so the position in a
 * pattern is the frame index.
 */
#include "studio/slots/LeadFrameMaps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace torvalune::studio {
namespace {

constexpr float kQuiet = -30.0f;

// Levels from a pattern: '.' quiet (-30), a digit d a frame of level d.
std::vector<float> levelsOf(const std::string& pattern)
{
    std::vector<float> levels;
    for (const char c : pattern)
        levels.push_back(c == '.' ? kQuiet : static_cast<float>(c - '0'));
    return levels;
}

std::string flagsOf(const std::vector<bool>& loud)
{
    std::string text;
    for (const bool flag : loud)
        text += flag ? 'L' : '.';
    return text;
}

TEST(LeadFrameMaps, EnvelopeIsLogRmsEvery220Samples)
{
    const std::vector<float> lead(44100, 0.5f);
    const std::vector<float> envelope = leadEnvelope(lead);
    // 200 whole steps of 220 fit into 44100 samples, and the value at sample 0 makes it 201.
    ASSERT_EQ(envelope.size(), 44100u / 220 + 1);
    EXPECT_NEAR(envelope[0], std::log(0.5 * std::sqrt(0.5) + 1e-5), 1e-5); // half the window before sample 0
    EXPECT_NEAR(envelope[100], std::log(0.5 + 1e-5), 1e-5);
    // The added 1e-5 keeps the logarithm finite for silence, and an empty lead still gives one
    // value.
    EXPECT_NEAR(leadEnvelope({}).at(0), std::log(1e-5), 1e-5);
}

TEST(LeadFrameMaps, FrameLevelRangesOverlapByOneValue)
{
    // Envelope value i at index i: a frame's level is the last index of its range; -i: the first.
    std::vector<float> rising(300), falling(300);
    for (int i = 0; i < 300; ++i)
    {
        rising[static_cast<std::size_t>(i)] = static_cast<float>(i);
        // Divided by 10 so that the lowest value compared, -296 / 10 = -29.6, stays above the -30
        // floor and is not replaced by it.
        falling[static_cast<std::size_t>(i)] = static_cast<float>(-i) / 10.0f;
    }
    const struct
    {
        // Both ends are inclusive. Frame 74 starts at 296 and would reach 300, so it is cut at
        // 299, the last envelope value.
        int frame, first, last;
    } cases[] = {{0, 0, 4}, {1, 4, 8}, {2, 8, 12}, {54, 216, 220}, {55, 220, 224}, {74, 296, 299}};
    const std::vector<float> highest = leadFrameLevels(rising, 80);
    const std::vector<float> lowest = leadFrameLevels(falling, 80);
    for (const auto& c : cases)
    {
        EXPECT_EQ(highest[static_cast<std::size_t>(c.frame)], static_cast<float>(c.last)) << "frame " << c.frame;
        EXPECT_EQ(lowest[static_cast<std::size_t>(c.frame)], static_cast<float>(-c.first) / 10.0f) << "frame " << c.frame;
    }
    // Past the envelope, and below the floor.
    EXPECT_EQ(highest[75], -30.0f);
    EXPECT_EQ(leadFrameLevels(std::vector<float>(10, -50.0f), 2), std::vector<float>(2, -30.0f));
    EXPECT_TRUE(leadFrameLevels(rising, 0).empty());
}

TEST(LeadFrameMaps, ThresholdIsThe95thPercentileLess403)
{
    std::vector<float> levels;
    for (int i = 19; i >= 0; --i)
        levels.push_back(static_cast<float>(i));
    EXPECT_FLOAT_EQ(leadLoudThreshold(levels), 19.0f - 4.03f); // position 19 of 20
    levels.resize(10);                                          // 19 .. 10: position 9
    EXPECT_FLOAT_EQ(leadLoudThreshold(levels), 19.0f - 4.03f);
    // The twenty added quiet frames sort to positions 0 to 19 and the levels 10 to 19 follow, so
    // position trunc(0.95 x 30) = 28 holds 18.
    levels.resize(30, -30.0f); // position 28 of 30
    EXPECT_FLOAT_EQ(leadLoudThreshold(levels), 18.0f - 4.03f);
    EXPECT_EQ(leadLoudThreshold({}), 0.0f);
}

TEST(LeadFrameMaps, SourcesAndLoudFlags)
{
    // Threshold 0.5: digits 1..9 are loud.
    const struct
    {
        const char* name;
        std::string levels;
        // A quiet frame borrows from the loud stretch next to its run. In "9.3..." the last three
        // frames take frame 2 and not the louder frame 0, because quiet frame 1 lies between.
        std::vector<std::int32_t> source;
        // Flags spread over five quiet frames after a loud one and two before the next. That
        // covers a gap of 7 completely and leaves one frame, index 6, unset in a gap of 8.
        std::string loud;
    } cases[] = {
        {"loud everywhere", "1111", {0, 1, 2, 3}, "LLLL"},
        {"leading quiet run borrows the loudest after it", "...2553...........", {4, 4, 4, 3, 4, 5, 6, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
         ".LLLLLLLLLLL......"},
        {"a run borrows before it first, the nearest of equals", "5335..", {0, 1, 2, 3, 3, 3}, "LLLLLL"},
        {"quiet frames stop the search", "9.3...", {0, 0, 2, 2, 2, 2}, "LLLLLL"},
        {"nothing loud keeps its own frames", "...", {0, 1, 2}, "..."},
        {"a gap of 7 is filled", "1.......1", {0, 0, 0, 0, 0, 0, 0, 0, 8}, "LLLLLLLLL"},
        {"a gap of 8 keeps frames 6 after and 3 before", "1........1...", {0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9},
         "LLLLLL.LLLLLL"},
    };
    for (const auto& c : cases)
    {
        const std::vector<float> levels = levelsOf(c.levels);
        EXPECT_EQ(leadSourceFrames(levels, 0.5f), c.source) << c.name;
        EXPECT_EQ(flagsOf(leadLoudFlags(levels, 0.5f)), c.loud) << c.name;
    }
}

TEST(LeadFrameMaps, BorrowingReachesFifteenFrames)
{
    // 16 loud frames, the loudest first, then a quiet run: the run borrows among the last 15.
    std::vector<float> levels(16, 1.0f);
    levels[0] = 9.0f;
    levels[2] = 5.0f;
    levels.resize(20, kQuiet);
    const std::vector<std::int32_t> source = leadSourceFrames(levels, 0.5f);
    EXPECT_EQ(source[16], 2);
    // The reach counts from the start of the run, not from each frame: frame 19 still gets frame
    // 2, which is 17 frames back.
    EXPECT_EQ(source[19], 2);
}

TEST(LeadFrameMaps, MapsFromAnEnvelope)
{
    // A lead loud for the first 0.5 s of 1 s at the 20 ms content grid.
    std::vector<float> lead(44100, 0.0f);
    for (int i = 0; i < 22050; ++i)
        lead[static_cast<std::size_t>(i)] = i % 2 == 0 ? 0.5f : -0.5f;
    const LeadFrameMaps maps = leadFrameMaps(leadEnvelope(lead), 50);
    ASSERT_EQ(maps.frameLevel.size(), 50u);
    // Frames from the loud half fill the upper part of the sorted levels, so position trunc(0.95 x
    // 50) = 47 is a full-level frame and the silent half does not lower the threshold.
    EXPECT_NEAR(maps.loudThreshold, std::log(0.5 + 1e-5) - 4.03, 1e-4);
    EXPECT_EQ(maps.sourceFrame[10], 10);
    EXPECT_LT(maps.sourceFrame[40], 25); // borrows from the loud half
    EXPECT_TRUE(maps.loud[24]);
    EXPECT_FALSE(maps.loud[40]);
}

} // namespace
} // namespace torvalune::studio
