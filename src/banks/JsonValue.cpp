#include "banks/JsonValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace torvalune {

const JsonValue* JsonValue::find(const std::string& key) const noexcept
{
    for (const JsonMember& member : members)
        if (member.key == key)
            return &member.value;
    return nullptr;
}

double JsonValue::number(const std::string& key, double fallback) const noexcept
{
    const JsonValue* value = find(key);
    return value != nullptr && value->type == JsonType::Number ? value->numberValue : fallback;
}

std::string JsonValue::string(const std::string& key, const std::string& fallback) const
{
    const JsonValue* value = find(key);
    return value != nullptr && value->type == JsonType::String ? value->stringValue : fallback;
}

namespace {

bool isHexDigit(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the out-of-range number text [first, last) (digits with an optional point and
// exponent, no sign or 0x prefix) is too large rather than too small. Such values lie hundreds of
// orders of magnitude from 1, so the place of the first non-zero digit plus the exponent decides.
bool tooLarge(const char* first, const char* last, bool hex) noexcept
{
    const char exponentMark = hex ? 'p' : 'e';
    std::int64_t order = 0; // digits before the point from the first non-zero one, or minus the zeros after it
    bool point = false;
    bool nonZero = false;
    const char* q = first;
    for (; q < last && (*q | 0x20) != exponentMark; ++q)
    {
        if (*q == '.')
            point = true;
        else if (*q != '0')
            nonZero = true;
        if (*q == '.')
            continue;
        if (nonZero && !point)
            ++order;
        else if (!nonZero && point)
            --order;
    }
    std::int64_t exponent = 0;
    if (q < last)
    {
        ++q;
        const bool negativeExponent = q < last && *q == '-';
        if (q < last && (*q == '-' || *q == '+'))
            ++q;
        for (; q < last && *q >= '0' && *q <= '9'; ++q)
            exponent = std::min<std::int64_t>(exponent * 10 + (*q - '0'), 1000000000000);
        if (negativeExponent)
            exponent = -exponent;
    }
    return (hex ? 4 * order : order) + exponent > 0;
}

// Reads a number the way strtod does in the "C" locale, whatever locale the host process has set:
// leading white space, an optional sign, then a decimal or 0x-prefixed hexadecimal form, inf,
// infinity or nan. Returns the number of bytes consumed, 0 when nothing converts.
std::size_t readNumberLikeStrtod(const char* first, const char* last, double& value) noexcept
{
    const char* p = first;
    while (p < last && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < last && (*p == '+' || *p == '-'))
    {
        negative = *p == '-';
        ++p;
    }
    // from_chars takes a '-' of its own; strtod allows only one sign.
    if (p >= last || *p == '+' || *p == '-')
        return 0;

    double magnitude = 0.0;
    std::from_chars_result result{p, std::errc::invalid_argument};
    const char* digits = p;
    bool hex = false;
    if (last - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    {
        const bool hasDigits = (last - p >= 3 && isHexDigit(p[2]))
                               || (last - p >= 4 && p[2] == '.' && isHexDigit(p[3]));
        if (hasDigits)
        {
            digits = p + 2;
            hex = true;
            result = std::from_chars(digits, last, magnitude, std::chars_format::hex);
        }
    }
    if (result.ec == std::errc::invalid_argument)
    {
        digits = p;
        hex = false;
        result = std::from_chars(p, last, magnitude, std::chars_format::general);
    }
    if (result.ptr == p)
        return 0;
    // from_chars leaves the value unset when it is out of range; strtod gives HUGE_VAL when it is
    // too large and 0 when it is too small.
    if (result.ec == std::errc::result_out_of_range)
        magnitude = tooLarge(digits, result.ptr, hex) ? HUGE_VAL : 0.0;
    value = negative ? -magnitude : magnitude;
    return static_cast<std::size_t>(result.ptr - first);
}

class JsonParser
{
public:
    explicit JsonParser(const std::string& text) noexcept : text_(text) {}

    bool parseDocument(JsonValue& out)
    {
        pos = 0;
        skipBlanks();
        return parseValue(out, 0);
    }

    std::uint64_t pos = 0;
    std::string error;

private:
    std::size_t length() const noexcept { return text_.size(); }
    bool atEnd() const noexcept { return pos >= length(); }
    char peek() const noexcept { return text_[static_cast<std::size_t>(pos)]; }

    bool fail(const char* message)
    {
        error = message;
        return false;
    }

    void skipBlanks() noexcept
    {
        while (!atEnd())
        {
            const char c = peek();
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
            ++pos;
        }
    }

    bool remainsLiteral(const char* literal) const noexcept
    {
        const std::size_t n = std::strlen(literal);
        return length() - pos >= n && text_.compare(static_cast<std::size_t>(pos), n, literal) == 0;
    }

    bool parseValue(JsonValue& value, int depth)
    {
        skipBlanks();
        if (atEnd())
            return fail("unexpected end");
        const char c = peek();
        if (c == '{' || c == '[')
        {
            if (depth >= kJsonMaxDepth)
                return fail("nesting too deep");
            return c == '{' ? parseObject(value, depth + 1) : parseArray(value, depth + 1);
        }
        if (c == '"')
        {
            value.type = JsonType::String;
            return parseString(value.stringValue);
        }
        if (remainsLiteral("true"))
        {
            value.type = JsonType::Bool;
            value.boolValue = 1;
            pos += 4;
            return true;
        }
        if (remainsLiteral("false"))
        {
            value.type = JsonType::Bool;
            value.boolValue = 0;
            pos += 5;
            return true;
        }
        if (remainsLiteral("null"))
        {
            value.type = JsonType::Null;
            pos += 4;
            return true;
        }
        const char* first = text_.data() + pos;
        double number = 0.0;
        const std::size_t consumed = readNumberLikeStrtod(first, text_.data() + length(), number);
        if (consumed == 0)
            return fail("bad value");
        value.type = JsonType::Number;
        value.numberValue = number;
        pos += consumed;
        return true;
    }

    // Entered on the opening quote. `pos` may end up to five bytes past the text after a \u
    // escape at its end; it is only compared and reported, never used to read.
    bool parseString(std::string& target)
    {
        target.clear();
        ++pos;
        while (!atEnd())
        {
            const char c = peek();
            if (c == '"')
            {
                ++pos;
                return true;
            }
            if (c == '\\' && pos + 1 < length())
            {
                const char escaped = text_[static_cast<std::size_t>(pos + 1)];
                switch (escaped)
                {
                case 'n': target.push_back('\n'); pos += 2; break;
                case 'r': target.push_back('\r'); pos += 2; break;
                case 't': target.push_back('\t'); pos += 2; break;
                case 'u': target.push_back('?'); pos += 6; break;
                default: target.push_back(escaped); pos += 2; break;
                }
                continue;
            }
            target.push_back(c);
            ++pos;
        }
        return fail("unterminated string");
    }

    bool parseObject(JsonValue& value, int depth)
    {
        value.type = JsonType::Object;
        ++pos;
        skipBlanks();
        if (!atEnd() && peek() == '}')
        {
            ++pos;
            return true;
        }
        for (;;)
        {
            skipBlanks();
            if (atEnd() || peek() != '"')
                return fail("expected key");
            std::string key;
            if (!parseString(key))
                return false;
            skipBlanks();
            if (atEnd() || peek() != ':')
                return fail("expected :");
            ++pos;
            value.members.push_back(JsonMember{std::move(key), JsonValue{}});
            if (!parseValue(value.members.back().value, depth))
                return false;
            skipBlanks();
            if (!atEnd() && peek() == ',')
            {
                ++pos;
                continue;
            }
            if (!atEnd() && peek() == '}')
            {
                ++pos;
                return true;
            }
            return fail("expected , or }");
        }
    }

    bool parseArray(JsonValue& value, int depth)
    {
        value.type = JsonType::Array;
        ++pos;
        skipBlanks();
        if (!atEnd() && peek() == ']')
        {
            ++pos;
            return true;
        }
        for (;;)
        {
            value.items.emplace_back();
            if (!parseValue(value.items.back(), depth))
                return false;
            skipBlanks();
            if (!atEnd() && peek() == ',')
            {
                ++pos;
                continue;
            }
            if (!atEnd() && peek() == ']')
            {
                ++pos;
                return true;
            }
            return fail("expected , or ]");
        }
    }

    const std::string& text_;
};

} // namespace

bool parseJson(const std::string& text, JsonValue& out, std::string& error)
{
    JsonParser parser(text);
    if (parser.parseDocument(out))
        return true;
    error = "JSON error near offset " + std::to_string(parser.pos) + ": " + parser.error;
    return false;
}

} // namespace torvalune
