#pragma once

#include "analysis/partwriter/ArrangedTake.h"
#include "analysis/partwriter/StageLayout.h"

#include <array>
#include <cstdint>
#include <span>

namespace torvalune {

// Helpers of the engine's live path. All of them run on the audio thread: no allocation, no lock,
// bounded work (at most 12 notes, 4 sections, 3 notes per section, 24 singers per section).

struct HeldNoteOptions
{
    bool fillEmptySections = false; // give every section without a note one copied by octaves from a neighbour
    std::int32_t notesPerSection = 1; // most notes one section takes; clamped to 1..3
};

inline constexpr std::int32_t kMaxHeldNotes = 12;

// Cost of giving MIDI note to section (clamped to 0..3): distance from the section's centre and
// range, 2.5 cheaper near one of the section's notes in previous (may be null).
float sectionNoteCost(std::int32_t note, std::int32_t section, const PartNotes* previous) noexcept;

// Turns held MIDI notes (ascending) into divisi notes per section: folds them into 36..86, keeps
// at most the six lowest and six highest, and assigns them to the sections from the bass up at
// the least cost. previous, when not null, is the last assignment and keeps voices in place.
void assignHeldNotesToSections(const std::int32_t* notes, std::int32_t count, const HeldNoteOptions& options,
                               PartNotes& out, const PartNotes* previous) noexcept;

inline constexpr std::uint8_t kNoDivisiGroup = 255; // the singer sings nothing

// Divides one section's singers into up to three divisi groups, one per sung note, the first
// taking firstShare (0 = as equal as possible, 1 = all but one singer per other group).
// groupOfSinger receives a group for each of the first min(singers, its size) singers.
void splitDivisi(std::int32_t singers, std::int32_t parts, bool divisiOn, float firstShare,
                 std::span<std::uint8_t> groupOfSinger, std::array<std::int32_t, 3>& groupSizes) noexcept;

// Puts a stage layout into its default state: every slot at (0, 3.0, 1.6) facing (0, -1, 0),
// section centres, section counts and drag offsets zero.
StageLayout& initVoiceSlots(StageLayout& layout) noexcept;

} // namespace torvalune
