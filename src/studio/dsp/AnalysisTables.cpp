/*
 * Computes the window, mel filters, sinc kernel and transform plan of the analysis grid, and
 * places warped bands and foreign frames on it. The table getters each hold a function-local
 * static and return it by const reference, so no set-up call is needed. The mel edges serve both
 * the filter weights and warpedBand, which keeps band centres consistent between them. inverseFft
 * holds no state and works with whatever plan the caller passes.
 */
#include "studio/dsp/AnalysisTables.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvalune::studio {
namespace {

// Slaney mel scale: linear below 1000 Hz (15 mel), logarithmic above. Written as the scale is
// defined, so the edges come out the same to the last bit wherever they are computed.
double hzToMel(double hz)
{
    if (hz < 1000.0)
        return 3.0 * hz / 200.0;
    return 15.0 + 27.0 * std::log(hz / 1000.0) / std::log(6.4);
}

double melToHz(double mel)
{
    if (mel < 15.0)
        return 200.0 * mel / 3.0;
    return 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0);
}

// Modified Bessel function of the first kind, order 0, from its first 30 series terms.
double besselI0(double z)
{
    const double half = z / 2.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 30; ++k)
    {
        // After this step term is (z / 2)^k / k!, and its square is the k-th term of the series,
        // so no factorial is ever formed.
        term *= half / k;
        sum += term * term;
    }
    return sum;
}

MelBandTable makeMelBandTable()
{
    MelBandTable table;
    const double melMax = hzToMel(kGridRate / 2.0);
    // Two more edges than bands, since neighbouring triangles overlap by half. The top is about 60
    // mel, so edges lie about 0.465 mel apart, which is 31 Hz in the linear part.
    for (int i = 0; i < kMelBands + 2; ++i)
        table.edges[i] = melToHz(i * melMax / (kMelBands + 1));

    table.weights.assign(static_cast<std::size_t>(kMelBands) * kGridBins, 0.0f);
    for (int b = 0; b < kMelBands; ++b)
    {
        const double e0 = table.edges[b];
        const double e1 = table.edges[b + 1];
        const double e2 = table.edges[b + 2];
        // Starting from an empty range lets min and max work on the first hit, and makes a loop
        // from firstBin to lastBin run zero times for a band without weight.
        table.firstBin[b] = kGridBins;
        table.lastBin[b] = -1;
        for (int l = 0; l < kGridBins; ++l)
        {
            const double f = l * kGridRate / kGridFrameSize;
            const double rising = (f - e0) / (e1 - e0);
            const double falling = (e2 - f) / (e2 - e1);
            // A triangle of base e2 - e0 and height 2 / (e2 - e0) has area 1, so wide high bands
            // do not outweigh narrow low ones.
            const double w = 2.0 / (e2 - e0) * std::max(0.0, std::min(rising, falling));
            const float weight = static_cast<float>(w);
            table.weights[static_cast<std::size_t>(b) * kGridBins + l] = weight;
            // Tests the rounded float, so the range agrees with the stored weights. Band 0 spans 0
            // to 62 Hz and bins are 21.5 Hz apart, giving bins 1 to 2.
            if (weight > 0.0f)
            {
                table.firstBin[b] = std::min(table.firstBin[b], l);
                table.lastBin[b] = std::max(table.lastBin[b], l);
            }
        }
        table.bandWidth[b] = std::max(e2 - e1, 1.0);
    }
    return table;
}

std::vector<float> makeSincKernelTable()
{
    constexpr double pi = 3.141592653589793;
    constexpr double beta = 8.6;
    const double i0Beta = besselI0(beta);
    std::vector<float> table(kSincTableSize, 0.0f);
    for (int i = 0; i < kSincTableSize; ++i)
    {
        const double x = static_cast<double>(i) / kSincStepsPerZero;
        // Entries 16384 and 16385 stay 0, so interpolation at the very end of the kernel still has
        // a right-hand neighbour. Skipping them also keeps the square root's argument positive.
        if (x >= kSincZeros)
            continue;
        const double sinc = x < 1e-9 ? 1.0 : std::sin(pi * x) / (pi * x);
        const double ratio = x / kSincZeros;
        const double kaiser = besselI0(beta * std::sqrt(1.0 - ratio * ratio)) / i0Beta;
        table[i] = static_cast<float>(sinc * kaiser);
    }
    return table;
}

} // namespace

const std::vector<float>& hannTable()
{
    static const std::vector<float> table = [] {
        // 2 pi as the single-precision value the tables were made with.
        const double twoPi = static_cast<double>(6.2831855f);
        std::vector<float> h(kGridFrameSize);
        for (int m = 0; m < kGridFrameSize; ++m)
            h[m] = static_cast<float>(0.5 - 0.5 * std::cos(twoPi * m / kGridFrameSize));
        return h;
    }();
    return table;
}

const MelBandTable& melBandTable()
{
    static const MelBandTable table = makeMelBandTable();
    return table;
}

const std::vector<float>& sincKernelTable()
{
    static const std::vector<float> table = makeSincKernelTable();
    return table;
}

const FftPlan& gridFftPlan()
{
    static const FftPlan plan = [] {
        FftPlan p;
        // 2 to the power 11 is 2048, which must match kGridFrameSize.
        p.init(11);
        return p;
    }();
    return plan;
}

void inverseFft(const FftPlan& plan, float* re, float* im) noexcept
{
    plan.forward(im, re);
    const float scale = 1.0f / static_cast<float>(plan.size);
    std::int32_t i = 0;
#if defined(__SSE2__)
    const __m128 scales = _mm_set1_ps(scale);
    for (; i + 4 <= plan.size; i += 4)
    {
        _mm_storeu_ps(re + i, _mm_mul_ps(_mm_loadu_ps(re + i), scales));
        _mm_storeu_ps(im + i, _mm_mul_ps(_mm_loadu_ps(im + i), scales));
    }
#endif
    // Finishes what the four-wide loop left, or does all the work without SSE2.
    for (; i < plan.size; ++i)
    {
        re[i] *= scale;
        im[i] *= scale;
    }
}

WarpedBand warpedBand(int band, double factor)
{
    const auto& e = melBandTable().edges;
    const double s = e[static_cast<std::size_t>(band + 1)] / factor;
    int j = 0;
    // Stops at the last band whose centre lies strictly below s. With factor 1 and band 10 that is
    // j = 9 with fraction 1, which is band 10 again.
    while (j < kMelBands - 1 && e[static_cast<std::size_t>(j + 2)] < s)
        ++j;
    double fraction = 0.0;
    const double lo = e[static_cast<std::size_t>(j + 1)];
    // Beyond the lowest or highest centre the fraction stays 0, so the end band is held and
    // nothing is extrapolated.
    if (s > lo && j != kMelBands - 1)
        fraction = std::min((s - lo) / (e[static_cast<std::size_t>(std::min(j + 2, kMelBands))] - lo), 1.0);
    return {j, fraction};
}

GridFramePlace gridFramePlace(std::int64_t f, double sampleRate, int lastFrame)
{
    GridFramePlace place;
    // Time in seconds becomes a 44100 Hz sample, less the 256 samples by which grid centres are
    // offset. Frame 10 at 48000 Hz is sample 4704, so p = 8.6875. lastFrame must be at least 0 for
    // the clamp below.
    place.p = (kGridHop * static_cast<double>(f) / sampleRate * kGridRate - kGridHop / 2) / kGridHop;
    place.below = std::floor(place.p);
    place.i0 = static_cast<int>(std::clamp(place.below, 0.0, static_cast<double>(lastFrame)));
    place.i1 = std::min(place.i0 + 1, lastFrame);
    return place;
}

} // namespace torvalune::studio
