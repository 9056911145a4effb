#pragma once

#include "analysis/AnalyzerSink.h"
#include "analysis/VocalAnalyser.h"
#include "analysis/VocalAnalysis.h"

#include <cstdint>
#include <memory>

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

} // namespace torvalune
