/*
 * Measures a pitch swing from its crossings of a running mean: the hops between two crossings give
 * the rate, the largest excursion the depth. The outputs follow from the third plausible
 * half-cycle in a row, and an implausible or overdue one makes the depth fade. prepare() must run
 * first, as the mean cannot move with a zero weight.
 */
#include "analysis/analyser/VibratoTracker.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

void VibratoTracker::prepare(float hopsPerSecond) noexcept
{
    hopRate = hopsPerSecond;
    weight = 1.0f - std::exp(-1.0f / (hopRate * 0.25f));
}

void VibratoTracker::reset() noexcept
{
    mean = 0.0f;
    vibratoRate = 0.0f;
    vibratoDepth = 0.0f;
    previousDeviation = 0.0f;
    peakDeviation = 0.0f;
    hopCount = 0;
    validCount = 0;
}

void VibratoTracker::update(float x, bool active) noexcept
{
    if (!active)
    {
        vibratoDepth *= 0.9f;
        peakDeviation = 0.0f;
        hopCount = 0;
        validCount = 0;
        return;
    }
    mean += (x - mean) * weight;
    const float dev = x - mean;
    ++hopCount;
    peakDeviation = std::max(peakDeviation, std::fabs(dev));
    if ((dev > 0.0f) != (previousDeviation > 0.0f))
    {
        // A half-cycle of 25 hops at 250 hops per second gives 125 / 25 = 5 Hz.
        const float f = hopRate * 0.5f / static_cast<float>(std::max(hopCount, 1));
        if (f >= 3.5f && f <= 9.0f && peakDeviation > 6.0f)
        {
            ++validCount;
            if (validCount >= 3)
            {
                // The first rate is taken whole instead of climbing from zero.
                vibratoRate = vibratoRate <= 0.0f ? f : vibratoRate + (f - vibratoRate) * 0.3f;
                vibratoDepth += (peakDeviation - vibratoDepth) * 0.3f;
            }
        }
        else
        {
            validCount = 0;
            vibratoDepth *= 0.7f;
        }
        peakDeviation = 0.0f;
        hopCount = 0;
    }
    if (static_cast<float>(hopCount) > hopRate * 0.3f)
    {
        validCount = 0;
        vibratoDepth *= 0.98f;
    }
    previousDeviation = dev;
}

} // namespace torvalune
