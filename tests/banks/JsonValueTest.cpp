/*
 * Pins the behaviour of parseJson, a lenient reader that parses the first value in a text and
 * ignores whatever follows it. It returns false and replaces the error string on failure; on
 * success it fills the value and leaves the error string alone. Table-driven tests cover rejected
 * texts, accepted texts and string escapes, and the remaining ones cover member lookup, copying
 * and the nesting bound.
 */
#include "banks/JsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace torvalune {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(ParseJson, RejectedTextsGiveTheExactMessage)
{
    struct Case
    {
        std::string text;
        const char* error;
    };
    // Offsets count from zero and mostly name the character where scanning stopped, after any
    // blanks: the missing colon is reported at the 1, offset 5. A malformed number is reported at
    // its start instead. Inside an array truex fails at the x, because a separator must follow the
    // literal. In the last case the escape starts at 3 and counts as six characters, giving 9.
    const Case cases[] = {
        {"", "JSON error near offset 0: unexpected end"},
        {"   ", "JSON error near offset 3: unexpected end"},
        {"[1,]", "JSON error near offset 3: bad value"},
        {"{\"a\":1,}", "JSON error near offset 7: expected key"},
        {"{\"a\" 1}", "JSON error near offset 5: expected :"},
        {"[1 2]", "JSON error near offset 3: expected , or ]"},
        {"\"abc", "JSON error near offset 4: unterminated string"},
        {"[truex]", "JSON error near offset 5: expected , or ]"},
        {"{\"a\":1 \"b\":2}", "JSON error near offset 7: expected , or }"},
        {"{\"a\":", "JSON error near offset 5: unexpected end"},
        {"{", "JSON error near offset 1: expected key"},
        {"{\"a", "JSON error near offset 3: unterminated string"},
        {"[", "JSON error near offset 1: unexpected end"},
        {"[1", "JSON error near offset 2: expected , or ]"},
        {"-", "JSON error near offset 0: bad value"},
        {"+-5", "JSON error near offset 0: bad value"},
        {"@", "JSON error near offset 0: bad value"},
        // A \u escape at the very end jumps past the text; the offset says where the scan stopped.
        {"\"ab\\u1", "JSON error near offset 9: unterminated string"},
    };
    for (const Case& c : cases)
    {
        JsonValue value;
        // The filler text shows that a failure replaces the old content instead of appending to
        // it.
        std::string error = "untouched";
        EXPECT_FALSE(parseJson(c.text, value, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(ParseJson, AcceptedTextsAndTheirValues)
{
    struct Case
    {
        std::string text;
        JsonType type;
        double number;
    };
    // Numbers go beyond strict JSON: a leading plus, a bare point and hexadecimal are accepted. In
    // -0x.8 the digit counts as 8/16, hence -0.5, and 0xg stops after the 0. Values of other types
    // leave numberValue at 0, so the same column serves for them too.
    const Case cases[] = {
        {"42 and more words", JsonType::Number, 42.0},
        {"+5", JsonType::Number, 5.0},
        {".5", JsonType::Number, 0.5},
        {"5.", JsonType::Number, 5.0},
        {"0x10", JsonType::Number, 16.0},
        {"-0x.8", JsonType::Number, -0.5},
        {"0xg", JsonType::Number, 0.0},
        {"1e3", JsonType::Number, 1000.0},
        {"-2.5e-1", JsonType::Number, -0.25},
        {"truex", JsonType::Bool, 0.0},
        {"null", JsonType::Null, 0.0},
        {"{}", JsonType::Object, 0.0},
        {"[]", JsonType::Array, 0.0},
        {"{ \t\r\n }", JsonType::Object, 0.0},
        {"[ ]", JsonType::Array, 0.0},
        {"[1] [2", JsonType::Array, 0.0},
        // Beyond the range of a double: infinite when too large, 0 when too small.
        {"1e999", JsonType::Number, kInfinity},
        {"-1e999", JsonType::Number, -kInfinity},
        {"0x1p99999", JsonType::Number, kInfinity},
        {"2" + std::string(400, '0'), JsonType::Number, kInfinity},
        {"1e-999", JsonType::Number, 0.0},
        {"0.000001e-400", JsonType::Number, 0.0},
    };
    for (const Case& c : cases)
    {
        JsonValue value;
        std::string error = "untouched";
        ASSERT_TRUE(parseJson(c.text, value, error)) << c.text << ": " << error;
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(value.type, c.type) << c.text;
        EXPECT_EQ(value.numberValue, c.number) << c.text;
    }

    JsonValue value;
    std::string error;
    ASSERT_TRUE(parseJson("truex", value, error));
    EXPECT_EQ(value.boolValue, 1);
    // The assignment inside the argument list resets value and passes that same object, so nothing
    // from the previous parse can satisfy the checks that follow.
    ASSERT_TRUE(parseJson("false", value = JsonValue{}, error));
    EXPECT_EQ(value.type, JsonType::Bool);
    EXPECT_EQ(value.boolValue, 0);
    ASSERT_TRUE(parseJson("inf", value = JsonValue{}, error));
    EXPECT_TRUE(std::isinf(value.numberValue));
    // A NaN never compares equal, not even to itself, so it cannot go in the table above and needs
    // isnan.
    ASSERT_TRUE(parseJson("[nan]", value = JsonValue{}, error));
    ASSERT_EQ(value.items.size(), 1u);
    EXPECT_TRUE(std::isnan(value.items[0].numberValue));
}

TEST(ParseJson, StringEscapes)
{
    struct Case
    {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"\"\\u00e9\"", "?"},
        {"\"\\q\"", "q"},
        {"\"a\\nb\"", "a\nb"},
        {"\"\\r\\t\"", "\r\t"},
        {"\"\\\"\\\\\\/\"", "\"\\/"},
        {"\"\\b\\f\"", "bf"},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        {std::string("\"a\x01" "b\""), std::string("a\x01" "b")},
    };
    for (const Case& c : cases)
    {
        JsonValue value;
        std::string error;
        ASSERT_TRUE(parseJson(c.text, value, error)) << c.text << ": " << error;
        EXPECT_EQ(value.type, JsonType::String);
        EXPECT_EQ(value.stringValue, c.expected) << c.text;
    }
}

TEST(ParseJson, ObjectsKeepEveryMemberInOrder)
{
    JsonValue value;
    std::string error;
    ASSERT_TRUE(parseJson(R"({"a": 1, "b": "text", "a": 2, "list": [1, {"x": null}]})", value, error));
    // Both members named a are kept, so the count is four, not three.
    ASSERT_EQ(value.members.size(), 4u);
    EXPECT_EQ(value.members[0].key, "a");
    EXPECT_EQ(value.members[2].key, "a");
    EXPECT_EQ(value.members[2].value.numberValue, 2.0);
    // The first a wins, giving 1 and not the later 2.
    EXPECT_EQ(value.number("a", 0.0), 1.0);

    // Accessors look only at the first member of a key and check its kind.
    EXPECT_EQ(value.number("b", 7.0), 7.0);
    EXPECT_EQ(value.string("b", "d"), "text");
    EXPECT_EQ(value.string("a", "d"), "d");
    EXPECT_EQ(value.string("missing", "d"), "d");
    // Keys are matched case-sensitively, and a missing key gives a null pointer.
    EXPECT_EQ(value.find("A"), nullptr);

    // This pointer refers into value, so the checks through it must come before value.members is
    // cleared below.
    const JsonValue* list = value.find("list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->items.size(), 2u);
    EXPECT_EQ(list->items[1].members.at(0).value.type, JsonType::Null);
    EXPECT_EQ(list->find("x"), nullptr); // an array has no members

    // A deep copy is independent of its source.
    JsonValue copy = value;
    value.members.clear();
    EXPECT_EQ(copy.number("a", 0.0), 1.0);
    // Self-assignment must leave all the members in place.
    copy = *&copy;
    EXPECT_EQ(copy.members.size(), 4u);
}

TEST(ParseJson, NestingIsBounded)
{
    // The bound is inclusive: exactly kJsonMaxDepth open arrays still parse.
    const std::string inside(kJsonMaxDepth, '[');
    JsonValue value;
    std::string error;
    EXPECT_TRUE(parseJson(inside + std::string(kJsonMaxDepth, ']'), value, error)) << error;

    // A depth bomb fails cleanly at the first bracket past the bound.
    for (const char open : {'[', '{'})
    {
        std::string bomb;
        for (int i = 0; i < 1000000; ++i)
            bomb += open == '[' ? "[" : "{\"k\":";
        JsonValue deep;
        // The brackets are never closed, so without the bound the message would be about an
        // unexpected end.
        ASSERT_FALSE(parseJson(bomb, deep, error));
        // Each level takes one character for an array and five for an object with its key and
        // colon. With a bound of 100, for example, the first bracket too many would sit at offset
        // 100 or 500.
        const std::size_t step = open == '[' ? 1 : 5;
        EXPECT_EQ(error, "JSON error near offset " + std::to_string(kJsonMaxDepth * step)
                             + ": nesting too deep");
    }
}

} // namespace
} // namespace torvalune
