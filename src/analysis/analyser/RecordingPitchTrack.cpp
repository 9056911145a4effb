/*
 * Works through a whole recording in one pass: it low-passes a copy, interpolates that down to 16
 * kHz and moves a detector window along it in 10 ms steps. A frame's voicing depends on its level
 * against the recording's peak, on the detector's clarity and on the frame before, so the peak
 * must be known first and the frames taken in order.
 */
#include "analysis/analyser/RecordingPitchTrack.h"

#include "settings/dsp/Biquad.h"
#include "settings/dsp/PitchDetector.h"

#include <cmath>

namespace torvalune {
namespace {

constexpr double kTrackRate = 16000.0;
constexpr std::size_t kFrameStep = 160; // 10 ms at 16 kHz

} // namespace

void trackPitch(const std::vector<float>& recording, double sampleRate, std::vector<float>& f0,
                std::vector<float>& clarity)
{
    f0.clear();
    clarity.clear();
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate))
        return;

    // Anti-alias low-pass before resampling to 16 kHz.
    std::vector<float> filtered = recording;
    // Two sections in series cut more steeply than one; the 7 kHz corner leaves room below the 8
    // kHz limit of the new rate.
    Biquad first;
    Biquad second;
    designLowPass(first, 7000.0f, 0.54f, static_cast<float>(sampleRate));
    designLowPass(second, 7000.0f, 1.31f, static_cast<float>(sampleRate));
    for (float& s : filtered)
        s = second.process(first.process(s));

    const std::size_t count = filtered.size();
    const auto n = static_cast<std::size_t>(static_cast<double>(count) * kTrackRate / sampleRate);
    if (n == 0)
        return;
    std::vector<float> resampled(n);
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
    {
        // Linear interpolation: at 44.1 kHz, output 1 falls at 2.756, between samples 2 and 3. A
        // position without a right neighbour stays 0.
        const double x = static_cast<double>(i) * sampleRate / kTrackRate;
        const auto k = static_cast<std::size_t>(x);
        float value = 0.0f;
        if (k + 1 < count)
            value = filtered[k] + static_cast<float>(x - static_cast<double>(k)) * (filtered[k + 1] - filtered[k]);
        resampled[i] = value;
        peak = std::fmax(peak, std::fabs(value));
    }

    PitchDetector detector;
    detector.setup(kTrackRate, 60.0f, 1100.0f, 40.0f);
    const auto windowSize = static_cast<std::size_t>(detector.windowSize());
    std::vector<float> window(windowSize);
    f0.reserve(n / kFrameStep + 1);
    clarity.reserve(n / kFrameStep + 1);
    bool voicedBefore = false;
    for (std::size_t c = 0; c < n; c += kFrameStep)
    {
        // Signed, because the first windows begin before the recording; positions outside it are
        // read as silence.
        const auto begin = static_cast<std::ptrdiff_t>(c) - static_cast<std::ptrdiff_t>(windowSize / 2);
        double sumSquares = 0.0;
        for (std::size_t j = 0; j < windowSize; ++j)
        {
            const std::ptrdiff_t at = begin + static_cast<std::ptrdiff_t>(j);
            const float value = at >= 0 && at < static_cast<std::ptrdiff_t>(n) ? resampled[static_cast<std::size_t>(at)] : 0.0f;
            window[j] = value;
            sumSquares += static_cast<double>(value) * value;
        }
        const double rms = std::sqrt(sumSquares / static_cast<double>(windowSize));
        const PitchEstimate estimate = detector.detect(window.data());
        // The level limit is about 50 dB below the peak. Clarity must pass 0.62 to start voicing
        // but only 0.45 to continue, which prevents flicker.
        const bool voiced = rms / std::fmax(peak, 1e-6f) > 0.003 && estimate.f0 > 0.0f
                            && estimate.clarity > (voicedBefore ? 0.45f : 0.62f);
        voicedBefore = voiced;
        f0.push_back(voiced ? estimate.f0 : 0.0f);
        clarity.push_back(estimate.clarity);
    }
}

} // namespace torvalune
