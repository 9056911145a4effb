#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torvalune {

// What the AI singers sing for one part. The studio's per-part preparation derives from it; the
// AI code keeps a pointer to it while the part is sung and only reads it (`error` is the caller's
// text, handed to the chunker's calls), so it must outlive every chunker made for it.
struct AiPrep
{
    // Writes `count` content frames of 768 floats, starting at content frame `first`, to `out`.
    // Must not fail; called from the chunker's thread.
    using ContentSource = std::function<void(int first, int count, float* out)>;

    std::vector<float> features;   // precomputed content frames, 768 floats per 20 ms; may be empty
    ContentSource contentSource;   // used when `features` is empty
    std::int32_t contentFrames = 0; // frames `contentSource` can give
    std::vector<float> pitch;      // f0 in Hz per 10 ms frame, 0 = unvoiced; its length is the part's
    std::int32_t singerRow = 0;    // AiSingers::singerIndex of the part's singer
    std::uint64_t seed = 1;        // part seed
    float retrievalRate = 0.75f;   // share of the singer's stored frames blended into each content frame
    const std::atomic<bool>* cancel = nullptr; // the render's cancel flag; the chunker stops between chunks
    const std::vector<std::uint8_t>* quietMap = nullptr; // per 10 ms frame, non-zero = need not be sung
    std::string error;
};

} // namespace torvalune
