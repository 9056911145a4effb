#pragma once

#include "settings/dsp/Biquad.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// The lead's pitch over one analysis hop.
struct PitchRecord
{
    float pitchHz = 0.0f; // 0 = unvoiced
    float clarity = 0.0f;
    float level = 0.0f;
    std::uint8_t weak = 0; // the hop was a breath (weakly voiced)
};

// One glottal period of the lead (voiced), or a 5 ms stretch of it (unvoiced).
struct PitchMark
{
    double position = 0.0; // engine sample position, fractional
    float period = 0.0f;   // samples
    float amplitude = 0.0f; // the lead level of the hop
    bool voiced = false;
    bool weak = false; // unvoiced marks only: the hop was a breath
};

// The last 2^19 samples of the live lead (about eleven seconds at 48 kHz), a copy low-passed
// just above its fundamental, a pitch record per analysis hop and a ring of pitch marks, one per
// glottal period, for the voices that re-voice the lead.
//
// Positions are engine samples since the last reset. Every ring index is masked, so reads far
// in the past or before the start see old or zero samples, never memory outside the rings.
//
// Threads: prepare allocates; everything else runs on the engine's thread (audio thread live)
// and allocates, locks and waits for nothing. The voices read the public state on the same
// thread after the step has pushed and marked.
struct LeadInput
{
    static constexpr std::int64_t kRingSize = std::int64_t{1} << 19;
    static constexpr std::int64_t kRingMask = kRingSize - 1;
    static constexpr std::int64_t kRecordCount = 4096;
    static constexpr std::int64_t kMarkCount = 16384;
    static constexpr std::int64_t kMaxMarkLag = std::int64_t{1} << 17; // samples behind the newest
    static constexpr std::int64_t kMaxSkippedHops = 16;

    double sampleRate = 48000.0;
    std::int32_t hop = 192;
    float unvoicedStep = 240.0f; // 5 ms: the mark spacing while unvoiced
    std::vector<float> raw;      // clamped to [-4, 4]
    std::vector<float> filtered; // raw through both band filters
    std::vector<PitchRecord> records;
    std::vector<PitchMark> marks;
    std::int64_t written = 0;
    std::int64_t lastRecord = -1;
    std::int64_t marksWritten = 0;
    Biquad bandFilter1; // Q 0.54
    Biquad bandFilter2; // Q 1.31; together a fourth-order low-pass at bandHz
    float bandHz = 300.0f;
    double lastMark = 0.0;
    double lastPeriod = 0.0; // last mark-to-mark distance, 0 after an onset
    std::vector<double> correlations; // scratch of the mark search
    float lastStep = 240.0f;
    bool lastVoiced = false;
    float levelPeak = 0.02f; // decaying peak of the lead level, floor 0.004
    float voicedPeak = 0.0f;
    float levelDecay = 1.0f;  // per hop, -0.5 dB per second
    float heldPitch = 0.0f;   // held against octave and twelfth jumps
    std::int32_t holdCount = 0;
    std::int32_t unvoicedHops = 0;
    std::array<float, 128> histogram{}; // decaying count of voiced hops per MIDI note
    float histogramTotal = 0.0f;
    float histogramDecay = 1.0f; // per hop, time constant 4 s
    PitchRecord defaultRecord{};

    // Sizes everything for a rate and an analysis hop (at least 1), builds the voices' window
    // table, then resets. Allocates.
    void prepare(double rate, std::int32_t analysisHop);

    // Empty rings and records, no marks, filters at 300 Hz with cleared states.
    void reset() noexcept;

    // Appends n lead samples (non-finite ones as 0). Audio thread.
    void push(const float* samples, std::int32_t n) noexcept;

    // One analysis frame of the lead at hopIndex (ignored when negative). Audio thread.
    void pushFrame(std::int64_t hopIndex, float f0, float clarity, float level, bool weak) noexcept;

    // Extends the pitch marks as far as the samples and the analysed hops reach. Audio thread.
    void markPitch() noexcept;

    // The record of the hop nearest to position, limited to the records kept; the all-zero
    // record before the first one.
    PitchRecord pitchAt(double position) const noexcept;

    // The median MIDI note of the voiced hops of the last seconds; 60 when there were none.
    float medianNote() const noexcept;

    // Offset in samples from centre to the energy centroid of one period of raw around it.
    double periodPhase(double centre, float period) const noexcept;

    float rawAt(std::int64_t i) const noexcept { return raw[static_cast<std::size_t>(i & kRingMask)]; }

private:
    void designBandFilters(float frequency) noexcept;
    PitchMark nextVoicedMark(double c, const PitchRecord& r, bool& stop) noexcept;
};

} // namespace torvalune
