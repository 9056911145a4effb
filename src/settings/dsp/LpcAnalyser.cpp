/*
 * Estimates formants from a window of samples by fitting an all-pole filter and reading the peaks
 * of its spectrum. The setup step fixes the window length and filter order from the sample rate
 * and tabulates the taper and the sines and cosines, so the per-window step needs no trigonometry.
 * That step overwrites the shared work buffers, so one object cannot serve two threads at once. It
 * leaves early, with the result still marked invalid, when a stage finds nothing usable.
 */
#include "settings/dsp/LpcAnalyser.h"

#include <algorithm>
#include <cmath>

namespace torvalune {
namespace {

constexpr int kMaxPeaks = 8;
constexpr float kLowestHz = 150.0f;
constexpr float kHzPerBin = 38.188976f; // 4850 / 127

std::int32_t roundHalfAway(double value) noexcept
{
    // NaN would pass through the clamp, and converting it to an integer is undefined; the 1e9
    // limits below keep the rest inside 32 bits.
    if (!(value == value))
        return 0;
    return static_cast<std::int32_t>(std::round(std::clamp(value, -1.0e9, 1.0e9)));
}

} // namespace

void LpcAnalyser::setup(double sampleRate, float windowMs)
{
    sampleRate_ = sampleRate;
    windowSize_ = std::max(0, roundHalfAway(static_cast<double>(windowMs) * sampleRate * 0.001));
    // About one coefficient per kHz plus two: 8000 Hz gives 10, 11025 Hz gives 13, and 16000 Hz or
    // more gives 18.
    order_ = std::clamp(roundHalfAway(sampleRate / 1000.0) + 2, 10, 18);

    const std::size_t n = static_cast<std::size_t>(windowSize_);
    const std::size_t taps = static_cast<std::size_t>(order_ + 1);
    window_.assign(n, 1.0f);
    // Hamming; a one-sample window (no span to taper over) keeps weight 1.
    if (n > 1)
    {
        constexpr float twoPi = 6.28318530717958647692f;
        // Dividing by n - 1 makes the taper symmetric, with weight 0.08 at both ends.
        const float span = static_cast<float>(n - 1);
        for (std::size_t i = 0; i < n; ++i)
            window_[i] = 0.54f - 0.46f * std::cos(twoPi * static_cast<float>(i) / span);
    }
    frame_.assign(n, 0.0f);
    autocorrelation_.assign(taps, 0.0f);
    coefficients_.assign(taps, 0.0f);
    scratch_.assign(taps, 0.0f);
    envelope_.assign(kEnvelopeBins, 0.0f);

    cosines_.assign(kEnvelopeBins * taps, 0.0f);
    sines_.assign(kEnvelopeBins * taps, 0.0f);
    const float rate = static_cast<float>(sampleRate);
    for (int j = 0; j < kEnvelopeBins; ++j)
    {
        const float hz = kLowestHz + static_cast<float>(j) * 4850.0f / 127.0f;
        const float angle = hz * 6.28318530717958647692f / rate;
        for (std::size_t k = 0; k < taps; ++k)
        {
            const float phase = static_cast<float>(k) * angle;
            cosines_[static_cast<std::size_t>(j) * taps + k] = std::cos(phase);
            sines_[static_cast<std::size_t>(j) * taps + k] = std::sin(phase);
        }
    }
}

FormantEstimate LpcAnalyser::analyse(const float* x) noexcept
{
    FormantEstimate result;
    const std::int32_t n = windowSize_;
    const std::int32_t p = order_;
    // Before setup the work buffers are empty: nothing is analysed.
    if (n <= 0 || window_.size() != static_cast<std::size_t>(n))
        return result;

    float* y = frame_.data();
    // Starting from x[0] itself leaves 0.03 x[0] as the first difference, not a full-size step
    // from an assumed zero.
    float prev = x[0];
    float energy = 0.0f;
    for (std::int32_t i = 0; i < n; ++i)
    {
        y[i] = (x[i] - 0.97f * prev) * window_[static_cast<std::size_t>(i)];
        prev = x[i];
        energy += y[i] * y[i];
    }
    // Written to fail on NaN too: a non-finite frame gives the empty result.
    if (!(energy >= 1e-9f) || !std::isfinite(energy))
        return result;

    float* r = autocorrelation_.data();
    for (std::int32_t k = 0; k <= p; ++k)
    {
        float sum = 0.0f;
        // A lag of n or more has no overlapping samples, so its sum stays 0 when the window is
        // shorter than the order.
        for (std::int32_t i = k; i < n; ++i)
            sum += y[i] * y[i - k];
        r[k] = sum;
    }
    // Raising lag 0 slightly acts like a faint noise floor and keeps the recursion below better
    // conditioned.
    r[0] *= 1.0005f;

    // Levinson-Durbin.
    float* a = coefficients_.data();
    float* tmp = scratch_.data();
    std::fill(a, a + p + 1, 0.0f);
    a[0] = 1.0f;
    float err = r[0];
    // Each pass raises the filter order by one, and err is the prediction error left so far.
    for (std::int32_t k = 1; k <= p; ++k)
    {
        float acc = r[k];
        for (std::int32_t j = 1; j < k; ++j)
            acc += a[j] * r[k - j];
        const float refl = -acc / std::max(err, 1e-12f);
        // The update reads the old coefficients from both ends, so it needs a second buffer: at k
        // = 3, a[1] needs the old a[2] and a[2] the old a[1].
        for (std::int32_t j = 1; j < k; ++j)
            tmp[j] = a[j] + refl * a[k - j];
        for (std::int32_t j = 1; j < k; ++j)
            a[j] = tmp[j];
        a[k] = refl;
        err *= 1.0f - refl * refl;
        // A reflection of magnitude 1 or more leaves no positive error, so the fit is abandoned.
        if (err <= 0.0f)
            return result;
    }

    const std::size_t taps = static_cast<std::size_t>(p + 1);
    float* env = envelope_.data();
    for (int j = 0; j < kEnvelopeBins; ++j)
    {
        const float* c = cosines_.data() + static_cast<std::size_t>(j) * taps;
        const float* s = sines_.data() + static_cast<std::size_t>(j) * taps;
        float re = 0.0f;
        float im = 0.0f;
        for (std::size_t k = 0; k < taps; ++k)
        {
            re += a[k] * c[k];
            im -= a[k] * s[k];
        }
        // The envelope is the inverse of the filter's power, hence the minus sign; the floor caps
        // a bin at about 27.6.
        env[j] = -std::log(std::max(re * re + im * im, 1e-12f));
    }

    float peaks[kMaxPeaks];
    int peakCount = 0;
    for (int l = 1; l < kEnvelopeBins - 1 && peakCount < kMaxPeaks; ++l)
    {
        // Strict on the left but not on the right, so a flat top of two equal bins counts once, at
        // its left bin.
        if (!(env[l] > env[l - 1] && env[l] >= env[l + 1]))
            continue;
        const float den = env[l - 1] - 2.0f * env[l] + env[l + 1];
        float delta = 0.0f;
        // Vertex of the parabola through three bins: values 1, 3, 2 give den -3 and delta 0.167,
        // so a peak at bin 20 lands near 920 Hz.
        if (std::fabs(den) > 1e-9f)
            delta = std::clamp(0.5f * (env[l - 1] - env[l + 1]) / den, -0.5f, 0.5f);
        peaks[peakCount++] = (static_cast<float>(l) + delta) * kHzPerBin + kLowestHz;
    }

    // The first peak at or after index `from` at or above `hz`; -1 when none.
    auto firstFrom = [&](int from, float hz) {
        for (int i = from; i < peakCount; ++i)
            if (peaks[i] >= hz)
                return i;
        return -1;
    };

    // Peaks are stored in rising frequency, so the first match is also the lowest.
    const int first = firstFrom(0, 220.0f);
    if (first < 0 || peaks[first] > 1150.0f)
        return result;
    result.F1 = peaks[first];

    // The second formant must clear the first by 180 Hz and reach 500 Hz: F1 = 300 searches from
    // 500, F1 = 700 from 880.
    const int second = firstFrom(first + 1, std::max(result.F1 + 180.0f, 500.0f));
    // F1 stays filled in on this return, so callers must test valid, not F1.
    if (second < 0 || peaks[second] > 3200.0f)
        return result;
    result.F2 = peaks[second];

    const int third = firstFrom(second + 1, result.F2 + 250.0f);
    if (third >= 0 && peaks[third] <= 4300.0f)
    {
        result.F3 = peaks[third];
        result.f3Measured = 1;
    }
    else
    {
        // F2 = 1200 gives 2500 here, F2 = 2000 gives 2700.
        result.F3 = std::max(result.F2 + 700.0f, 2500.0f);
        result.f3Measured = 0;
    }
    result.valid = 1;
    return result;
}

} // namespace torvalune
