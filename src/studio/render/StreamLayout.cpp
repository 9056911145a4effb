/*
 * Computes the sample and frame grid that a streamed render follows, including where a second
 * window may start. The start is rounded down to a finishing block, then down again to an AI
 * chunk, so the singing begins at or before the samples it must supply.
 */
#include "studio/render/StreamLayout.h"

#include <algorithm>
#include <cmath>

namespace torvalune::studio {

StreamValues streamValues(double rate, std::int64_t total, std::int32_t chunkFrames, double playFromSeconds)
{
    StreamValues values;
    values.rate = rate;
    values.total = total;
    values.block = std::llrint(5.12 * rate);
    values.context = static_cast<std::int64_t>(12.0 * rate);
    values.holdBack = std::llrint(0.25 * rate);
    values.chunkFrames = chunkFrames;
    values.hop = chunkFrames - 100;
    values.playFrom = playFromStart(rate, total, values.block, values.hop, playFromSeconds);
    values.playFromFrame = values.playFrom >= 1 ? playFromFrame(values.playFrom, rate, values.hop) : 0;
    return values;
}

std::int64_t playFromStart(double rate, std::int64_t total, std::int64_t block, std::int32_t hop,
                           double playFromSeconds)
{
    // Written as a negation so that NaN is turned away as well.
    if (!(playFromSeconds > 0.0) || hop < 1 || block < 1)
        return 0;
    // At 48000 Hz and 30 s, 1392000 / 245760 floors to 5 blocks, so P is 1228800, or 25.6 s.
    const double blocks = std::floor(rate * (playFromSeconds - 1.0) / static_cast<double>(block));
    const std::int64_t p = block * static_cast<std::int64_t>(blocks);
    const auto earliest = static_cast<std::int64_t>(10.0 * rate);
    const auto tail = static_cast<std::int64_t>(2.0 * rate);
    return p >= earliest && p < total - tail ? p : 0;
}

std::int32_t playFromFrame(std::int64_t playFrom, double rate, std::int32_t hop)
{
    const auto f = static_cast<std::int32_t>(std::llrint(static_cast<double>(playFrom) / rate * 100.0));
    // With a hop of 500, frame 2560 becomes 2500.
    return hop >= 1 ? f - f % hop : f;
}

std::int32_t headChunksReaching(std::int32_t headChunks, const StreamValues& values)
{
    if (values.playFrom < 1 || values.hop < 1)
        return headChunks;
    const auto frames = static_cast<std::int64_t>(static_cast<double>(values.playFrom) * 100.0 / values.rate);
    // Rounds up the hops needed after the first chunk: for 2560 frames, chunks of 600 and a hop of
    // 500, 5 chunks cover 2600 frames.
    const std::int64_t reach = std::max<std::int64_t>(0, values.hop + frames - values.chunkFrames - 1) / values.hop + 1;
    return static_cast<std::int32_t>(std::min<std::int64_t>(headChunks, reach));
}

} // namespace torvalune::studio
