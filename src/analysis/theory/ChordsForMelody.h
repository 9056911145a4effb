#pragma once

#include "analysis/theory/MusicTheory.h"
#include "analysis/theory/ProgressionSearch.h"
#include "analysis/records/VocalAnalysis.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvalune {

// Chords for a sung melody when nobody supplied them: the diatonic triads of the key, with V made
// major in a minor-like key when the raised seventh was heard.

struct ImpliedChordResult
{
    std::vector<ChordEvent> events; // in time order, covering the analysis from sample 0
    float fit = 0.0f;               // 0..1, how well the chosen chords fit the notes
    bool reducedDegrees = false;    // the search over I, IV, V and vi only was used
};

// The live chord follower's state; the voice engine owns one. The owner sets key, raisedSeventh
// and uncertainNotes, and clears hasChord whenever it changes the key.
struct ChordFollower
{
    Key key;
    Chord current;
    bool hasChord = false; // current has been chosen for the present key
    bool raisedSeventh = false;
    std::uint16_t uncertainNotes = 0;
    std::int32_t lastDegree = 0; // 0..6, degree of the last chosen chord
};

// Cuts the notes into windows for the progression search: a window holds the notes that start
// less than maxSpanSeconds after its first note and, unless joined, sing in its phrase. Each
// pitch class weighs its sung length, the window's first note 1.3 times.
std::vector<DegreeWindow> melodyWindows(const VocalAnalysis& analysis, double maxSpanSeconds);

// Harmonises analysis.notes in key offline: one triad per window (all seven degrees, or I, IV, V
// and vi when those fit poorly), merged into chord events whose confidence is the fit. No notes
// gives no events.
ImpliedChordResult impliedChords(const VocalAnalysis& analysis, const Key& key, double maxSpanSeconds,
                                 std::uint16_t uncertainNotes);

// Most chord events a typed list makes: over the longest timeline a saved state holds (four
// hours) that is a step of about 14 ms, far below any musical chord's.
inline constexpr std::size_t kMaxChordListEvents = std::size_t{1} << 20;

// Lays the chords out at secondsPerChord from firstNoteStart, repeating the list until length
// (samples); the first chord also covers the lead-in from sample 0. At most kMaxChordListEvents
// events: the last one allowed runs to length.
std::vector<ChordEvent> chordsFromList(const std::vector<Chord>& chords, double secondsPerChord,
                                       std::int64_t length, double sampleRate, std::int64_t firstNoteStart);

// The chord under a newly sung pitch: keeps the current chord while the pitch is one of its tones
// (unless force) or is outside the key, else chooses the best triad holding the pitch (with
// confidence 0.5). Returns a copy of the follower's chord after the step. Audio thread.
Chord impliedChordForNote(ChordFollower& follower, std::int32_t pitch, bool force) noexcept;

} // namespace torvalune
