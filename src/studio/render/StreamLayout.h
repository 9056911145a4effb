#pragma once

#include <cstdint>

namespace torvalune::studio {

// The grid of a streamed render, fixed before the first round.
struct StreamValues
{
    double rate = 48000.0;          // the render's sample rate, Hz
    std::int64_t total = 0;         // samples of the longest slot
    std::int64_t block = 0;         // llrint(5.12 rate): the grid of the finishing and of P
    std::int64_t context = 0;       // trunc(12 rate): audio kept behind a new stretch
    std::int64_t holdBack = 0;      // llrint(0.25 rate): not written until the next chunk
    std::int32_t chunkFrames = 0;   // 10 ms frames of one AI chunk
    std::int32_t hop = 0;           // chunkFrames - 100
    std::int64_t playFrom = 0;      // P: the start of the second window, 0 when there is none
    std::int32_t playFromFrame = 0; // the 10 ms frame where the play-from singing starts
};

// 5.12 s at the AI singers' 48000 Hz, and the same stretch in 512-sample spectrum frames at
// 44100 Hz.
inline constexpr std::int64_t kAiBlock = 245760;
inline constexpr std::int32_t kBlockSpectrumFrames = 441;

// The values of a render at `rate` whose longest slot is `total` samples, over AI chunks of
// `chunkFrames` frames, with the listener at `playFromSeconds` from the lead's start (0 = none).
StreamValues streamValues(double rate, std::int64_t total, std::int32_t chunkFrames, double playFromSeconds);

// P: block x floor(rate x (playFromSeconds - 1) / block), kept only when
// trunc(10 rate) <= P < total - trunc(2 rate), else 0. 0 as well without a listener or a hop.
std::int64_t playFromStart(double rate, std::int64_t total, std::int64_t block, std::int32_t hop,
                           double playFromSeconds);

// The chunk-grid frame at or before P: F - (F mod hop) with F = llrint(P / rate x 100).
std::int32_t playFromFrame(std::int64_t playFrom, double rate, std::int32_t hop);

// Of a head chunker's `headChunks`, those that reach P (all of them when P is 0).
std::int32_t headChunksReaching(std::int32_t headChunks, const StreamValues& values);

} // namespace torvalune::studio
