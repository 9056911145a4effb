/*
 * Screens saved XML text before it reaches the framework's parser, and converts the numbers and
 * offset lists that go with it. xmlTextIsRefused runs separate checks over the same bytes and
 * stops at the first hit; the checks build no tree and share no state, so their order does not
 * change the answer. The nesting and repeated-attribute checks step from tag to tag with nextTag,
 * while the others scan plain bytes, comments included. Both number readers let numberPrefix cut
 * out the convertible characters first, and parseSingerOffsets relies on them to read back what
 * formatSingerOffsets writes.
 */
#include "plugin/state/StateText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace torvalune {
namespace {

// Skips from `i` to just past `terminator`, or to the end.
std::size_t skipPast(const char* text, std::size_t size, std::size_t i, const char* terminator) noexcept
{
    const auto length = std::strlen(terminator);
    // A terminator must fit wholly before size. An unterminated section therefore swallows the
    // rest of the text, which also ends the callers' loops.
    for (; i + length <= size; ++i)
        if (std::memcmp(text + i, terminator, length) == 0)
            return i + length;
    return size;
}

// The bounds test comes before memcmp, so nothing past size is read; a prefix cut off by the end
// of the text does not match.
bool startsWith(const char* text, std::size_t size, std::size_t i, const char* prefix) noexcept
{
    const auto length = std::strlen(prefix);
    return i + length <= size && std::memcmp(text + i, prefix, length) == 0;
}

// From a '<' at `i`: past a comment, a CDATA section, a processing instruction or a
// declaration; `i` itself when an element's tag starts there.
std::size_t skipNonElement(const char* text, std::size_t size, std::size_t i) noexcept
{
    // Comments and CDATA must be tested before the general "<!" case. That case ends at the first
    // '>', so "<!-- a > <b> -->" would otherwise be left too early and <b> counted as an element.
    if (startsWith(text, size, i, "<!--"))
        return skipPast(text, size, i + 4, "-->");
    if (startsWith(text, size, i, "<![CDATA["))
        return skipPast(text, size, i + 9, "]]>");
    if (startsWith(text, size, i, "<?") || startsWith(text, size, i, "<!"))
        return skipPast(text, size, i + 2, ">");
    return i;
}

// The next '<' at or after `i` that opens or closes an element, or `size`.
std::size_t nextTag(const char* text, std::size_t size, std::size_t i) noexcept
{
    // Each pass moves i forward or returns, because skipNonElement gives back either i itself or a
    // later position.
    while (i < size)
    {
        if (text[i] != '<')
            ++i;
        else if (const auto past = skipNonElement(text, size, i); past != i)
            i = past;
        else
            return i;
    }
    return size;
}

// The longest prefix of `s` (after white space and a sign) that is a decimal number: digits,
// an optional fraction and an optional exponent with digits.
struct NumberSpan
{
    bool negative = false;
    // May also hold the dot and the exponent, as in "2.5e3".
    std::string digits; // without the sign
    bool hasDigits = false;
};

// Cuts the text down to what from_chars can convert. " -2.5e3 m" gives negative and "2.5e3" with
// allowFraction, but "2" without it. The string copies can throw when memory runs out, so the
// noexcept readers call this inside a try block.
NumberSpan numberPrefix(const juce::String& text, bool allowFraction)
{
    NumberSpan span;
    const std::string s = text.toStdString();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        ++i;
    // The sign is kept apart because from_chars accepts no '+', and no '-' for an unsigned type.
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        span.negative = s[i++] == '-';
    const auto isDigit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    const auto start = i;
    while (isDigit(i))
        ++i;
    span.hasDigits = i > start;
    if (allowFraction)
    {
        if (i < s.size() && s[i] == '.')
        {
            const auto dot = i++;
            const auto fractionStart = i;
            while (isDigit(i))
                ++i;
            // A dot with no digit on either side is given back, so "." yields an empty span, while
            // "5." and ".5" keep their dot.
            if (i == fractionStart && !span.hasDigits)
                i = dot;
            span.hasDigits = span.hasDigits || i > fractionStart;
        }
        if (span.hasDigits && i < s.size() && (s[i] == 'e' || s[i] == 'E'))
        {
            // Looks ahead with k, so an exponent without digits is not taken: "2em" stops after
            // the 2, while "2e-3" is taken whole.
            auto k = i + 1;
            if (k < s.size() && (s[k] == '+' || s[k] == '-'))
                ++k;
            if (isDigit(k))
            {
                while (isDigit(k))
                    ++k;
                i = k;
            }
        }
    }
    span.digits = s.substr(start, i - start);
    return span;
}

} // namespace

// Counts open elements and stops as soon as the count passes limit. With limit 1, "<a><b/></a>"
// passes because <b/> adds nothing, while "<a><b>" reaches 2 and returns true.
bool xmlNestsDeeperThan(const char* text, std::size_t size, int limit) noexcept
{
    int depth = 0;
    std::size_t i = 0;
    while ((i = nextTag(text, size, i)) < size)
    {
        const bool closing = startsWith(text, size, i, "</");
        // The tag runs to the first '>' outside quotes.
        char quote = 0;
        std::size_t k = i + 1;
        for (; k < size; ++k)
        {
            const char c = text[k];
            if (quote != 0)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                break;
        }
        // Only a slash directly before the closing '>' counts. A tag cut off by the end of the
        // text has k == size, so it is not self-closing and adds to the depth.
        const bool selfClosing = k < size && k > i + 1 && text[k - 1] == '/' && quote == 0;
        // Clamped at 0, since stray closing tags would otherwise push the depth below zero and let
        // later elements nest deeper than limit unnoticed.
        if (closing)
            depth = std::max(0, depth - 1);
        else if (!selfClosing)
        {
            // An element whose tag never closes still counts: the parser has entered it.
            if (++depth > limit)
                return true;
        }
        // For a cut tag this is size + 1; nextTag then returns size and the loop ends.
        i = k + 1;
    }
    return false;
}

bool xmlNestsDeeperThan(const juce::String& text, int limit) noexcept
{
    const auto* utf8 = text.toRawUTF8();
    // The scan works on UTF-8 bytes, so the size has to be the byte length and not the string's
    // character count.
    return xmlNestsDeeperThan(utf8, std::strlen(utf8), limit);
}

bool hasBadCharacterReference(const char* text, std::size_t size) noexcept
{
    for (std::size_t i = 0; i + 1 < size; ++i)
    {
        if (text[i] != '&' || text[i + 1] != '#')
            continue;
        std::size_t k = i + 2;
        const bool hex = k < size && (text[k] == 'x' || text[k] == 'X');
        if (hex)
            ++k;
        const std::size_t maxDigits = hex ? 8 : 12;
        std::uint64_t code = 0;
        std::size_t digits = 0;
        // Reads at most one digit more than allowed, which tells a number that is too long from
        // one that just fits. Even 13 decimal or 9 hexadecimal digits stay far below 2^64, so code
        // cannot wrap.
        for (; k < size && digits <= maxDigits; ++k, ++digits)
        {
            const char c = text[k];
            int value = -1;
            if (c >= '0' && c <= '9')
                value = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                value = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                value = c - 'A' + 10;
            if (value < 0)
                break;
            code = code * (hex ? 16u : 10u) + static_cast<std::uint64_t>(value);
        }
        if (digits == 0 || digits > maxDigits || k >= size || text[k] != ';')
            return true;
        if (code == 0 || code > 0x10FFFFu || (code >= 0xD800u && code <= 0xDFFFu))
            return true;
        // Continues from the ';' of the accepted reference, such as "&#x41;" (code 65).
        i = k;
    }
    return false;
}

bool hasUnknownEntityReference(const char* text, std::size_t size) noexcept
{
    // The ';' is part of each name and case matters, so "&ampx;", "&AMP;" and a bare '&' all count
    // as unknown.
    static constexpr const char* kNamed[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    for (std::size_t i = 0; i < size; ++i)
    {
        if (text[i] != '&' || (i + 1 < size && text[i + 1] == '#'))
            continue;
        if (std::none_of(std::begin(kNamed), std::end(kNamed),
                         [&](const char* name) { return startsWith(text, size, i, name); }))
            return true;
    }
    return false;
}

bool hasInnerProcessingInstruction(const char* text, std::size_t size) noexcept
{
    // Set by any '<' that starts neither "<?" nor "<!". Comments are not skipped, so a "<?" inside
    // a comment after the root's start is refused too.
    bool rootStarted = false;
    for (std::size_t i = 0; i + 1 < size; ++i)
    {
        if (text[i] != '<')
            continue;
        if (text[i + 1] == '?')
        {
            if (rootStarted)
                return true;
        }
        else if (text[i + 1] != '!')
            rootStarted = true;
    }
    return false;
}

// Collects the attribute names of one tag at a time and compares each new name with those before
// it: <a x="1" y="2" x="3"> is refused at the second x. The same name in two different tags is
// fine.
bool hasRepeatedAttribute(const char* text, std::size_t size) noexcept
try
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto endsName = [&](char c) { return isSpace(c) || c == '=' || c == '/' || c == '>'; };
    // The views point into text, so no name is copied. Clearing the list for each tag keeps its
    // storage, and only its growth can throw.
    std::vector<std::string_view> names;
    std::size_t i = 0;
    while ((i = nextTag(text, size, i)) < size)
    {
        if (startsWith(text, size, i, "</"))
        {
            i = skipPast(text, size, i + 2, ">");
            continue;
        }
        std::size_t k = i + 1;
        while (k < size && !endsName(text[k]))
            ++k; // the tag's name
        names.clear();
        for (;;)
        {
            while (k < size && isSpace(text[k]))
                ++k;
            // A '<' ends the tag as well; k stays on it, so the next nextTag call sees it as a
            // possible new tag.
            if (k >= size || text[k] == '>' || text[k] == '/' || text[k] == '<')
                break;
            const auto nameStart = k;
            while (k < size && !endsName(text[k]) && text[k] != '<')
                ++k;
            const std::string_view name(text + nameStart, k - nameStart);
            if (name.empty())
            {
                ++k; // a stray '=': the parser stops at it; step on so the scan ends
                continue;
            }
            if (std::find(names.begin(), names.end(), name) != names.end())
                return true;
            names.push_back(name);
            while (k < size && isSpace(text[k]))
                ++k;
            if (k < size && text[k] == '=')
            {
                ++k;
                while (k < size && isSpace(text[k]))
                    ++k;
                // The quoted value is skipped whole, so names and '>' characters inside it are not
                // taken for markup.
                if (k < size && (text[k] == '"' || text[k] == '\''))
                {
                    const char quote = text[k];
                    ++k;
                    while (k < size && text[k] != quote)
                        ++k;
                    // Without a closing quote k becomes size + 1. The later tests compare with <
                    // and >=, so nothing is read there.
                    ++k;
                }
            }
        }
        i = k;
    }
    return false;
}
catch (...)
{
    return true; // out of memory for the name list: refuse rather than guess
}

bool xmlTextIsRefused(const char* text, std::size_t size) noexcept
{
    if (hasBadCharacterReference(text, size) || hasUnknownEntityReference(text, size)
        || hasInnerProcessingInstruction(text, size) || hasRepeatedAttribute(text, size))
        return true;
    static constexpr char kDoctype[] = "<!doctype";
    constexpr std::size_t length = sizeof kDoctype - 1;
    for (std::size_t i = 0; i + length <= size; ++i)
    {
        if (text[i] != '<')
            continue;
        std::size_t k = 0;
        // The cast is needed because std::tolower is undefined for negative char values, which
        // UTF-8 bytes can be. Any mix of case matches, such as "<!DocType".
        while (k < length && std::tolower(static_cast<unsigned char>(text[i + k])) == kDoctype[k])
            ++k;
        if (k == length)
            return true;
    }
    return xmlNestsDeeperThan(text, size, kMaxXmlNesting);
}

bool xmlTextIsRefused(const juce::String& text) noexcept
{
    const auto* utf8 = text.toRawUTF8();
    return xmlTextIsRefused(utf8, std::strlen(utf8));
}

// Converts the magnitude as an unsigned number and applies the sign afterwards: "-12 dB" gives
// -12, and "99999999999999999999" gives the largest 64-bit value.
std::int64_t readLenientInteger(const juce::String& text) noexcept
{
    try
    {
        const auto span = numberPrefix(text, false);
        if (!span.hasDigits)
            return 0;
        std::uint64_t magnitude = 0;
        const auto* first = span.digits.data();
        const auto [end, error] = std::from_chars(first, first + span.digits.size(), magnitude);
        (void)end;
        constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // The negative range reaches one further than the positive one, so the limit is 2^63 with
        // a minus sign and 2^63 - 1 without.
        if (error == std::errc::result_out_of_range || magnitude > maxPositive + (span.negative ? 1u : 0u))
            return span.negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        // The magnitude 2^63 is handled apart because negating the smallest 64-bit value would
        // overflow.
        if (span.negative)
            return magnitude == maxPositive + 1u ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
        return static_cast<std::int64_t>(magnitude);
    }
    catch (...)
    {
        return 0;
    }
}

// from_chars ignores the locale, so the decimal separator is '.' on every system. "1e999" reads as
// infinity and "1e-999" as 0.
double readLenientNumber(const juce::String& text) noexcept
{
    try
    {
        const auto span = numberPrefix(text, true);
        if (!span.hasDigits)
            return 0.0;
        double value = 0.0;
        const auto* first = span.digits.data();
        const auto result = std::from_chars(first, first + span.digits.size(), value);
        // On this error from_chars leaves value at 0.0, so without this branch an overflow would
        // read as 0.
        if (result.ec == std::errc::result_out_of_range)
        {
            // Too small underflows to 0; too large is infinite. The exponent's sign tells.
            const auto e = span.digits.find_first_of("eE");
            const bool tiny = e != std::string::npos && e + 1 < span.digits.size() && span.digits[e + 1] == '-';
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        }
        return span.negative ? -value : value;
    }
    catch (...)
    {
        return 0.0;
    }
}

// Slot 3 at (1.5, -2) becomes "3:1.5:-2;". The slot number is written out because unmoved slots
// are left out.
juce::String formatSingerOffsets(const std::array<std::pair<float, float>, kSlotCount>& offsets)
{
    const auto format = [](float v) {
        char buffer[32];
        // Six significant digits in general form need about a dozen characters, as in
        // "-1.23457e-38", so the buffer cannot run out and the error code is not checked.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(v),
                                          std::chars_format::general, 6);
        return std::string(buffer, result.ptr);
    };
    std::string text;
    for (std::size_t i = 0; i < offsets.size(); ++i)
    {
        const auto [x, y] = offsets[i];
        if (x == 0.0f && y == 0.0f) // a NaN compares unequal, so it counts as moved
            continue;
        text += std::to_string(i) + ":" + format(x) + ":" + format(y) + ";";
    }
    return juce::String(text);
}

// "3:1.5:-2;7:1;200:0:0;" yields slot 3 alone: the second piece has two parts and the third a slot
// out of range. A slot named twice yields two entries.
std::vector<SavedOffset> parseSingerOffsets(const juce::String& text)
{
    std::vector<SavedOffset> result;
    juce::StringArray pieces;
    pieces.addTokens(text, ";", "");
    for (const auto& piece : pieces)
    {
        juce::StringArray parts;
        parts.addTokens(piece, ":", "");
        if (parts.size() != 3)
            continue;
        // A number the framework would read as NaN or infinity is damaged input, not 0.
        if (parts[1].containsIgnoreCase("nan") || parts[1].containsIgnoreCase("inf")
            || parts[2].containsIgnoreCase("nan") || parts[2].containsIgnoreCase("inf"))
            continue;
        const auto slot = readLenientInteger(parts[0]);
        const auto x = readLenientNumber(parts[1]);
        const auto y = readLenientNumber(parts[2]);
        // The slot is compared as a 64-bit value before it is narrowed, so a huge number fails the
        // range test instead of wrapping into it.
        if (slot < 0 || slot >= kSlotCount || !std::isfinite(x) || !std::isfinite(y)
            || std::abs(x) > kMaxOffsetMetres || std::abs(y) > kMaxOffsetMetres)
            continue;
        result.push_back({static_cast<std::int32_t>(slot), static_cast<float>(x), static_cast<float>(y)});
    }
    return result;
}

} // namespace torvalune
