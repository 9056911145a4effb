#pragma once

#include "analysis/theory/MusicTheory.h"
#include "settings/dsp/FftPlan.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// Follows the chord played on the side-chain input. Every 4096 samples it analyses the last 8192:
// a Hann-windowed spectrum from 70 Hz to 2 kHz folded into a 12-bin chroma and a bass chroma
// (partials below 260 Hz), both smoothed, then the best of seven chord types on twelve roots.
// A new chord replaces a confident current chord only after winning two frames in a row.
//
// Threading: used by one thread at a time. prepare allocates (call it when the owner is
// prepared); push and reset run on the audio thread and allocate nothing.
class ChromaAnalyser
{
public:
    static constexpr std::int32_t kFrameSize = 8192;
    static constexpr std::int32_t kHop = 4096;

    // Builds the 8192-point plan; allocates.
    ChromaAnalyser();

    // Sizes the buffers for the rate (Hz) and resets. A rate that is not above 0 keeps 48 kHz.
    void prepare(double sampleRate);
    // Clears the audio history, the chromas, the confidence and the level; the current and
    // candidate chords keep their values. Audio thread.
    void reset() noexcept;
    // Feeds samples; runs one analysis every hop. Does nothing before prepare. Audio thread.
    void push(const float* samples, std::int32_t count) noexcept;

    // The reported chord (bass always -1); its confidence field carries confidence() as of the
    // last frame that reached the chord search.
    const Chord& currentChord() const noexcept { return currentChord_; }
    // Internal smoothed confidence 0..1; halves per silent frame.
    float confidence() const noexcept { return confidence_; }
    // RMS of the last frame's raw samples.
    float level() const noexcept { return level_; }
    // Smoothed pitch-class energy, the loudest bin near 1.
    const std::array<float, 12>& chroma() const noexcept { return chroma_; }
    const std::array<float, 12>& bassChroma() const noexcept { return bassChroma_; }

private:
    void analyseFrame() noexcept;

    FftPlan plan_;
    double sampleRate_ = 48000.0;
    std::vector<float> ring_;
    std::vector<float> re_;
    std::vector<float> im_;
    std::vector<float> window_;
    std::int32_t writePos_ = 0; // next ring slot, which holds the oldest sample
    std::int32_t samplesSinceFrame_ = 0;
    std::int32_t hop_ = kHop;
    std::array<float, 12> chroma_{};
    std::array<float, 12> bassChroma_{};
    Chord currentChord_;
    Chord candidateChord_;
    float confidence_ = 0.0f;
    float level_ = 0.0f;
    std::int32_t candidateCount_ = 0;
};

} // namespace torvalune
