#include "studio/dsp/Resample.h"

#include "studio/dsp/AnalysisTables.h"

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
    Converter(double fromRate, double toRate)
        : ratio(toRate / fromRate), cutoff(std::min(ratio, 1.0) * 0.97), halfWidth(kSincZeros / cutoff),
          tableStep(cutoff * kSincStepsPerZero), kernel(sincKernelTable().data())
    {
    }

    float sampleAt(const float* x, std::int64_t n, std::int64_t outputIndex) const
    {
        const double t = static_cast<double>(outputIndex) / ratio;
        const std::int64_t from = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(t - halfWidth)));
        const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(t + halfWidth)), n - 1);
        // Two partial sums (alternate taps) halve the chain of dependent additions.
        double even = 0.0;
        double odd = 0.0;
        double position = static_cast<double>(from);
        std::int64_t j = from;
        for (; j + 1 <= to; j += 2, position += 2.0)
        {
            even += tap(t - position) * x[j];
            odd += tap(t - (position + 1.0)) * x[j + 1];
        }
        if (j <= to)
            even += tap(t - position) * x[j];
        return static_cast<float>((even + odd) * cutoff);
    }

    // The kernel at distance d input samples: the table at 512 |d| c, linearly interpolated.
    double tap(double distance) const
    {
        // The factor 512 is exact, so one product gives the table position.
        const double q = std::fabs(distance) * tableStep;
        // q >= 0, so truncation is floor. Taps at most halfWidth away stay inside the table.
        const std::int64_t k = static_cast<std::int64_t>(q);
        if (k + 1 >= kSincTableSize)
            return 0.0;
        const double a = kernel[k];
        const double b = kernel[k + 1];
        return a + (b - a) * (q - static_cast<double>(k));
    }

    double ratio;
    double cutoff;
    double halfWidth;
    double tableStep;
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
    const double length = std::ceil(static_cast<double>(n) * converter.ratio);
    std::vector<float> out(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = converter.sampleAt(audio.data(), n, static_cast<std::int64_t>(i));
    return out;
}

std::vector<float> resampleRange(const float* audio, std::int64_t length, double fromRate, double toRate,
                                 std::int64_t first, std::int64_t count)
{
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
