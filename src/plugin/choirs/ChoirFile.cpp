/*
 * Turns the XML of a saved choir into a SavedChoir, and a choir's name into a file stem. The byte
 * overload checks size and encoding, then hands the text to the string overload, which parses it.
 * Both catch every exception and return nullopt, so a caller gets a complete choir or none.
 */
#include "plugin/choirs/ChoirFile.h"

#include <cmath>
#include <limits>

namespace torvalune {

std::optional<SavedChoir> readChoirFile(const juce::String& xmlText) noexcept
{
    try
    {
        if (xmlTextIsRefused(xmlText))
            return std::nullopt;
        const auto root = juce::XmlDocument::parse(xmlText);
        if (root == nullptr || !root->getTagName().equalsIgnoreCase(kChoirRootTag))
            return std::nullopt;

        SavedChoir choir;
        if (root->hasAttribute("name"))
            choir.name = root->getStringAttribute("name");
        // Clamps instead of letting the cast wrap: 3000000000 becomes 2147483647, not -1294967296.
        const auto toInt32 = [](std::int64_t v) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                                      std::numeric_limits<std::int32_t>::max()));
        };
        choir.preset = toInt32(readLenientInteger(root->getStringAttribute("preset")));
        if (root->hasAttribute("variation"))
            choir.variation = toInt32(readLenientInteger(root->getStringAttribute("variation")));
        // The seed skips toInt32, so it is not cut to 32 bits.
        if (root->hasAttribute("seed"))
            choir.seed = readLenientInteger(root->getStringAttribute("seed"));
        for (const auto* child : root->getChildIterator())
        {
            if (!child->getTagName().equalsIgnoreCase("PARAM"))
                continue;
            const auto valueText = child->getStringAttribute("value");
            const auto value = readLenientNumber(valueText);
            // The text is tested too, so a value spelled "NaN" or "Infinity" is dropped even if
            // the lenient reader made a finite number of it. Only this PARAM is lost.
            if (!std::isfinite(value) || valueText.containsIgnoreCase("nan") || valueText.containsIgnoreCase("inf"))
                continue;
            // Ids are not checked here, and duplicates stay in file order.
            choir.parameters.emplace_back(child->getStringAttribute("id"), value);
        }
        choir.offsets = parseSingerOffsets(root->getStringAttribute("singerOffsets"));
        return choir;
    }
    catch (...)
    {
        return std::nullopt;
    }
}

// The size test comes first, so an oversized buffer is refused before its bytes are scanned.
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

// Different names can share a stem: "A:B" and "AB" both give "AB".
juce::String choirFileStem(const juce::String& trimmedName)
{
    // The framework removes exactly " # @ , ; : < > * ^ | ? \ / and cuts at 128 characters.
    auto stem = juce::File::createLegalFileName(trimmedName);
    if (stem.trim().isEmpty() || stem == "." || stem == "..")
        stem = "Choir";
    return stem;
}

} // namespace torvalune
