#pragma once

#include "analysis/analyser/AnalyzerSink.h"
#include "settings/dsp/Biquad.h"
#include "analysis/analyser/NoteTracker.h"
#include "analysis/analyser/PhonemeTracker.h"
#include "analysis/analyser/VibratoTracker.h"
#include "settings/dsp/LpcAnalyser.h"
#include "settings/dsp/PitchDetector.h"

#include <cstdint>
#include <vector>

namespace torvalune {

// Streaming analysis of a mono lead vocal, fed in blocks of any size: one AnalysisFrame per hop
// of about 4 ms, phoneme events, note starts and ends and level-gate changes, all delivered to an
// AnalyzerSink inside process(). The frame of hop k comes once hop k + 5 has completed.
//
// prepare() allocates every buffer; process() and reset() then allocate nothing, take no lock and
// make no system call (the engine runs its analyser on the audio thread). One thread drives one
// analyser.
class VocalAnalyser
{
public:
    static constexpr std::int32_t kLookaheadHops = 5;
    static constexpr std::int32_t kBandRingSize = 64;
    static constexpr std::int32_t kPitchRingSize = 2048;

    VocalAnalyser() = default;

    // Configures everything for the rate and resets. Allocates. A rate that is not a positive
    // finite number is taken as 48000 Hz.
    void prepare(double sampleRate);

    // Analyses count samples; the sink (may be null) is called for every hop completed inside the
    // block. Does nothing before prepare(). Audio thread.
    void process(const float* samples, std::int32_t count, AnalyzerSink* sink) noexcept;

    // Clears the running state for a new signal at the same rate; hop indices restart at 0. The
    // frozen formant scale survives. Audio thread.
    void reset() noexcept;

    double sampleRate() const noexcept { return sampleRate_; }
    std::int32_t hop() const noexcept { return hop_; }
    std::int32_t latency() const noexcept { return latency_; } // samples, round(0.09 x rate)
    std::int32_t lookahead() const noexcept { return lookahead_; }
    float hopRate() const noexcept { return hopRate_; }
    std::int32_t decimation() const noexcept { return decimation_; }
    double decimatedRate() const noexcept { return decimatedRate_; }
    std::int64_t hopsCompleted() const noexcept { return hopIndex_; }

    // The speaker's formant scale (measured F3 over a reference, 0.88..1.32).
    float formantScale() const noexcept { return formantScale_; }
    // A scale > 0 stops the learning and is used from the next reset on; 0 learns again.
    float frozenFormantScale() const noexcept { return frozenScale_; }
    void setFrozenFormantScale(float scale) noexcept { frozenScale_ = scale; }

    // True while the input level gate is open.
    bool inputActive() const noexcept { return active_; }
    float tuning() const noexcept { return tuning_; } // cents, -100..100

private:
    void analyseHop(std::int64_t k, AnalyzerSink& sink) noexcept;
    float bandPower(std::int32_t band, std::int64_t hopIndex) const noexcept;

    double sampleRate_ = 48000.0;
    std::int32_t hop_ = 192;
    std::int32_t latency_ = 4320;
    std::int32_t lookahead_ = 960;
    float hopRate_ = 250.0f;

    Biquad highPass_;     // 50 Hz high-pass
    Biquad airBand_;      // 5 kHz high-pass
    Biquad presenceBand_; // 3 kHz band-pass
    Biquad lowBand_;      // 450 Hz low-pass

    // Per-hop mean power of the full, air, presence and low bands.
    float bandRings_[4][kBandRingSize] = {};
    float sums_[4] = {};
    std::int32_t hopSamples_ = 0;
    std::int64_t hopIndex_ = 0;

    std::int32_t decimation_ = 3;
    std::int32_t decimationCounter_ = 0;
    double decimatedRate_ = 16000.0;
    Biquad antiAlias1_;
    Biquad antiAlias2_;

    // Every decimated sample is written at w and w + 2048 so the latest window is contiguous.
    std::vector<float> pitchRing_;
    std::int32_t pitchRingSize_ = kPitchRingSize;
    std::int32_t pitchWrite_ = 0;

    PitchDetector pitchDetector_;
    LpcAnalyser lpc_;

    float peak_ = -30.0f;  // dB
    float floor_ = -80.0f; // dB
    float fall_ = 3.0f / 250.0f;
    float rise_ = 1.5f / 250.0f;

    VibratoTracker vibrato_;
    NoteTracker notes_;
    PhonemeTracker phonemes_;

    std::int32_t holdHops_ = 62;
    std::int32_t gatedHops_ = 100000;
    bool active_ = false;

    float meanCos_ = 1.0f;
    float meanSin_ = 0.0f;
    float tuning_ = 0.0f;
    float minTuningWeight_ = 0.0f;
    float lastMidi_ = 0.0f;
    std::int32_t stableHops_ = 0;

    bool voicedBefore_ = false;

    float formantScale_ = 1.08f;
    float meanLnF3_ = 7.89297f; // ln 2678.4
    float frozenScale_ = 0.0f;

    float f1s_ = 600.0f;
    float f2s_ = 1200.0f;
    float f3s_ = 2500.0f;
    float f1Ring_[3] = {600.0f, 600.0f, 600.0f};
    float f2Ring_[3] = {1200.0f, 1200.0f, 1200.0f};
    std::int32_t formantRingIndex_ = 0;
};

} // namespace torvalune
