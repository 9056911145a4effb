/*
 * Tracks the energy of a sliding window to find where sound begins and ends, then copies that span
 * with its margins. init must come first; scan then advances the running energy, first and last,
 * and appendKept copies what those marks allow. trimSilence drives the same gate over a whole
 * buffer and also lets the window slide out past the end.
 */
#include "studio/dsp/SilenceGate.h"

#include <algorithm>
#include <cmath>

namespace torvalune::studio {

void SilenceGate::init(double sampleRate)
{
    window = static_cast<int>(std::max(1L, std::lround(sampleRate * 0.01)));
    // Scaled by the window so sums can be compared without dividing. At 48000 Hz the window is 480
    // samples and the threshold 0.0048.
    threshold = 1e-5 * window;
    lead = std::max(0L, std::lround(sampleRate * 0.5));
    tail = std::max(0L, std::lround(sampleRate));
    position = 0;
    energy = 0.0;
    first = -1;
    last = -1;
}

bool SilenceGate::loudAt(const float* samples, std::int64_t i, std::int64_t windowEnd) const
{
    // Far from the threshold the running sum is enough. Only between half and twice the threshold
    // is the window summed again, which keeps most samples cheap.
    if (energy > 2.0 * threshold)
        return true;
    if (energy < threshold / 2.0)
        return false;
    double exact = 0.0;
    for (std::int64_t j = std::max<std::int64_t>(i - window + 1, 0); j < windowEnd; ++j)
        exact += static_cast<double>(samples[j]) * samples[j];
    return exact > threshold;
}

void SilenceGate::scan(const float* samples, std::int64_t count)
{
    for (std::int64_t i = position; i < count; ++i)
    {
        energy += static_cast<double>(samples[i]) * samples[i];
        // Reads back one window, so earlier samples must still be in the buffer unchanged.
        if (i >= window)
            energy -= static_cast<double>(samples[i - window]) * samples[i - window];
        if (loudAt(samples, i, i + 1))
        {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    // A smaller count never moves the position back, so no sample is added to the energy twice.
    position = std::max(position, count);
}

void SilenceGate::appendKept(std::vector<float>& out, const float* samples, std::int64_t count) const
{
    if (first < 0)
        return;
    const std::int64_t keptStart = first - lead;
    const std::int64_t end = std::min(last + tail + 1, count);
    // The size of out is the only record of progress, so the caller must pass the same vector each
    // time and not remove samples from it.
    for (std::int64_t i = keptStart + static_cast<std::int64_t>(out.size()); i < end; ++i)
        out.push_back(i >= 0 ? samples[i] : 0.0f);
}

std::vector<float> trimSilence(const float* samples, std::int64_t count, double sampleRate, std::int64_t& start)
{
    count = std::max<std::int64_t>(count, 0);
    SilenceGate gate;
    gate.init(sampleRate);
    gate.scan(samples, count);

    // Drain: the window slides past the end, so loud samples near the end keep `last` moving
    // until they have left it.
    for (std::int64_t i = std::max(gate.position, count); i <= count + gate.window - 2; ++i)
    {
        const std::int64_t leaving = i - gate.window;
        if (leaving >= 0 && leaving < count)
            gate.energy -= static_cast<double>(samples[leaving]) * samples[leaving];
        if (gate.loudAt(samples, i, count))
        {
            if (gate.first < 0)
                gate.first = i;
            gate.last = i;
        }
    }
    gate.position = std::max(gate.position, count + gate.window - 1);

    if (gate.first < 0)
    {
        start = 0;
        return std::vector<float>(samples, samples + count);
    }
    start = gate.first - gate.lead;
    // Both ends are inclusive, hence the 1. With first 30000 and last 90000 at 48000 Hz, start is
    // 6000 and the length 132001.
    const std::int64_t length = gate.last + gate.tail + 1 - start;
    std::vector<float> kept(static_cast<std::size_t>(length), 0.0f);
    for (std::int64_t k = 0; k < length; ++k)
        if (start + k >= 0 && start + k < count)
            kept[static_cast<std::size_t>(k)] = samples[start + k];
    return kept;
}

} // namespace torvalune::studio
