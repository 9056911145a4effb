/*
 * Checks the reader of the voice file format, from the leading signature and header length to the
 * JSON tensor list and the data area behind it. Small helpers assemble files byte by byte, so that
 * a test can state a single property, such as a shape, an offset or a data type, and leave the
 * rest valid. The tests write these bytes to a temporary folder, read them back through
 * readVoiceFile and compare either the exact error text or the shapes and values. The last one
 * checks the widening of half floats on its own and again through a file.
 */
#include "ai/VoiceFile.h"

#include "ai/voicefiles/HalfFloat.h"
#include "support/TempFolder.h"
#include "support/ai/VoiceFileBytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace torvalune {
namespace {

using test::rawVoiceFile;
using test::TempFolder;

std::string floats(const std::vector<float>& values)
{
    // Four bytes per value with the bits unchanged, so a count of floats converts directly into
    // offsets: value n starts at byte 4n.
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, since an empty string matches at each position.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string jsonError(const std::string& text)
{
    // The expected text comes from the parser itself, so the case below demands that readVoiceFile
    // passes it on unchanged, without the path in front.
    JsonValue value;
    std::string error;
    EXPECT_FALSE(parseJson(text, value, error));
    return error;
}

// `fields` is raw JSON placed after the name, so it must be non-empty and have no comma at either
// end.
std::string entry(const std::string& fields)
{
    return "{\"tensors\":[{\"name\":\"w\"," + fields + "}]}";
}

// `count` float tensors "w0", "w1", ... of `floats` elements each, all at the start of one data
// area of `floats` floats.
std::string sharedTensors(int count, int floats)
{
    // Each entry has offset 0, so the claimed size grows with `count` while the file's data stays
    // the same.
    std::string header = "{\"tensors\":[";
    for (int i = 0; i < count; ++i)
        header += (i > 0 ? "," : "") + std::string("{\"name\":\"w") + std::to_string(i) + "\",\"shape\":["
                  + std::to_string(floats) + "],\"offset\":0}";
    return rawVoiceFile(header + "]}", std::string(static_cast<std::size_t>(floats) * 4, '\0'));
}

// The cases draw a line between two errors: a shape or offset that cannot be represented is a
// "bad" tensor, and one that is valid but reaches past the data is "truncated".
TEST(VoiceFile, RejectsBadFilesWithTheirTexts)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string error; // "<path>" stands for the file's path
    };
    // Two floats, 8 bytes of data: offset 9 lies behind them, three floats need 12 bytes and five
    // halves need 10.
    const std::string eight = floats({1, 2});
    // The large shapes sit on either side of a limit. 2147483647 squared times 2 is just below
    // 2^63, so the count is valid and merely too long for the file, although its size in bytes
    // passes 64 bits. Times 3 the count itself no longer fits a signed 64-bit integer. 2147483648
    // is the first dimension above int32.
    const Case cases[] = {
        {"seven bytes", "TVLNCVW", "<path> is not a TORVALUNE voice file"},
        {"wrong first byte", "XVLNCVW1" + std::string(4, '\0'), "<path> is not a TORVALUNE voice file"},
        {"no header length", "TVLNCVW1\x02", "<path>: truncated header"},
        {"header longer than the file", rawVoiceFile("{}").substr(0, 13), "<path>: truncated header"},
        {"huge header length", "TVLNCVW1\xF0\xFF\xFF\xFF{}", "<path>: truncated header"},
        {"bad JSON", rawVoiceFile("{\"tensors\":[}"), jsonError("{\"tensors\":[}")},
        {"no tensor list", rawVoiceFile("{\"meta\":{}}"), "<path>: no tensor list"},
        {"tensors not an array", rawVoiceFile("{\"tensors\":{}}"), "<path>: no tensor list"},
        {"offset past the end", rawVoiceFile(entry("\"shape\":[1],\"offset\":9"), eight), "<path>: truncated tensor w"},
        {"data cut short", rawVoiceFile(entry("\"shape\":[3]"), eight), "<path>: truncated tensor w"},
        {"unnamed and cut short", rawVoiceFile("{\"tensors\":[{\"shape\":[3]}]}", eight), "<path>: truncated tensor "},
        {"half data cut short", rawVoiceFile(entry("\"shape\":[5],\"dtype\":\"f16\""), eight), "<path>: truncated tensor w"},
        {"huge offset", rawVoiceFile(entry("\"shape\":[1],\"offset\":1e300"), eight), "<path>: truncated tensor w"},
        {"count x 4 past 64 bits", rawVoiceFile(entry("\"shape\":[2147483647,2147483647,2]"), eight),
         "<path>: truncated tensor w"},
        {"negative shape", rawVoiceFile(entry("\"shape\":[2,-1]"), eight), "<path>: bad tensor w"},
        {"infinite shape", rawVoiceFile(entry("\"shape\":[inf]"), eight), "<path>: bad tensor w"},
        {"NaN shape", rawVoiceFile(entry("\"shape\":[nan]"), eight), "<path>: bad tensor w"},
        {"shape above int32", rawVoiceFile(entry("\"shape\":[2147483648]"), eight), "<path>: bad tensor w"},
        {"overflowing product", rawVoiceFile(entry("\"shape\":[2147483647,2147483647,2147483647]"), eight),
         "<path>: bad tensor w"},
        {"product above int64", rawVoiceFile(entry("\"shape\":[2147483647,2147483647,3]"), eight), "<path>: bad tensor w"},
        {"negative offset", rawVoiceFile(entry("\"shape\":[1],\"offset\":-12"), eight), "<path>: bad tensor w"},
        {"NaN offset", rawVoiceFile(entry("\"shape\":[1],\"offset\":nan"), eight), "<path>: bad tensor w"},
        {"infinite offset", rawVoiceFile(entry("\"shape\":[1],\"offset\":inf"), eight), "<path>: bad tensor w"},
        // 1,400 tensors over the same 20 KB would load as 28 MB.
        {"tensors sharing the data too often", sharedTensors(1400, 5000),
         "<path>: its tensors claim more than 4 times the data the file holds (a damaged voice file)"},
        {"five tensors over the whole data", sharedTensors(5, 5000),
         "<path>: its tensors claim more than 4 times the data the file holds (a damaged voice file)"},
    };
    TempFolder folder;
    for (const Case& c : cases)
    {
        const std::string path = folder.write("case.cvw", c.bytes).string();
        // Both are new for each case, so an error text or tensor of an earlier case cannot make a
        // later one pass.
        VoiceFile file;
        std::string error;
        EXPECT_FALSE(readVoiceFile(file, path, error)) << c.what;
        EXPECT_EQ(error, replaceAll(c.error, "<path>", path)) << c.what;
    }

    VoiceFile file;
    std::string error;
    const std::string missing = folder.pathFor("absent.cvw");
    EXPECT_FALSE(readVoiceFile(file, missing, error));
    EXPECT_EQ(error, "cannot open " + missing);
    // A pipe is refused at once, never opened for a blocking read.
    const std::string pipe = folder.pathFor("pipe.cvw");
    // Nothing writes to this pipe, so a plain open for reading would wait forever and hang the
    // test run.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(readVoiceFile(file, pipe, error));
    EXPECT_EQ(error, pipe + " is not a regular file");

    // Four tensors may share the whole data area.
    const std::string shared = folder.write("shared.cvw", sharedTensors(4, 5000)).string();
    // This is the limit itself: 4 tensors of 20000 bytes claim 80000, exactly 4 times the data,
    // while the fifth in the case above takes the claim to 100000.
    ASSERT_TRUE(readVoiceFile(file, shared, error)) << error;
    EXPECT_EQ(file.tensor("w3").data.size(), 5000u);
}

// Numbers in the header are cut toward zero before they are checked, which is why -0.5 is a valid
// dimension of 0 while -1 is refused. The dtype has to be exactly "f16" to mean half floats; the
// other spellings here read as 32-bit.
TEST(VoiceFile, ReadsShapesTypesAndOffsets)
{
    struct Case
    {
        const char* what;
        std::string fields;
        std::string data;
        std::vector<std::int32_t> shape;
        std::vector<float> values;
    };
    // 24 bytes of data: offset 8 lands on the third value, 4.9 is cut to 4 and lands on the
    // second, and 20 reaches the last.
    const std::string six = floats({1, 2, 3, 4, 5, 6});
    // The half data is given with its length of 4, because it starts with a zero byte and would
    // otherwise end as an empty string. Its bytes are low byte first: 0x3C00 is 1 and 0xC000 is
    // -2.
    const Case cases[] = {
        {"fractional shape truncated", "\"shape\":[2,3.9]", six, {2, 3}, {1, 2, 3, 4, 5, 6}},
        {"no offset reads from the data start", "\"shape\":[2]", six, {2}, {1, 2}},
        {"offset counted from the data start", "\"shape\":[2],\"offset\":8", six, {2}, {3, 4}},
        {"fractional offset truncated", "\"shape\":[1],\"offset\":4.9", six, {1}, {2}},
        {"non-numeric offset counts as 0", "\"shape\":[1],\"offset\":\"8\"", six, {1}, {1}},
        {"no shape is one element", "\"offset\":20", six, {}, {6}},
        {"shape -0.5 truncates to 0", "\"shape\":[-0.5]", "", {0}, {}},
        {"a zero dimension empties huge ones", "\"shape\":[0,2147483647,2147483647,2147483647]", "", {0, 2147483647, 2147483647, 2147483647}, {}},
        {"upper-case F16 is 32-bit", "\"shape\":[1],\"dtype\":\"F16\"", six, {1}, {1}},
        {"f16le is 32-bit", "\"shape\":[1],\"dtype\":\"f16le\"", six, {1}, {1}},
        {"f16 is half", "\"shape\":[2],\"dtype\":\"f16\"", std::string("\x00\x3C\x00\xC0", 4), {2}, {1, -2}},
    };
    TempFolder folder;
    for (const Case& c : cases)
    {
        const std::string path = folder.write("case.cvw", rawVoiceFile(entry(c.fields), c.data)).string();
        VoiceFile file;
        // A preset text shows that a successful read leaves the caller's error string alone.
        std::string error = "untouched";
        ASSERT_TRUE(readVoiceFile(file, path, error)) << c.what << ": " << error;
        EXPECT_EQ(error, "untouched");
        ASSERT_TRUE(file.hasTensor("w")) << c.what;
        EXPECT_EQ(file.tensor("w").shape, c.shape) << c.what;
        EXPECT_EQ(file.tensor("w").data, c.values) << c.what;
    }
}

// Reading merges into the object: tensors of other names stay, a name that comes again is
// replaced, and the meta changes only if the file has one. A caller who wants just one file's
// content has to start with a new VoiceFile.
TEST(VoiceFile, AddsToTheObjectItIsGiven)
{
    TempFolder folder;
    const std::string first = folder.write("a.cvw", test::voiceFileBytes({{"x", {1}, {1}}, {"y", {1}, {2}}}, "{\"n\":1}")).string();
    // Both entries are called "y": the first points at the 7, the second, at offset 4, at the 8.
    const std::string twice = folder.write("b.cvw", rawVoiceFile("{\"tensors\":[{\"name\":\"y\",\"shape\":[1]},"
                                                                 "{\"name\":\"y\",\"shape\":[1],\"offset\":4}]}",
                                                                 floats({7, 8})))
                                  .string();
    const std::string empty = folder.write("c.cvw", rawVoiceFile("{\"tensors\":[]}")).string();
    VoiceFile file;
    std::string error;
    ASSERT_TRUE(readVoiceFile(file, first, error)) << error;
    ASSERT_TRUE(readVoiceFile(file, twice, error)) << error;
    ASSERT_TRUE(readVoiceFile(file, empty, error)) << error;
    // "x" and "y" once each, although "y" was stored three times.
    EXPECT_EQ(file.tensors.size(), 2u);
    EXPECT_EQ(file.tensor("x").data, std::vector<float>{1});
    EXPECT_EQ(file.tensor("y").data, std::vector<float>{8}); // the later entry of a name wins
    EXPECT_EQ(file.meta.number("n", 0), 1.0);                // kept: the later files have no "meta"

    // A failing file keeps what was stored before the failing entry.
    const std::string broken = folder.write("d.cvw", rawVoiceFile("{\"meta\":2,\"tensors\":[{\"name\":\"z\",\"shape\":[1]},"
                                                                  "{\"name\":\"q\",\"shape\":[9]}]}",
                                                                  floats({5})))
                                   .string();
    // A failed read is not rolled back. The meta is taken before the tensors, and "z" fits into
    // the 4 bytes of data, so both are stored by the time "q" asks for 36 bytes.
    EXPECT_FALSE(readVoiceFile(file, broken, error));
    EXPECT_EQ(file.meta.type, JsonType::Number);
    EXPECT_TRUE(file.hasTensor("z"));
    EXPECT_FALSE(file.hasTensor("q"));
}

TEST(VoiceFile, MissingTensorThrowsItsName)
{
    VoiceFile file;
    EXPECT_FALSE(file.hasTensor("encoder.layer_norm.bias"));
    // The name has to be in the message, since it is what tells a user which weight a model file
    // lacks.
    try
    {
        (void)file.tensor("encoder.layer_norm.bias");
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "missing weight encoder.layer_norm.bias");
    }
}

// The exact binary32 value of every binary16 pattern, from the definition of the format.
double halfValue(std::uint16_t h)
{
    // Exponent 31 means infinity or NaN and is not handled here, so the caller has to leave those
    // patterns out.
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    const double sign = (h & 0x8000) != 0 ? -1.0 : 1.0;
    // Subnormals have no hidden leading bit, so the mantissa counts in steps of 2^-24; zero falls
    // in here too.
    if (exponent == 0)
        return sign * std::ldexp(mantissa, -24);
    // The hidden bit adds 1024: 0x3C00 has exponent 15 and gives 1024 * 2^-10 = 1, and 0x7BFF
    // gives 2047 * 2^5 = 65504.
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(VoiceFile, WidensHalvesExactly)
{
    // The results are listed as bit patterns because a NaN is unequal to itself and -0 equals 0,
    // so a comparison of values would miss both.
    const struct
    {
        std::uint16_t half;
        std::uint32_t bits;
    } table[] = {
        {0x3C00, 0x3F800000}, // 1
        {0x0001, 0x33800000}, // 2^-24, the smallest subnormal
        {0x03FF, 0x387FC000}, // the largest subnormal
        {0x8001, 0xB3800000},
        {0x0000, 0x00000000},
        {0x8000, 0x80000000}, // -0
        {0x7BFF, 0x477FE000}, // 65504
        {0x7C00, 0x7F800000}, // +infinity
        {0xFC00, 0xFF800000}, // -infinity
        {0x7E00, 0x7FC00000}, // quiet NaN
        {0x7C01, 0x7F802000}, // signalling NaN keeps its payload
        {0xFE01, 0xFFC02000},
    };
    std::string data;
    for (const auto& row : table)
    {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(widenHalf(row.half)), row.bits) << std::hex << row.half;
        // Low byte first, as the file stores halves. The same rows are thus checked by a direct
        // call here and through the reader further down.
        data.push_back(static_cast<char>(row.half & 0xFF));
        data.push_back(static_cast<char>(row.half >> 8));
    }
    // The counter is wider than 16 bits, as a 16-bit one would wrap to 0 and never reach the end.
    for (std::uint32_t h = 0; h < 0x10000; ++h)
    {
        const auto half = static_cast<std::uint16_t>(h);
        if (((h >> 10) & 0x1F) != 31)
        {
            // ASSERT stops at the first wrong pattern, which keeps a systematic mistake from
            // printing thousands of failures.
            ASSERT_EQ(static_cast<double>(widenHalf(half)), halfValue(half)) << std::hex << h;
        }
        // Checked for all patterns, because the comparison above accepts 0 for -0 and skips
        // infinities and NaNs.
        ASSERT_EQ(std::signbit(widenHalf(half)), (h & 0x8000) != 0) << std::hex << h;
    }

    TempFolder folder;
    const std::string header = entry("\"shape\":[" + std::to_string(std::size(table)) + "],\"dtype\":\"f16\"");
    const std::string path = folder.write("half.cvw", rawVoiceFile(header, data)).string();
    VoiceFile file;
    std::string error;
    ASSERT_TRUE(readVoiceFile(file, path, error)) << error;
    const std::vector<float>& values = file.tensor("w").data;
    ASSERT_EQ(values.size(), std::size(table));
    // A signalling NaN must come through the file unchanged as well: 0x7C01 keeps its payload bit,
    // moved up by 13 places to 0x2000.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(values[i]), table[i].bits) << i;
}

} // namespace
} // namespace torvalune
