/*
 * Turns pitch and audio into evenly spaced control curves. The pitch curve is resampled from the
 * analysis grid, while the two level curves sum squares directly over a window centred on each
 * value. They differ at the ends of the audio: one averages over the samples present, the other
 * over the full window. The functions share no state and can be called in any order.
 */
#include "studio/dsp/LevelEnvelopes.h"

#include "studio/dsp/AnalysisTables.h"

#include <algorithm>
#include <cmath>

namespace torvalune::studio {

std::vector<float> f0PerTenMs(const std::vector<float>& f0, int count)
{
    std::vector<float> out(static_cast<std::size_t>(std::max(count, 0)), 0.0f);
    if (f0.empty() || count < 1)
        return out;

    const long last = static_cast<long>(f0.size()) - 1;
    auto at = [&f0](long i) { return f0[static_cast<std::size_t>(i)]; };
    for (int i = 0; i < count; ++i)
    {
        // Position of time 10 i ms in grid frames: i = 10 is sample 4410, so p is about 8.11, and
        // i = 0 gives -0.5.
        const double p = (0.01 * i * kGridRate - kGridHop / 2) / kGridHop;
        // The nearest frame alone decides voicing. Past this test at(a) is positive, which the
        // fallbacks below rely on.
        const long a = std::clamp<long>(std::lround(p), 0, last);
        if (at(a) <= 0.0f)
            continue;
        const long below = static_cast<long>(std::floor(p));
        long lo = std::clamp<long>(below, 0, last);
        // Crosses unvoiced frames to the previous voiced one, however far back it is.
        while (lo >= 1 && at(lo) <= 0.0f)
            --lo;
        long hi = std::clamp<long>(below + 1, 0, last);
        while (hi < last && at(hi) <= 0.0f)
            ++hi;
        // No voiced frame on this side, so the nearest one stands in and the edge value is held.
        if (at(lo) <= 0.0f)
            lo = a;
        if (at(hi) <= 0.0f)
            hi = a;
        // Also taken when p lies outside the list and both ends clamp to the same frame, where the
        // weight would divide by zero.
        if (lo >= hi)
        {
            out[static_cast<std::size_t>(i)] = at(lo);
        }
        else
        {
            const double w = std::clamp((p - lo) / static_cast<double>(hi - lo), 0.0, 1.0);
            out[static_cast<std::size_t>(i)] = static_cast<float>(at(lo) + (at(hi) - at(lo)) * w);
        }
    }
    return out;
}

std::vector<double> rmsEnvelope10ms(const std::vector<float>& audio, double sampleRate)
{
    const long long hop = std::max(1L, std::lround(sampleRate / 100.0));
    const long long n = static_cast<long long>(audio.size());
    const long long values = n / hop + 1;
    std::vector<double> out(static_cast<std::size_t>(values));
    for (long long k = 0; k < values; ++k)
    {
        const long long from = std::max(0LL, k * hop - hop);
        const long long to = std::min(n, k * hop + hop);
        double sum = 0.0;
        for (long long i = from; i < to; ++i)
            sum += static_cast<double>(audio[static_cast<std::size_t>(i)]) * audio[static_cast<std::size_t>(i)];
        // Dividing by the samples present keeps the edges from reading low. Empty audio gives one
        // value, sqrt(1e-12) = 1e-6.
        const long long c = std::max(0LL, to - from);
        out[static_cast<std::size_t>(k)] = std::sqrt(sum / static_cast<double>(std::max(c, 1LL)) + 1e-12);
    }
    return out;
}

std::vector<float> rmsFrames(const std::vector<float>& audio, int window, int hop, int count)
{
    std::vector<float> out(static_cast<std::size_t>(std::max(count, 0)), 0.0f);
    if (window < 1 || hop < 1)
        return out;
    const long long n = static_cast<long long>(audio.size());
    const long long half = window / 2;
    for (int k = 0; k < count; ++k)
    {
        const long long centre = static_cast<long long>(k) * hop;
        const long long from = std::max(0LL, centre - half);
        const long long to = std::min(n, centre + half);
        double sum = 0.0;
        for (long long i = from; i < to; ++i)
            sum += static_cast<double>(audio[static_cast<std::size_t>(i)]) * audio[static_cast<std::size_t>(i)];
        // Dividing by the full window means a constant 1 reads about 0.707 at k = 0, where half
        // the window lies before the audio.
        out[static_cast<std::size_t>(k)] = static_cast<float>(std::sqrt(sum / window));
    }
    return out;
}

} // namespace torvalune::studio
