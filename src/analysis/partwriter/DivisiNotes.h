#pragma once

#include "analysis/partwriter/ArrangedTake.h"
#include "analysis/partwriter/ChordVoicer.h"
#include "analysis/theory/MusicTheory.h"

#include <cstdint>

namespace torvalune {

// What the sections actually sing for a voicing: the voicing notes plus octave doublings and
// neighbouring chord tones, by the context's divisi mode, conductor strength and density and the
// unadjusted style's thresholds. The voicer is used only for its tone set. Audio thread.
void divisiNotesForVoicing(const ChordVoicer& voicer, const Voicing& voicing,
                           const VoicingContext& context, std::uint8_t styleIndex, PartNotes& out) noexcept;

inline constexpr std::uint8_t kFollowCustom = 14;

// The note a section sings when it follows the lead at the follow mode's interval (0 "Off" ..
// 14 "Custom", custom being the section's custom value in both semitones and scale steps).
// Diatonic modes move by scale steps; free mode keeps the lead's inflection and only clamps to
// 24..108, otherwise the note is fitted into the section's range. Returns -1 when the section
// does not follow (mode 0, an unknown mode, or no lead). Audio thread.
std::int32_t followNote(std::int32_t leadPitch, std::uint8_t mode, std::int32_t custom, const Key& key,
                        bool diatonic, std::int32_t section, bool free) noexcept;

} // namespace torvalune
