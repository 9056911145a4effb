/*
 * Pins the persisted form of AnalysisFrame to 72 bytes per record. frameArrayBytes has to produce
 * one fixed byte table for default frames, and readFrameArray has to bring those bytes back,
 * refuse sizes that do not fit and clamp table indexes. Several checks compare raw memory with the
 * stored bytes, so the layout of the struct is part of the format.
 */
#include "analysis/records/AnalysisFrame.h"
#include "analysis/records/VocalAnalysis.h"

#include <gtest/gtest.h>

#include <cstring>

namespace torvalune {
namespace {

// Serves as the reference for both the written bytes and the frame in memory. Changing the
// default, width or order of a field makes the tests fail, as frames already stored would then be
// read differently.
const std::vector<std::uint8_t> kDefaultFrameBytes = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // f0, clarity, rms, loudness
    0x00, 0x00, 0x00, 0x00,                         // pitchDeviation 0
    0x00, 0x00, 0x16, 0x44,                         // f1 600
    0x00, 0x00, 0x96, 0x44,                         // f2 1200
    0x00, 0x40, 0x1c, 0x45,                         // f3 2500
    0x00, 0x00, 0x80, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0, // weights 1, 0, 0
    0x02, 0x02, 0x02, 0x00,                         // rows 2, 2, 2; phoneme 0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // air, presence, vibrato rate, depth
    0xff, 0xff, 0x00, 0x00,                         // note -1, tuningOffset 0
    0xff, 0xff, 0xff, 0xff,                         // eventIndex -1
};

TEST(AnalysisFrame, DefaultFrameHasThePersistedBytes)
{
    const AnalysisFrame frame;
    // Two frames must give exactly 144 bytes, which rules out a header or filler between records.
    const std::vector<AnalysisFrame> frames(2);
    const std::vector<std::uint8_t> bytes = frameArrayBytes(frames);
    ASSERT_EQ(bytes.size(), 144u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 72), kDefaultFrameBytes);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 72, bytes.end()), kDefaultFrameBytes);
    // Compares the struct itself, so it also fails if padding slips in between the fields or the
    // host stores numbers in another byte order.
    EXPECT_EQ(std::memcmp(&frame, kDefaultFrameBytes.data(), 72), 0);
}

TEST(AnalysisFrame, RoundTripsThroughThePersistedArray)
{
    // Frame 0 keeps its defaults while the others set fields of different widths and a negative
    // offset. The row 7 and phoneme 29 lie within their tables, so clamping leaves them alone.
    std::vector<AnalysisFrame> frames(3);
    frames[1].f0 = 220.5f;
    frames[1].note = 57;
    frames[1].tuningOffset = -1234;
    frames[2].eventIndex = 17;
    frames[2].vowelRows[0] = 7;
    frames[2].phoneme = 29;
    std::vector<AnalysisFrame> back;
    ASSERT_TRUE(readFrameArray(frameArrayBytes(frames), kAnalysisFrameSize, back));
    ASSERT_EQ(back.size(), 3u);
    // Comparing bytes also covers the fields that the test does not set.
    EXPECT_EQ(std::memcmp(back.data(), frames.data(), 3 * 72), 0);
}

TEST(AnalysisFrame, RejectsMalformedArrays)
{
    const std::vector<std::uint8_t> good = frameArrayBytes(std::vector<AnalysisFrame>(2));
    struct Case
    {
        std::size_t bytes;
        std::int32_t recordSize;
    };
    // Lengths of 0, 71, 73 and 143 are not a positive multiple of 72. The last two cases have a
    // valid length but announce a record size other than 72, including zero.
    for (const Case c : {Case{0, 72}, Case{71, 72}, Case{73, 72}, Case{143, 72}, Case{144, 64},
                         Case{144, 0}})
    {
        // The destination starts with five frames and a marker value, which shows that a refused
        // read leaves it untouched.
        std::vector<AnalysisFrame> frames(5);
        frames[0].f0 = 99.0f;
        EXPECT_FALSE(readFrameArray(std::span(good.data(), c.bytes), c.recordSize, frames))
            << c.bytes << " bytes, size " << c.recordSize;
        ASSERT_EQ(frames.size(), 5u);
        EXPECT_EQ(frames[0].f0, 99.0f);
    }
}

TEST(AnalysisFrame, ClampsTableIndexesReadBack)
{
    std::vector<std::uint8_t> bytes = frameArrayBytes(std::vector<AnalysisFrame>(1));
    // Bytes 44 to 46 are the three vowel rows and byte 47 is the phoneme. The highest allowed
    // values are 17 and 40, so 17 stays, 200 and 18 become 17, and 255 becomes 40.
    bytes[44] = 17;
    bytes[45] = 200;
    bytes[46] = 18;
    bytes[47] = 255;
    std::vector<AnalysisFrame> frames;
    ASSERT_TRUE(readFrameArray(bytes, 72, frames));
    EXPECT_EQ(frames[0].vowelRows[0], 17);
    EXPECT_EQ(frames[0].vowelRows[1], 17);
    EXPECT_EQ(frames[0].vowelRows[2], 17);
    EXPECT_EQ(frames[0].phoneme, 40);
}

TEST(VocalAnalysis, DefaultsAndGrowth)
{
    VocalAnalysis analysis;
    EXPECT_EQ(analysis.sampleRate, 48000.0);
    EXPECT_EQ(analysis.hop, 192);
    EXPECT_EQ(analysis.length, 0);
    EXPECT_TRUE(analysis.frames.empty());
    // Frames added by resize must equal the persisted default, not zeroed memory.
    analysis.frames.resize(4);
    EXPECT_EQ(std::memcmp(&analysis.frames[3], kDefaultFrameBytes.data(), 72), 0);
}

} // namespace
} // namespace torvalune
