#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvalune {

// The kind of a JSON value. Callers test these numbers, so the values are fixed.
enum class JsonType : std::int32_t
{
    Null = 0,
    Bool = 1,
    Number = 2,
    String = 3,
    Array = 4,
    Object = 5,
};

struct JsonMember;

// One node of a parsed JSON document, a plain value type with deep copy. Only the fields of its
// own kind are filled; the others keep their defaults. Objects keep every member in document
// order, duplicates included; lookups are linear scans and only the first member of a key counts.
struct JsonValue
{
    JsonType type = JsonType::Null;
    double numberValue = 0.0;
    std::uint8_t boolValue = 0;
    std::string stringValue;          // bytes after escapes are resolved; UTF-8 passes through
    std::vector<JsonValue> items;     // Array elements
    std::vector<JsonMember> members;  // Object members

    // The value of the first member whose key equals `key` byte for byte, or null (also on a
    // value that is not an object).
    const JsonValue* find(const std::string& key) const noexcept;

    // The first member's number when it is a Number, else `fallback`.
    double number(const std::string& key, double fallback) const noexcept;

    // The first member's text when it is a String, else a copy of `fallback`.
    std::string string(const std::string& key, const std::string& fallback) const;
};

struct JsonMember
{
    std::string key;
    JsonValue value;
};

// Objects and arrays nested deeper than this are refused ("nesting too deep"), so a hostile
// document cannot exhaust the stack; real documents (banks, manifests, voice-file headers) use a
// handful of levels.
inline constexpr int kJsonMaxDepth = 256;

// Parses a whole text. True: `out` holds the top-level value; whatever follows it is not
// examined. False: `error` reads "JSON error near offset <pos>: <message>" and `out` holds a
// partial tree that callers discard. Lenient beyond the grammar: numbers are read as the C
// library's strtod reads them in the "C" locale (leading +, .5, hex, inf, nan), literals match as
// prefixes, and \u escapes become "?". Keeps no state; safe on any thread.
bool parseJson(const std::string& text, JsonValue& out, std::string& error);

} // namespace torvalune
