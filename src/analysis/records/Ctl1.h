#pragma once

#include "analysis/records/VocalAnalysis.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace torvalune {

// The CTL1 text form of a VocalAnalysis: header, lyrics, phoneme events and notes, one record a
// line. Frames, syllables and phrases are not stored. Numbers are written and read in the C
// notation whatever the process locale.

// Limits of what readCtl1 accepts. The text comes back from a host's saved state, so every size
// that leads to an allocation (here or in synthesizeFrames afterwards) is bounded.
inline constexpr double kCtl1MinSampleRate = 1000.0;
inline constexpr double kCtl1MaxSampleRate = 1000000.0;
inline constexpr std::int32_t kCtl1MaxHop = 65536;
// Frames that length and hop imply (length / hop + 1): 2^20 frames of 72 bytes, about 70
// minutes at the analyser's 4 ms hop.
inline constexpr std::int64_t kCtl1MaxFrames = std::int64_t{1} << 20;
// The timeline in seconds (length / sample rate): a capture is at most 180 s, so four hours is
// generous; without it a low rate and a long hop would pass the frame bound with a timeline of
// years, and the typed chords laid over it would run into millions.
inline constexpr double kCtl1MaxSeconds = 4.0 * 3600.0;
inline constexpr std::size_t kCtl1MaxEvents = std::size_t{1} << 20;
inline constexpr std::size_t kCtl1MaxNotes = std::size_t{1} << 20;
inline constexpr std::size_t kCtl1MaxLyricsBytes = std::size_t{1} << 20;

// The same analysis always gives the same bytes (the text is hashed to identify a timeline).
std::string writeCtl1(const VocalAnalysis& analysis);

// Fills the analysis from a CTL1 text: its lyrics, events and notes and, from the header, its
// sample rate, hop and length; then rebuilds syllables and phrases. Frames are left as they were.
// Returns false, leaving the analysis untouched, when the text has no header line, is cut off
// inside its last line, holds a header or value out of range (see the limits above; a number
// beyond its field's range counts too) or events or notes out of ascending start order (see the
// overload below for the reason). A text this system wrote is always accepted, and writing what
// was read gives a text that reads back to the same bytes.
bool readCtl1(VocalAnalysis& analysis, const std::string& text);

// Like readCtl1, with a sentence saying why a text was refused ("" on success).
bool readCtl1(VocalAnalysis& analysis, const std::string& text, std::string& error);

} // namespace torvalune
