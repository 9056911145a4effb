/*
 * Turns the lead's audio into maps on the 20 ms grid that tell where it is loud and which frame
 * lends its content to a quiet one. The envelope is reduced to one level per frame, a threshold is
 * taken from those levels, and leadSourceFrames and leadLoudFlags then each work from levels and
 * threshold. Neither sees the other's result, so a frame can be flagged loud and still borrow from
 * another frame. Nothing is kept between calls.
 */
#include "studio/slots/LeadFrameMaps.h"

#include "studio/dsp/LevelEnvelopes.h"

#include <algorithm>
#include <cmath>

namespace torvalune::studio {

namespace {

constexpr int kEnvelopeWindow = 1024;
constexpr int kEnvelopeHop = 220;
// Digital silence has an envelope value of ln(1e-5), about -11.5, so with leadEnvelope's output a
// level of -30 marks a frame that lies past the envelope's end.
constexpr float kLevelFloor = -30.0f;
// In natural-log units: e^-4.03 is about 0.018, some 35 dB below the percentile level.
constexpr float kThresholdBelowPercentile = 4.03f;
constexpr int kBorrowReach = 15;
constexpr int kLongestFilledGap = 7;
constexpr int kWidenBefore = 2;
constexpr int kWidenAfter = 5;

// The loudest frame among up to kBorrowReach frames from `from` in direction `step`, stopping at
// the first quiet one or the grid's edge; -1 when the first is already quiet or outside.
std::int32_t loudestNear(const std::vector<float>& levels, float threshold, std::int64_t from, int step)
{
    std::int32_t best = -1;
    const auto frames = static_cast<std::int64_t>(levels.size());
    for (int k = 0; k < kBorrowReach; ++k)
    {
        const std::int64_t i = from + static_cast<std::int64_t>(step) * k;
        if (i < 0 || i >= frames || levels[static_cast<std::size_t>(i)] < threshold)
            break;
        if (best < 0 || levels[static_cast<std::size_t>(i)] > levels[static_cast<std::size_t>(best)])
            best = static_cast<std::int32_t>(i);
    }
    return best;
}

} // namespace

std::vector<float> leadEnvelope(const std::vector<float>& lead44k)
{
    const auto count = static_cast<int>(lead44k.size() / kEnvelopeHop + 1);
    std::vector<float> envelope = rmsFrames(lead44k, kEnvelopeWindow, kEnvelopeHop, count);
    for (float& value : envelope)
        value = static_cast<float>(std::log(static_cast<double>(value) + 1e-5));
    return envelope;
}

std::vector<float> leadFrameLevels(const std::vector<float>& envelope, std::int32_t frames)
{
    std::vector<float> levels(static_cast<std::size_t>(std::max(frames, 0)), kLevelFloor);
    const auto size = static_cast<std::int64_t>(envelope.size());
    for (std::int32_t j = 0; j < frames; ++j)
    {
        // 0.02 s is about 4.009 hops, so frame 0 reads envelope indices 0 to 4 and frame 1 reads 4
        // to 8. For late frames `first` can reach `size`; the loop then does not run and the floor
        // stays.
        const auto first = static_cast<std::int64_t>(std::trunc(0.02 * j * 44100.0 / kEnvelopeHop));
        const auto end = std::min<std::int64_t>(
            1 - static_cast<std::int64_t>(std::trunc(-0.02 * (j + 1) * 44100.0 / kEnvelopeHop)), size);
        float& level = levels[static_cast<std::size_t>(j)];
        for (std::int64_t i = first; i < end; ++i)
            level = std::max(level, envelope[static_cast<std::size_t>(i)]);
    }
    return levels;
}

float leadLoudThreshold(const std::vector<float>& levels)
{
    if (levels.empty())
        return 0.0f;
    std::vector<float> sorted = levels;
    // Rounds down and stays below the size for every non-empty input: 10 frames give position 9,
    // one frame gives 0. The partial sort works on a copy because the caller's levels must stay in
    // time order.
    const std::size_t at = sorted.size() * 95 / 100;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    return sorted[at] - kThresholdBelowPercentile;
}

std::vector<std::int32_t> leadSourceFrames(const std::vector<float>& levels, float threshold)
{
    const auto frames = static_cast<std::int64_t>(levels.size());
    std::vector<std::int32_t> source(levels.size());
    for (std::int64_t i = 0; i < frames;)
    {
        if (levels[static_cast<std::size_t>(i)] >= threshold)
        {
            source[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
            ++i;
            continue;
        }
        const std::int64_t a = i;
        std::int64_t b = a;
        while (b < frames && levels[static_cast<std::size_t>(b)] < threshold)
            ++b;
        // A run that starts after frame 0 has a loud frame just before it, so the forward search
        // decides only for a run at the very start. With levels -2, -1, -9, -9, -3 and threshold
        // -5, frames 2 and 3 borrow frame 1.
        std::int32_t borrowed = loudestNear(levels, threshold, a - 1, -1);
        if (borrowed < 0)
            borrowed = loudestNear(levels, threshold, b, 1);
        for (std::int64_t k = a; k < b; ++k)
            source[static_cast<std::size_t>(k)] = borrowed >= 0 ? borrowed : static_cast<std::int32_t>(k);
        i = b;
    }
    return source;
}

std::vector<bool> leadLoudFlags(const std::vector<float>& levels, float threshold)
{
    const auto frames = static_cast<std::int64_t>(levels.size());
    std::vector<bool> loud(levels.size());
    for (std::int64_t i = 0; i < frames; ++i)
        loud[static_cast<std::size_t>(i)] = levels[static_cast<std::size_t>(i)] >= threshold;

    std::int64_t lastLoud = -1;
    for (std::int64_t i = 0; i < frames; ++i)
    {
        if (!loud[static_cast<std::size_t>(i)])
            continue;
        const std::int64_t gap = i - lastLoud - 1;
        if (lastLoud >= 0 && gap >= 1 && gap <= kLongestFilledGap)
            for (std::int64_t k = lastLoud + 1; k < i; ++k)
                loud[static_cast<std::size_t>(k)] = true;
        lastLoud = i;
    }

    // Writes go to a second vector, since widening in place would let each new flag spread onwards
    // to the end. Loud frames 10 and 19 leave a gap of 8, which is not filled; widening gives 8 to
    // 15 and 17 to 24, so frame 16 stays quiet.
    std::vector<bool> widened = loud;
    for (std::int64_t i = 0; i < frames; ++i)
        if (loud[static_cast<std::size_t>(i)])
            for (std::int64_t k = std::max<std::int64_t>(0, i - kWidenBefore); k <= std::min(i + kWidenAfter, frames - 1); ++k)
                widened[static_cast<std::size_t>(k)] = true;
    return widened;
}

LeadFrameMaps leadFrameMaps(const std::vector<float>& envelope, std::int32_t frames)
{
    LeadFrameMaps maps;
    maps.frameLevel = leadFrameLevels(envelope, frames);
    maps.loudThreshold = leadLoudThreshold(maps.frameLevel);
    maps.sourceFrame = leadSourceFrames(maps.frameLevel, maps.loudThreshold);
    maps.loud = leadLoudFlags(maps.frameLevel, maps.loudThreshold);
    return maps;
}

} // namespace torvalune::studio
