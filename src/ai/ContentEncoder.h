#pragma once

#include "ai/VoiceFile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torvalune {

// Samples of 16 kHz mono audio per content frame (20 ms), and floats per frame.
inline constexpr std::int32_t kContentHop = 320;
inline constexpr std::int32_t kContentFrameSize = 768;
// Inputs longer than one window are cut into windows of 30 s that start every 28 s.
inline constexpr std::int32_t kContentWindowSamples = 480000;
inline constexpr std::int32_t kContentWindowStep = 448000;

// One encoded piece of a long input: 768 floats per frame, frame-major.
struct ContentSegment
{
    std::vector<float> features;
    std::int32_t frames = 0;
};

// Where a segment lies in the input, in 16 kHz samples.
struct ContentWindow
{
    std::int32_t start = 0;
    std::int32_t length = 0;
};

// The system's CPU content encoder: a convolutional feature extractor and a 12-layer
// transformer that turn 16 kHz mono audio into one 768-float content frame per 320 samples. Its
// weights come from "content.cvw". Read-only once loaded: any number of threads may run
// `forward` and `encode` on one encoder at once.
class ContentEncoder
{
public:
    // The network `forward` runs: n samples in, 768 floats per frame out, `frames` set. Must be
    // callable from several threads at once.
    using Network = std::function<std::vector<float>(const float* samples, std::int32_t count, std::int32_t& frames)>;

    VoiceFile weights;
    bool valid = false;

    // Reads "content.cvw". Valid exactly when the file reads and holds
    // "encoder.layers.11.final_layer_norm.weight"; otherwise false with the reader's text or
    // "<path>: not a content encoder". Other tensors are checked when `forward` first needs them.
    bool load(const std::string& path, std::string& error);

    // One pass of the network over n samples. Empty (frames 0) when the encoder is not valid or
    // n < 400. Throws std::runtime_error "missing weight <name>" for an absent tensor and
    // "bad weight <name>" for one whose shape the network cannot use.
    std::vector<float> forward(const float* samples, std::int32_t count, std::int32_t& frames) const;

    // The whole signal: at most 480000 samples go through one pass (the network's own frame
    // count); longer signals are cut by `contentSegments`, encoded on up to `threads` threads
    // (the caller's included; 1 when threads <= 0) and merged, floor(n / 320) frames. The first
    // exception of any worker (a missing weight, a thread that cannot start) stops further
    // windows and is rethrown here after every started thread has been joined.
    std::vector<float> encode(const std::vector<float>& signal, std::int32_t& frames, std::int32_t threads) const;

    // One pass as a segment.
    ContentSegment encodeSegment(const float* samples, std::int32_t count) const;

    // Test seam: runs `network` inside `forward` in place of the weights' network (the checks of
    // `forward` still apply) and makes the encoder valid.
    void setNetwork(Network network);

private:
    Network network_;
};

// Windows of min(480000, samples left) samples starting at 0 and every 448000 samples, until one
// reaches the end; neighbours overlap by 32000 samples (100 frames).
std::vector<ContentWindow> contentSegments(std::int32_t count);

// Blends the segments of `windows` into floor(count / 320) frames: each window's frames are
// added from frame start / 320 on, rising over their first 100 frames (when the window does not
// start at 0) and falling over their last 100 (when it ends before the signal does), the smaller
// weight applying; every frame is divided by its total weight when that is above 0.
std::vector<float> mergeContentSegments(const std::vector<ContentWindow>& windows,
                                        const std::vector<ContentSegment>& segments, std::int32_t count,
                                        std::int32_t& frames);

} // namespace torvalune
