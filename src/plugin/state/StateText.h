#pragma once

#include "settings/ChoirShape.h"

#include <juce_core/juce_core.h>

#include <array>
#include <utility>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvalune {

// Text helpers shared by the host state and the saved choirs. Both are outside input: every
// reader here bounds what it accepts and never throws.

// Saved texts are at most this many elements deep (ours are 3). The framework's XML parser and
// its value-tree conversion recurse once per element, so deeper text is refused before parsing.
inline constexpr int kMaxXmlNesting = 32;

// True when the XML text nests elements deeper than `limit`. Comments, CDATA sections and
// declarations are skipped; quotes are honoured inside tags. Unclosed elements count, so a cut
// text cannot hide its depth.
bool xmlNestsDeeperThan(const char* text, std::size_t size, int limit) noexcept;
bool xmlNestsDeeperThan(const juce::String& text, int limit) noexcept;

// True when the text holds a numeric character reference ("&#...") that is not 1 to 12 decimal
// or 1 to 8 hexadecimal digits closed by ';' and naming a character (not 0, not a surrogate, at
// most U+10FFFF). The framework's parser steps past the end of the text on a cut hexadecimal
// reference and builds invalid strings from the others; our writers only write valid ones.
bool hasBadCharacterReference(const char* text, std::size_t size) noexcept;

// True when an '&' starts neither "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" nor a numeric
// reference ("&#", checked by hasBadCharacterReference). The framework's parser reads the text
// of an unknown entity again as elements when it begins with '<', and that inner parse walks
// past the end of its string; our writers write only these five names.
bool hasUnknownEntityReference(const char* text, std::size_t size) noexcept;

// True when a processing instruction ("<?...") follows the start of the first element. Inside
// an element followed by text the framework's parser loops for ever on one; our writers write
// one only before the root.
bool hasInnerProcessingInstruction(const char* text, std::size_t size) noexcept;

// True when one tag names an attribute twice. The framework's parser keeps both and its trees
// keep the last, so such a state would not save back as it was read; our writers never write one.
bool hasRepeatedAttribute(const char* text, std::size_t size) noexcept;

// True when saved text must not reach the framework's XML parser: nested deeper than
// kMaxXmlNesting, declaring a document type, holding a bad character reference or an entity other
// than the five predefined ones, a processing
// instruction after the root's start or a tag that repeats an attribute. Our writers
// never write a DOCTYPE, and the parser expands the entities one declares recursively without a
// bound (a self-referring entity overflows the stack, nested ones grow exponentially).
bool xmlTextIsRefused(const char* text, std::size_t size) noexcept;
bool xmlTextIsRefused(const juce::String& text) noexcept;

// Lenient numbers: leading white space and a sign are accepted, reading stops at the first
// character that does not fit, text without digits reads as 0. Words such as "nan" and "inf"
// have no digits and so read as 0; an integer beyond 64 bits saturates; a decimal beyond the
// double range reads as infinity (callers that need finite values check).
std::int64_t readLenientInteger(const juce::String& text) noexcept;
double readLenientNumber(const juce::String& text) noexcept;

// A singer's stage offset as saved: slot 0..95, x and y in metres.
struct SavedOffset
{
    std::int32_t slot = 0;
    float x = 0.0f;
    float y = 0.0f;
};

// Farther than this from the centre (in metres, either axis) an offset is damaged input.
inline constexpr double kMaxOffsetMetres = 100.0;

// "i:x:y;" for every slot whose offset is not (0, 0) (NaN counts as moved), x and y in the %g
// form; "" when no singer moved.
juce::String formatSingerOffsets(const std::array<std::pair<float, float>, kSlotCount>& offsets);

// The pieces of an offsets text with exactly three parts, a slot 0..95 and finite x and y within
// kMaxOffsetMetres, in text order; everything else is skipped.
std::vector<SavedOffset> parseSingerOffsets(const juce::String& text);

} // namespace torvalune
