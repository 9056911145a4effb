#pragma once

#include "analysis/theory/MusicTheory.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// One stretch of melody to harmonise: how much each pitch class 0..11 is sung in [start, end).
struct DegreeWindow
{
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::array<float, 12> weight{};
};

// Reward for using a scale degree (0 = I ... 6 = vii), added at every window.
extern const std::array<float, 7> degreeBias;
// Reward for moving from the row degree to the column degree.
extern const std::array<std::array<float, 7>, 7> degreeTransitions;

// The diatonic triad on a degree; in a minor-like key the triad on V is made major when the raised
// seventh was heard. Audio thread.
Chord degreeTriad(const Key& key, std::int32_t degree, bool raisedSeventh) noexcept;

// How well a pitch class sits on a chord: 1.0 root, 0.85 third, 0.8 fifth, otherwise -0.25 when
// it is in the key and -1.0 when it is not. Audio thread.
float chordToneWeight(const Key& key, const Chord& chord, std::int32_t pitchClass) noexcept;

// Chooses one degree per window among candidates (a Viterbi search over the bias and transition
// tables) so that the triads fit the sung pitch classes; chords holding an uncertain pitch class
// (bit p of uncertainNotes) are penalised. Fills out with one degree per window and returns the
// mean fit (sung-weighted chord-tone weight) of the chosen path. Candidate degrees are taken
// modulo 7. No windows gives an empty out and 0; no candidates gives I for every window and 0.
float voiceProgression(const std::vector<DegreeWindow>& windows, const Key& key, bool raisedSeventh,
                       std::uint16_t uncertainNotes, const std::vector<std::int32_t>& candidates,
                       std::vector<std::int32_t>& out);

} // namespace torvalune
