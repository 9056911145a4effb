/*
 * Turns a recorded voiced sound into one with pitch marks, a sustain region, a level and a gain
 * per mark. finaliseSampleData runs the steps in a fixed order: marks first, since an empty
 * sustain region is taken from them, then the clamped region, then its RMS, and last
 * computeMarkEnvelope, which reads all three. findPitchMarks filters the signal down to roughly
 * its fundamental, anchors on a peak near the middle and walks outward both ways before refining
 * each peak between samples. Results are written into the SampleData passed in, so no other thread
 * may be reading it yet.
 */
#include "banks/PitchMarks.h"

#include "settings/dsp/AudioHelpers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvalune {

namespace {

// Truncation toward zero to i32 that stays defined for any float (marks come from files).
std::int32_t truncateToInt(float value) noexcept
{
    // The negated test also catches NaN, which would pass a plain `<=` test and reach the cast.
    if (!(value > -2147483648.0f))
        return std::isnan(value) ? 0 : std::numeric_limits<std::int32_t>::min();
    // The largest int32 has no exact float, so the bound is 2^31 itself, the first float that no
    // longer fits.
    if (value >= 2147483648.0f)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

float clampPeriod(float estimate, float lo, float hi) noexcept
{
    // The argument order matters for NaN: both comparisons are then false and the result is `hi`,
    // so the tracked period stays finite.
    return lo > estimate ? lo : std::min(hi, estimate);
}

// Needs lo < hi with both inside the samples; an empty range would divide zero by zero. Callers
// check this first.
float rmsOfRange(const std::vector<float>& samples, std::int64_t lo, std::int64_t hi) noexcept
{
    double sum = 0.0;
    for (std::int64_t i = lo; i < hi; ++i)
    {
        const double x = samples[static_cast<std::size_t>(i)];
        sum += x * x;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(hi - lo)));
}

} // namespace

std::vector<float> findPitchMarks(const float* x, std::int32_t n, double sampleRate, float f0)
{
    std::vector<float> marks;
    if (n < 64 || x == nullptr)
        return marks;
    const float fs = static_cast<float>(sampleRate);
    const float period = fs / f0;
    // Periods beyond 2^30 samples would overflow the index arithmetic; no real voice has them.
    if (!(f0 > 0.0f) || !(fs > 0.0f) || !(period >= 1.0f) || period > 1073741824.0f)
        return marks;

    // The cutoff sits between the fundamental and its second harmonic so that about one peak per
    // period survives. For 200 Hz at 48000 Hz it is 320 Hz, with the second harmonic at 400 Hz.
    // The limits keep it from 5 Hz up to below half the sample rate.
    float fc = std::min(0.4f * fs, 1.6f * f0);
    fc = fc < 5.0f ? 5.0f : std::min(0.49f * fs, fc);
    const float w = 6.2831855f * fc / fs;
    const float c = std::cos(w);
    const float s = std::sin(w);
    const float alpha = s / 1.414f;
    const float a0 = 1.0f + alpha;
    const float b0 = (1.0f - c) * 0.5f / a0;
    const float b1 = (1.0f - c) / a0;
    const float a1 = -2.0f * c / a0;
    const float a2 = (1.0f - alpha) / a0;

    const auto count = static_cast<std::size_t>(n);
    // The same second-order low-pass runs forwards and then backwards over its own output. The
    // second pass cancels the delay of the first, so peaks stay where they are in the recording.
    // The filter state is cleared between the passes.
    std::vector<float> y(count);
    float z1 = 0.0f, z2 = 0.0f;
    for (std::size_t i = 0; i < count; ++i)
    {
        const float in = x[i];
        const float out = b0 * in + z1;
        z1 = b1 * in - a1 * out + z2;
        z2 = b0 * in - a2 * out;
        y[i] = out;
    }
    z1 = z2 = 0.0f;
    for (std::size_t i = count; i-- > 0;)
    {
        const float in = y[i];
        const float out = b0 * in + z1;
        z1 = b1 * in - a1 * out + z2;
        z2 = b0 * in - a2 * out;
        y[i] = out;
    }

    float largest = 0.0f, largestNegated = 0.0f;
    for (const float v : y)
    {
        largest = std::max(largest, v);
        largestNegated = std::max(largestNegated, -v);
    }
    // Peaks are sought on the side with the larger excursion, so an inverted recording is tracked
    // by its troughs. A tie keeps the positive side.
    const float polarity = largestNegated > largest ? -1.0f : 1.0f;

    // First index of the largest value over [lo, hi] after clamping to the samples; -1 when that
    // range is empty (the search has run off the recording), which ends the walk, so every mark
    // lies inside the samples.
    auto peak = [&](std::int64_t lo, std::int64_t hi) {
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, n - 1);
        if (lo > hi)
            return std::int64_t{-1};
        std::int64_t best = lo;
        float bestValue = -1e9f;
        for (std::int64_t i = lo; i <= hi; ++i)
        {
            const float v = polarity * y[static_cast<std::size_t>(i)];
            if (v > bestValue)
            {
                bestValue = v;
                best = i;
            }
        }
        return best;
    };
    auto trunc = [](float v) { return static_cast<std::int64_t>(v); };

    const std::int64_t middle = n / 2;
    const std::int64_t anchor = peak(middle - trunc(period), middle + trunc(period));

    std::vector<std::int64_t> backward;
    {
        std::int64_t u = anchor;
        float v = period;
        if (u - trunc(0.6f * v) >= 1)
            for (;;)
            {
                // The window reaches from 0.7 to 1.3 periods before the last mark: with v = 240 it
                // covers u - 312 to u - 168.
                const std::int64_t d = peak(u - trunc(1.3f * v), u - trunc(0.7f * v));
                // For a period of one sample, trunc(0.7 * v) is 0 and the window includes `u`
                // itself. Without the second test the walk could stay there forever.
                if (d < 0 || d >= u)
                    break;
                // A fifth of each new distance enters the estimate: 240 with a measured 260
                // becomes 52 + 192 = 244. The clamp around the nominal period stops the walk from
                // drifting to a neighbouring octave.
                v = clampPeriod(0.2f * static_cast<float>(u - d) + 0.8f * v, 0.7f * period, 1.4f * period);
                backward.push_back(d);
                if (d - trunc(0.6f * v) < 1)
                    break;
                u = d;
            }
    }
    // The backward walk collected its marks from the anchor outward, so reversing them gives
    // ascending order.
    std::vector<std::int64_t> positions(backward.rbegin(), backward.rend());
    positions.push_back(anchor);
    {
        std::int64_t u = anchor;
        float v = period;
        if (anchor + trunc(0.6f * period) < n - 1)
            for (;;)
            {
                const std::int64_t e = peak(u + trunc(0.7f * v), u + trunc(1.3f * v));
                if (e < 0 || e <= u)
                    break;
                v = clampPeriod(0.2f * static_cast<float>(e - u) + 0.8f * v, 0.7f * period, 1.4f * period);
                positions.push_back(e);
                if (e + trunc(0.6f * v) >= n - 1)
                    break;
                u = e;
            }
    }

    marks.reserve(positions.size());
    for (const std::int64_t i : positions)
    {
        float mark = static_cast<float>(i);
        if (i > 0 && i < n - 1)
        {
            const float a = polarity * y[static_cast<std::size_t>(i - 1)];
            const float b = polarity * y[static_cast<std::size_t>(i)];
            const float cc = polarity * y[static_cast<std::size_t>(i + 1)];
            const float d = a - 2.0f * b + cc;
            if (std::fabs(d) > 1e-12f)
            {
                // Vertex of the parabola through the three samples. Values 0.6, 1.0, 0.8 give d =
                // -0.6 and delta = 0.17, towards the higher neighbour. A peak taken at a window
                // edge need not be a local maximum, hence the limit of half a sample.
                const float delta = 0.5f * (a - cc) / d;
                mark = delta < -0.5f ? static_cast<float>(i) - 0.5f : static_cast<float>(i) + std::min(delta, 0.5f);
            }
        }
        // Neighbouring peaks one sample apart (periods of a sample or two) can refine to the same
        // position; the marks stay strictly ascending.
        if (!marks.empty() && !(mark > marks.back()))
            continue;
        marks.push_back(mark);
    }
    return marks;
}

void computeMarkEnvelope(SampleData& sample)
{
    sample.markEnvelope.clear();
    const std::size_t m = sample.marks.size();
    if (m < 8 || sample.sustainStart >= sample.sustainEnd)
        return;
    const auto n = static_cast<std::int64_t>(sample.samples.size());

    std::vector<float> level(m, 0.0f);
    for (std::size_t j = 0; j < m; ++j)
    {
        // The level spans two marks to either side, about four periods, and fewer at the ends. An
        // empty range leaves level 0, which later keeps the gain at 1.
        std::int64_t lo = truncateToInt(sample.marks[j >= 2 ? j - 2 : 0]);
        std::int64_t hi = truncateToInt(sample.marks[std::min(j + 2, m - 1)]);
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min(hi, n);
        if (lo < hi)
            level[j] = rmsOfRange(sample.samples, lo, hi);
    }

    sample.markEnvelope.assign(m, 1.0f);
    const float half = 0.5f * static_cast<float>(sample.sustainStart);
    for (std::size_t j = 0; j < m; ++j)
    {
        if (!(level[j] > 1e-6f))
            continue;
        // A period at half the sustain level gets 2^0.75 = 1.68; one at a quarter would get 2.83
        // and is held at 2.
        const float g = std::clamp(std::pow(sample.rms / level[j], 0.75f), 0.5f, 2.0f);
        // Fades the correction in smoothly from half the sustain start to the sustain start. With
        // a start of 4800, a mark at 3600 gives e = 0.5 and half of the correction.
        const float e = std::clamp((sample.marks[j] - half) / std::max(half, 1.0f), 0.0f, 1.0f);
        sample.markEnvelope[j] = 1.0f + e * e * (3.0f - 2.0f * e) * (g - 1.0f);
    }
}

void finaliseSampleData(SampleData& sample)
{
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(sample.samples.size(), 0x7fffffff));
    if (sample.marks.empty() && sample.sourcePitch > 0.0f)
        sample.marks = findPitchMarks(sample.samples.data(), n, sample.sampleRate, sample.sourcePitch);

    const std::size_t m = sample.marks.size();
    if (sample.sustainEnd <= sample.sustainStart && m >= 8)
    {
        // Takes the region from a quarter to 85 % of the marks: 40 marks give marks 10 and 34.
        sample.sustainStart = truncateToInt(sample.marks[m / 4]);
        sample.sustainEnd = truncateToInt(sample.marks[(17 * m) / 20]);
    }
    sample.sustainStart = std::clamp(sample.sustainStart, 0, n);
    sample.sustainEnd = std::clamp(sample.sustainEnd, 0, n);

    // A region of 256 samples or fewer is too short to measure, so the whole recording gives the
    // level.
    if (sample.sustainEnd - sample.sustainStart > 256)
        sample.rms = rmsOfRange(sample.samples, sample.sustainStart, sample.sustainEnd);
    else
        sample.rms = rmsOf(sample.samples);
    sample.rms = std::max(sample.rms, 1e-5f);

    computeMarkEnvelope(sample);
}

} // namespace torvalune
