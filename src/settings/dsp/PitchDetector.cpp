#include "settings/dsp/PitchDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace torvalune {
namespace {

constexpr int kMaxPeaks = 24;

// A lag or length from a real-valued formula; out-of-range and NaN inputs (a zero or negative
// frequency) saturate instead of overflowing the conversion.
std::int32_t toLag(double value) noexcept
{
    if (!(value == value))
        return 0;
    return static_cast<std::int32_t>(std::clamp(value, -1.0e9, 1.0e9));
}

// Sum of a[i] * b[i] for i < count in f32. Sixteen independent partial sums let the compiler
// keep many multiply-adds in flight (and vectorise) instead of waiting on one addition chain.
float dot(const float* a, const float* b, std::int32_t count) noexcept
{
    float s[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float t[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::int32_t i = 0;
    for (; i + 16 <= count; i += 16)
    {
        for (int lane = 0; lane < 8; ++lane)
            s[lane] += a[i + lane] * b[i + lane];
        for (int lane = 0; lane < 8; ++lane)
            t[lane] += a[i + 8 + lane] * b[i + 8 + lane];
    }
    float tail = 0.0f;
    for (; i < count; ++i)
        tail += a[i] * b[i];
    for (int lane = 0; lane < 8; ++lane)
        s[lane] += t[lane];
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7])) + tail;
}

struct Peak
{
    float value;
    std::int32_t lag;
};

} // namespace

void PitchDetector::setup(double sampleRate, float minHz, float maxHz, float windowMs)
{
    sampleRate_ = sampleRate;
    windowSize_ = std::max(0, toLag(std::round(static_cast<double>(windowMs) * sampleRate * 0.001)));
    minLag_ = std::max(2, toLag(std::floor(sampleRate / static_cast<double>(maxHz))));
    maxLag_ = std::min(toLag(std::ceil(sampleRate / static_cast<double>(minHz))), windowSize_ / 2);
    squareDifference_.assign(static_cast<std::size_t>(std::max(0, maxLag_ + 2)), 0.0f);
    previousLag_ = 0.0f;
}

PitchEstimate PitchDetector::detect(const float* x) noexcept
{
    PitchEstimate result;
    const std::int32_t n = windowSize_;
    const std::int32_t maxLag = maxLag_;

    // Before setup the buffer is empty: nothing to work in, so nothing is detected.
    if (squareDifference_.size() < static_cast<std::size_t>(std::max(0, maxLag + 2)))
    {
        previousLag_ = 0.0f;
        return result;
    }
    float m = 2.0f * dot(x, x, n);
    if (m < 1e-7f || !std::isfinite(m) || maxLag < 0)
    {
        previousLag_ = 0.0f;
        return result;
    }

    // d[k] = 2 r(k) / m(k), m(k) = sum over i < n - k of x[i]^2 + x[i + k]^2.
    float* d = squareDifference_.data();
    for (std::int32_t k = 0; k <= maxLag; ++k)
    {
        if (k > 0)
            m -= x[n - k] * x[n - k] + x[k - 1] * x[k - 1];
        const float r = dot(x, x + k, n - k);
        d[k] = m > 1e-9f ? 2.0f * r / m : 0.0f;
    }

    auto fail = [this] {
        previousLag_ = 0.0f;
        return PitchEstimate{};
    };

    std::int32_t lag = 1;
    while (lag <= maxLag && d[lag] > 0.0f)
        ++lag;
    if (lag > maxLag)
        return fail();

    // Key maxima: the largest value of each positive run after the first non-positive lag.
    Peak peaks[kMaxPeaks];
    int peakCount = 0;
    while (lag <= maxLag && peakCount < kMaxPeaks)
    {
        while (lag <= maxLag && d[lag] <= 0.0f)
            ++lag;
        if (lag > maxLag)
            break;
        std::int32_t top = lag;
        while (lag <= maxLag && d[lag] > 0.0f)
        {
            if (d[lag] > d[top])
                top = lag;
            ++lag;
        }
        if (top >= minLag_ && top < maxLag && d[top] >= d[top - 1] && d[top] >= d[top + 1])
            peaks[peakCount++] = {d[top], top};
    }
    if (peakCount == 0)
        return fail();

    float best = 0.0f;
    for (int i = 0; i < peakCount; ++i)
        best = std::max(best, peaks[i].value);

    int choice = -1;
    if (previousLag_ > 0.0f)
    {
        for (int i = 0; i < peakCount; ++i)
        {
            if (std::fabs(static_cast<float>(peaks[i].lag) - previousLag_) < 0.12f * previousLag_
                && peaks[i].value >= 0.82f * best)
            {
                choice = i;
                break;
            }
        }
        // A kept period whose half or third is as clear was an octave error: take the shorter.
        if (choice > 0)
        {
            const Peak kept = peaks[choice];
            const std::int32_t tolerance = std::max(1, kept.lag / 25);
            for (int j = 0; j < choice; ++j)
            {
                const bool multiple = std::abs(2 * peaks[j].lag - kept.lag) <= tolerance
                                      || std::abs(3 * peaks[j].lag - kept.lag) <= tolerance;
                if (multiple && peaks[j].value >= kept.value - 0.005f && peaks[j].value >= 0.93f * best)
                {
                    choice = j;
                    break;
                }
            }
        }
    }
    if (choice < 0)
    {
        for (int i = 0; i < peakCount; ++i)
        {
            if (peaks[i].value >= 0.93f * best)
            {
                choice = i;
                break;
            }
        }
    }
    if (choice < 0)
        return fail(); // unreachable: best is a peak value

    // A weak choice gives way to a clearly better peak at three or two times its period.
    if (peaks[choice].value < 0.9f)
    {
        const Peak weak = peaks[choice];
        bool moved = false;
        for (int multiple = 3; multiple >= 2 && !moved; --multiple)
        {
            const std::int32_t target = multiple * weak.lag;
            const std::int32_t tolerance = std::max(1, target / 25);
            for (int j = choice + 1; j < peakCount; ++j)
            {
                if (std::abs(peaks[j].lag - target) <= tolerance && peaks[j].value > weak.value + 0.04f)
                {
                    choice = j;
                    moved = true;
                    break;
                }
            }
        }
    }

    const std::int32_t chosen = peaks[choice].lag;
    const float y0 = d[chosen - 1];
    const float y1 = d[chosen];
    const float y2 = d[chosen + 1];
    const float den = y0 - 2.0f * y1 + y2;
    float delta = 0.0f;
    if (std::fabs(den) > 1e-9f)
        delta = std::clamp(0.5f * (y0 - y2) / den, -0.5f, 0.5f);

    const float period = static_cast<float>(chosen) + delta;
    result.clarity = std::clamp(y1 - 0.25f * (y0 - y2) * delta, 0.0f, 1.0f);
    result.f0 = static_cast<float>(sampleRate_) / period;
    previousLag_ = result.clarity > 0.5f ? period : 0.0f;
    return result;
}

} // namespace torvalune
