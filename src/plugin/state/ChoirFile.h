#pragma once

#include "plugin/state/StateText.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace torvalune {

// A saved choir as read from its file. Attributes the file lacks stay nullopt; the reader keeps
// only finite parameter values and well-formed offsets (see parseSingerOffsets).
struct SavedChoir
{
    std::optional<juce::String> name; // the root's "name", even when empty
    std::int32_t preset = 0;
    std::optional<std::int32_t> variation;
    std::optional<std::int64_t> seed;
    std::vector<std::pair<juce::String, double>> parameters; // id, plain value, in file order
    std::vector<SavedOffset> offsets;
};

inline constexpr const char* kChoirRootTag = "HALVESTRA_CHOIR";

// Saved-choir files larger than this are not choirs (ours are a few kilobytes).
inline constexpr std::int64_t kMaxChoirFileBytes = 1 << 20;

// Reads a choir file's XML text: nullopt when it nests too deep, does not parse or has another
// root (the tag compared ignoring case). Never throws.
std::optional<SavedChoir> readChoirFile(const juce::String& xmlText) noexcept;
// The same from a file's bytes: nullopt as well when they are not valid UTF-8.
std::optional<SavedChoir> readChoirFile(const char* bytes, std::size_t size) noexcept;

// The file name stem a choir name is saved under: the characters unsafe in file names removed,
// cut to 128 characters, "Choir" when nothing is left.
juce::String choirFileStem(const juce::String& trimmedName);

} // namespace torvalune
