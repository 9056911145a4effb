#pragma once

#include "analysis/partwriter/ArrangedTake.h"
#include "analysis/partwriter/ChordVoicer.h"
#include "analysis/theory/MusicTheory.h"
#include "analysis/records/VocalAnalysis.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// One entry of a beam column: a voicing, the cheapest accumulated cost of a path ending in it,
// and the index of its predecessor in the previous column (-1 in the first column).
struct BeamState
{
    std::uint32_t voicing = kRestingVoicing; // packed
    float cost = 0.0f;
    std::int32_t back = -1;
};

inline constexpr std::int32_t kBeamCandidates = 160; // candidates kept per segment
inline constexpr std::int32_t kBeamWidth = 24;       // states kept per column

// Writes one take: cuts the analysis's notes (the harmony line) into segments of one note over one
// chord, chooses a voicing per segment by a beam search over the voicer's candidates (avoiding the
// voicings of finishedTakes, whose null entries are skipped), adds passing notes and divisi notes.
// A pure function of its inputs and seed; the voicer is scratch. Worker thread.
ArrangedTake writeTake(ChordVoicer& voicer, const VocalAnalysis& analysis, const std::vector<ChordEvent>& chords,
                       const Key& key, std::uint8_t style, std::int32_t takeNumber, std::uint64_t seed,
                       float conductor, std::uint8_t divisi, float density, std::int32_t melody,
                       const std::vector<const ArrangedTake*>& finishedTakes);

struct WrittenTakes
{
    std::array<ArrangedTake, 4> takes;            // take list order 0..3
    std::array<std::int32_t, 4> order = {0, 1, 2, 3}; // take indices, best score first
};

// Writes and scores the four takes of an arrangement, retrying a take (up to three attempts) while
// it has notes out of range or voice crossings, and orders them by score. melody: -2 the style
// decides, -1 nobody, 0..3 the section carrying the lead's tune; divisi 0 off, 1 auto, 2 on.
// Worker thread; the voicer is scratch and must not be shared with a concurrent call.
WrittenTakes writeTakes(ChordVoicer& voicer, const VocalAnalysis& analysis, const std::vector<ChordEvent>& chords,
                        const Key& key, std::uint8_t style, std::uint64_t seed, float conductor,
                        std::uint8_t divisi, float density, std::int32_t melody);

} // namespace torvalune
