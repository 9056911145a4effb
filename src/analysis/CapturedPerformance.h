#pragma once

#include "analysis/partwriter/ArrangedTake.h"
#include "analysis/theory/MusicTheory.h"
#include "analysis/records/VocalAnalysis.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvalune {

class CaptureAnalyser;

// The arrangement request: the arrangement fields of the choir settings plus the typed lyrics,
// typed chords and recorded chords. Plain value.
struct TakeOptions
{
    std::uint8_t style = 4;          // ChoirStyle index 0..13
    std::int32_t key = -1;           // -1 detect; 0..11 pitch class of the key's root
    std::uint8_t scale = 0;          // 0..9, used only when key is 0..11
    std::uint64_t seed = 0x6b2f94d7;
    float conductor = 0.5f;          // 0..1
    std::uint8_t divisi = 1;         // 0 off, 1 auto, 2 on
    float density = 1.0f;            // 0..1
    std::int32_t melody = -2;        // -2 auto, -1 nobody, 0..3 soprano, alto, tenor, bass
    std::string typedLyrics;
    std::string typedChords;
    double secondsPerChord = 2.0;
    std::vector<ChordEvent> recordedChords; // sample times at the performance's rate
    bool copyRuns = false;           // the harmony follows every note of the lead, runs included
};

// A stretch of the performance, in samples; end exclusive. delay is 0 where a list does not use it.
struct TimeWindow
{
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t delay = 0;
};

// Values of CapturedPerformance::chordSource.
enum : std::uint8_t
{
    kChordsImplied = 0,
    kChordsTyped = 1,
    kChordsRecorded = 2,
    kChordsSideChain = 3,
};

// The text shown for a chord source; values above 3 show the text of 3.
const char* chordSourceName(std::uint8_t source) noexcept;

// One learned or typed lead performance with everything the choir sings with it. Made on the
// worker thread by one of the makers below, complete when the maker returns; single owner.
// Times are samples at sampleRate.
struct CapturedPerformance
{
    double sampleRate = 48000.0;
    std::int64_t hostStart = 0;      // host timeline sample of sample 0; set by the processor
    VocalAnalysis analysis;
    Key key;                         // the key the arrangement uses
    float keyConfidence = 0.0f;      // 1 when the key was given
    Key detectedKey;
    float detectedKeyConfidence = 0.0f;
    std::uint16_t uncertainNotes = 0; // 12-bit pitch-class mask of the key detection
    std::vector<TimeWindow> gapWindows;    // phrase tails that fit into the silence after them
    std::vector<TimeWindow> tailWindows;   // the last at most 2.5 s of each phrase
    std::vector<TimeWindow> phraseWindows; // each phrase from its first note to its end
    double typicalNoteInterval = 0.45; // seconds, median onset interval inside phrases
    std::vector<SungNote> harmonyNotes; // the melody line the part writer harmonises
    std::vector<ChordEvent> chords;
    float chordConfidence = 0.0f;
    std::uint8_t chordSource = kChordsImplied;
    std::array<ArrangedTake, 4> takes{};
    std::array<std::int32_t, 4> takeOrder{0, 1, 2, 3}; // best first
    TakeOptions options;
    bool fromTypedLyrics = false;
    // Filled in by the choir engine when the performance is handed to it.
    std::uint64_t fingerprint = 0;
    bool bandLevelsPresent = false;
    float voicedLevel = 0.05f;

    // Decides key and chords, writes the four takes and derives the windows. Every maker ends
    // with it.
    void arrange();

    // The summary shown to the user; numbers in the C notation whatever the process locale.
    std::string summaryText() const;
};

// Analyses a whole buffer.
std::unique_ptr<CapturedPerformance> performanceFromAudio(const float* samples, int count,
                                                          double sampleRate,
                                                          const TakeOptions& options);

// Finishes an analysis that ran while the capture was recorded.
std::unique_ptr<CapturedPerformance> performanceFromCapture(const float* samples, int count,
                                                            double sampleRate,
                                                            const TakeOptions& options,
                                                            CaptureAnalyser& analyser);

// Half a second per syllable on MIDI note 60.
std::unique_ptr<CapturedPerformance> performanceFromTypedLyrics(const std::string& text,
                                                                double sampleRate,
                                                                const TakeOptions& options);

// Re-arranges a kept analysis; applyWords puts the options' typed lyrics on it first.
std::unique_ptr<CapturedPerformance> performanceFromAnalysis(const VocalAnalysis& analysis,
                                                             const TakeOptions& options,
                                                             bool applyWords);

// Joins the notes of a run into the note before them: a joined note is absorbed when it is
// shorter than 0.12 s, or has the same pitch, and follows within 0.12 s.
std::vector<SungNote> mergeRunNotes(const std::vector<SungNote>& notes, double sampleRate);

} // namespace torvalune
