/*
 * Turns the XML of a saved choir into a SavedChoir and a choir's name into a file name stem. The
 * byte version checks size and encoding, then passes the text to the XML version, which checks it,
 * parses it and collects the attributes, the PARAM children and the singer offsets. A file that
 * cannot be read gives nullopt, while a bad parameter value costs only its own entry.
 */
#include "plugin/state/ChoirFile.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace torvalune {
namespace {

// valueText.containsIgnoreCase("nan") || ...("inf"). Plain ASCII text (every value we write) is
// searched byte by byte; other text goes to the framework, whose case folding maps more than
// ASCII letters onto "N" and "I".
bool namesNanOrInfinity(const juce::String& valueText)
{
    const auto* text = valueText.toRawUTF8();
    const auto size = std::strlen(text);
    const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); };
    for (std::size_t i = 0; i < size; ++i)
    {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return valueText.containsIgnoreCase("nan") || valueText.containsIgnoreCase("inf");
    }
    // Written as i + 3 <= size because size - 3 would wrap round for texts shorter than three
    // bytes.
    for (std::size_t i = 0; i + 3 <= size; ++i)
    {
        const char a = lower(text[i]), b = lower(text[i + 1]), c = lower(text[i + 2]);
        if ((a == 'n' && b == 'a' && c == 'n') || (a == 'i' && b == 'n' && c == 'f'))
            return true;
    }
    return false;
}

} // namespace

std::optional<SavedChoir> readChoirFile(const juce::String& xmlText) noexcept
{
    try
    {
        // Must come before the parse, which would otherwise follow too deep a nesting all the way
        // down.
        if (xmlTextIsRefused(xmlText))
            return std::nullopt;
        const auto root = juce::XmlDocument::parse(xmlText);
        if (root == nullptr || !root->getTagName().equalsIgnoreCase(kChoirRootTag))
            return std::nullopt;

        SavedChoir choir;
        if (root->hasAttribute("name"))
            choir.name = root->getStringAttribute("name");
        // Clamps instead of cutting off bits: 3000000000 becomes 2147483647, not a negative
        // number.
        const auto toInt32 = [](std::int64_t v) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                                      std::numeric_limits<std::int32_t>::max()));
        };
        choir.preset = toInt32(readLenientInteger(root->getStringAttribute("preset")));
        if (root->hasAttribute("variation"))
            choir.variation = toInt32(readLenientInteger(root->getStringAttribute("variation")));
        if (root->hasAttribute("seed"))
            choir.seed = readLenientInteger(root->getStringAttribute("seed"));
        for (const auto* child : root->getChildIterator())
        {
            if (!child->getTagName().equalsIgnoreCase("PARAM"))
                continue;
            const auto valueText = child->getStringAttribute("value");
            const auto value = readLenientNumber(valueText);
            // The text is tested beside the number, so a value spelled as NaN or infinity is
            // dropped even if the lenient reader made it finite.
            if (!std::isfinite(value) || namesNanOrInfinity(valueText))
                continue;
            choir.parameters.emplace_back(child->getStringAttribute("id"), value);
        }
        choir.offsets = parseSingerOffsets(root->getStringAttribute("singerOffsets"));
        return choir;
    }
    catch (...)
    {
        // An exception leaving a noexcept function ends the program, so a failed allocation
        // becomes nullopt too.
        return std::nullopt;
    }
}

// The size test comes first and keeps the casts to int in range; exactly 1048576 bytes still pass.
std::optional<SavedChoir> readChoirFile(const char* bytes, std::size_t size) noexcept
{
    try
    {
        // Invalid UTF-8 makes the framework's string walk past its end.
        if (size > static_cast<std::size_t>(kMaxChoirFileBytes)
            || !juce::CharPointer_UTF8::isValidString(bytes, static_cast<int>(size)))
            return std::nullopt;
        return readChoirFile(juce::String::fromUTF8(bytes, static_cast<int>(size)));
    }
    catch (...)
    {
        return std::nullopt;
    }
}

juce::String choirFileStem(const juce::String& trimmedName)
{
    // The framework removes exactly " # @ , ; : < > * ^ | ? \ / and cuts at 128 characters.
    auto stem = juce::File::createLegalFileName(trimmedName);
    if (stem.trim().isEmpty() || stem == "." || stem == "..")
        stem = "Choir";
    return stem;
}

} // namespace torvalune
