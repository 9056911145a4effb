/*
 * Converts audio between sample rates by windowed-sinc interpolation from a kernel table. Both
 * entry points build the same Converter and ask it for single output samples, so a range cut from
 * the middle equals the same stretch of a whole conversion. Input outside the buffer counts as
 * silence.
 */
#include "studio/spectra/Resample.h"

#include "studio/spectra/AnalysisTables.h"

#include <algorithm>
#include <cmath>

namespace torvalune::studio {
namespace {

bool sameRate(double fromRate, double toRate)
{
    return std::fabs(fromRate - toRate) < 1e-6;
}

bool usableRate(double rate)
{
    return std::isfinite(rate) && rate > 0.0;
}

// The conversion's constants, computed once per call in the same order by both entry points, so
// that they give the same bits for the same output index.
struct Converter
{
    // Going down in rate lowers the cutoff and widens the kernel: 96000 to 48000 gives ratio 0.5,
    // cutoff 0.485 and roughly twice the reach of an upward conversion.
    Converter(double fromRate, double toRate)
        : ratio(toRate / fromRate), cutoff(std::min(ratio, 1.0) * 0.97), halfWidth(kSincZeros / cutoff),
          kernel(sincKernelTable().data())
    {
    }

    float sampleAt(const float* x, std::int64_t n, std::int64_t outputIndex) const
    {
        // The output index becomes a fractional input position; at ratio 0.5, output 10 reads
        // around input 20. The index may be negative.
        const double t = static_cast<double>(outputIndex) / ratio;
        const std::int64_t from = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(t - halfWidth)));
        const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(t + halfWidth)), n - 1);
        double sum = 0.0;
        for (std::int64_t j = from; j <= to; ++j)
        {
            const double q = std::fabs(t - static_cast<double>(j)) * cutoff * kSincStepsPerZero;
            // q >= 0, so truncation is floor.
            const std::int64_t k = static_cast<std::int64_t>(q);
            // The interpolation reads entry k + 1 as well, so a distance at the table's end is
            // skipped.
            if (k + 1 >= kSincTableSize)
                continue;
            const double frac = q - static_cast<double>(k);
            const double a = kernel[k];
            const double b = kernel[k + 1];
            sum += (a + (b - a) * frac) * x[j];
        }
        // The cutoff factor makes up for the wider kernel of a lower cutoff, whose weights add up
        // to more.
        return static_cast<float>(sum * cutoff);
    }

    // Members are initialised in this order: cutoff needs ratio, and halfWidth needs cutoff.
    double ratio;
    double cutoff;
    double halfWidth;
    const float* kernel;
};

} // namespace

std::vector<float> resampleAudio(const std::vector<float>& audio, double fromRate, double toRate)
{
    if (audio.empty() || sameRate(fromRate, toRate))
        return audio;
    if (!usableRate(fromRate) || !usableRate(toRate))
        return {};
    const Converter converter(fromRate, toRate);
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    // Rounded up to cover the last input sample: 100 samples from 44100 to 48000 Hz make 108.84,
    // so 109.
    const double length = std::ceil(static_cast<double>(n) * converter.ratio);
    std::vector<float> out(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = converter.sampleAt(audio.data(), n, static_cast<std::int64_t>(i));
    return out;
}

std::vector<float> resampleRange(const float* audio, std::int64_t length, double fromRate, double toRate,
                                 std::int64_t first, std::int64_t count)
{
    // The result has count samples even on failure, zero wherever there is no input.
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
    if (count < 1 || audio == nullptr || length < 1)
        return out;
    if (sameRate(fromRate, toRate))
    {
        for (std::int64_t i = 0; i < count; ++i)
            if (first + i >= 0 && first + i < length)
                out[static_cast<std::size_t>(i)] = audio[first + i];
        return out;
    }
    if (!usableRate(fromRate) || !usableRate(toRate))
        return out;
    const Converter converter(fromRate, toRate);
    for (std::int64_t i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] = converter.sampleAt(audio, length, first + i);
    return out;
}

} // namespace torvalune::studio
