#pragma once

#include "analysis/analyser/AnalyzerSink.h"
#include "analysis/analyser/VocalAnalyser.h"
#include "analysis/records/VocalAnalysis.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace torvalune {

// Analyses a lead vocal while it is captured and finishes the analysis when the capture ends.
// The streaming pass (feed, then the rest in finish) only teaches the analyser the singer's
// formant scale; finish then analyses the whole capture again with that scale frozen and
// cleans the result up (notes, stops, diphthongs, syllables and phrases).
//
// Worker thread only: it allocates freely. feed and finish take the same buffer, from the
// capture's first sample.
class CaptureAnalyser
{
public:
    // Samples analysed per streaming step.
    static constexpr std::int32_t kBlockSize = 4096;

    explicit CaptureAnalyser(double sampleRate);
    CaptureAnalyser(const CaptureAnalyser&) = delete;
    CaptureAnalyser& operator=(const CaptureAnalyser&) = delete;

    // Analyses every whole 4096-sample block after those already consumed; a shorter remainder
    // waits for the next call or for finish.
    void feed(const float* samples, std::int32_t captured);

    // Samples of the capture analysed by the streaming pass (a multiple of 4096 while capturing).
    std::int32_t consumed() const noexcept { return consumed_; }
    double sampleRate() const noexcept { return sampleRate_; }

    // The finished analysis of the count samples. Call once; the analyser is not fed afterwards.
    VocalAnalysis finish(const float* samples, std::int32_t count);

private:
    double sampleRate_;
    VocalAnalyser analyser_;
    VocalAnalysis streaming_;
    CollectorSink collector_;
    std::int32_t consumed_ = 0;
};

std::unique_ptr<CaptureAnalyser> makeCaptureAnalyser(double sampleRate);

// Releases the analyser and its buffers; the pointer becomes empty.
void destroyCaptureAnalyser(std::unique_ptr<CaptureAnalyser>& analyser) noexcept;

// The finished analysis of a whole buffer, as a capture analyser fed nothing would give it.
VocalAnalysis analyseVocal(const float* samples, std::int32_t count, double sampleRate);

// The clean-up steps of finish, in the order finish runs them (with rebuildPhrases between the
// event steps). Times are samples at sampleRate.

// Drops notes shorter than 70 ms, or a one-semitone wobble into a joined note (a dropped note
// close to the next one is absorbed by it), then joins a repeated pitch into the note before.
std::vector<SungNote> cleanShortNotes(std::vector<SungNote> notes, double sampleRate);

// Replaces trills and wide vibrato sung as runs of short alternating notes by notes segmented
// from the median-filtered pitch of the analysis's frames.
std::vector<SungNote> regroupTrills(const std::vector<SungNote>& notes, const VocalAnalysis& analysis);

// Stable sort by start, a leading SIL event when none starts at 0, and of events with equal
// starts only the last.
void sortCaptureEvents(std::vector<PhonemeEvent>& events);

// Fricatives too short to be heard as such become stops or merge into a short fricative just
// before them. Needs the durations set by rebuildPhrases; removes the merged events.
void shortFricativesToStops(std::vector<PhonemeEvent>& events, double sampleRate);

// Decides each vowel event's phoneme from the frames' vowel votes, as a diphthong when its
// start and end vote differently and it lasts longer than 120 ms.
void resolveVowels(VocalAnalysis& analysis);

// Each note's mean cents, loudness and (when enough frames carry it) vibrato from its frames.
void noteStatistics(VocalAnalysis& analysis);

} // namespace torvalune
