/*
 * Runs a signal through the content network and returns its frames. Up to 480000 samples take one
 * call of forward; a longer signal is cut by contentSegments, its windows are shared out among
 * threads that each fill separate segments, and mergeContentSegments cross-fades these into one
 * sequence. Both ways pass through forward, which returns nothing until load has succeeded or
 * setNetwork was called. What the workers share is local to the encode call, and the encoder
 * itself is only read there.
 */
#include "ai/ContentEncoder.h"

#include "ai/content/ContentNetwork.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace torvalune {

namespace {

constexpr std::int32_t kMinimumSamples = 400;
// Equals the overlap of neighbouring windows, (480000 - 448000) / 320 = 100. The divisor 101 in
// the merge is this value plus one, so they have to change together.
constexpr std::int32_t kFadeFrames = 100;
constexpr const char* kLoadCheckTensor = "encoder.layers.11.final_layer_norm.weight";

} // namespace

bool ContentEncoder::load(const std::string& path, std::string& error)
{
    // Cleared first, so a failed reload leaves the encoder refusing input even if weights still
    // holds tensors.
    valid = false;
    if (!readVoiceFile(weights, path, error))
        return false;
    if (!weights.hasTensor(kLoadCheckTensor))
    {
        error = path + ": not a content encoder";
        return false;
    }
    valid = true;
    return true;
}

std::vector<float> ContentEncoder::forward(const float* samples, std::int32_t count, std::int32_t& frames) const
{
    frames = 0;
    if (!valid || count < kMinimumSamples)
        return {};
    // A network given to setNetwork wins over the weights, also after a later load.
    if (network_)
        return network_(samples, count, frames);
    return runContentNetwork(weights, samples, count, frames);
}

ContentSegment ContentEncoder::encodeSegment(const float* samples, std::int32_t count) const
{
    ContentSegment segment;
    segment.features = forward(samples, count, segment.frames);
    return segment;
}

void ContentEncoder::setNetwork(Network network)
{
    network_ = std::move(network);
    valid = true;
}

std::vector<float> ContentEncoder::encode(const std::vector<float>& signal, std::int32_t& frames,
                                          std::int32_t threads) const
{
    frames = 0;
    if (signal.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("content encoder input longer than 2147483647 samples");
    const auto count = static_cast<std::int32_t>(signal.size());
    if (count <= kContentWindowSamples)
        return forward(signal.data(), count, frames);

    const std::vector<ContentWindow> windows = contentSegments(count);
    std::vector<ContentSegment> segments(windows.size());
    // At least one worker, so workers - 1 below cannot wrap around, and never more than there are
    // windows.
    const auto workers = static_cast<std::size_t>(threads <= 0 ? 1 : std::min<std::size_t>(threads, windows.size()));

    // Shared by the workers; the caller joins them all before any of it goes.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr error;
    // Keeps the first exception only. The flag stops the other workers before their next window,
    // not in the middle of one.
    const auto keepError = [&](std::exception_ptr e) {
        const std::lock_guard<std::mutex> lock(errorLock);
        if (!error)
            error = std::move(e);
        failed.store(true);
    };
    const auto work = [&] {
        while (!failed.load())
        {
            // Each index is handed out once, so no two workers write the same segment and segments
            // needs no lock.
            const std::size_t i = next.fetch_add(1);
            if (i >= windows.size())
                return;
            try
            {
                ContentSegment& segment = segments[i];
                segment.features = forward(signal.data() + windows[i].start, windows[i].length, segment.frames);
            }
            catch (...)
            {
                // An exception leaving a thread's function would end the program, so it is stored
                // for the caller.
                keepError(std::current_exception());
                return;
            }
        }
    };

    std::vector<std::thread> started;
    try
    {
        started.reserve(workers - 1);
        for (std::size_t i = 1; i < workers; ++i)
            started.emplace_back(work);
    }
    catch (...)
    {
        // The joins must still happen, since destroying a joinable std::thread ends the program.
        // With the flag set, the work call below returns at once.
        keepError(std::current_exception());
    }
    work();
    for (std::thread& thread : started)
        thread.join();
    if (error)
        std::rethrow_exception(error);
    return mergeContentSegments(windows, segments, count, frames);
}

std::vector<ContentWindow> contentSegments(std::int32_t count)
{
    std::vector<ContentWindow> windows;
    if (count < 0)
        return windows;
    // Held in 64 bits, as start plus the step can pass the 32-bit range. A count of 480001 gives
    // {0, 480000} and {448000, 32001}; a window after the first always holds more than 32000
    // samples. A count of 0 gives one window of length 0.
    for (std::int64_t start = 0;; start += kContentWindowStep)
    {
        const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(kContentWindowSamples, count - start));
        windows.push_back({static_cast<std::int32_t>(start), length});
        if (start + length >= count)
            return windows;
    }
}

std::vector<float> mergeContentSegments(const std::vector<ContentWindow>& windows,
                                        const std::vector<ContentSegment>& segments, std::int32_t count,
                                        std::int32_t& frames)
{
    const std::int32_t total = std::max(count, 0) / kContentHop;
    frames = total;
    const auto width = static_cast<std::size_t>(kContentFrameSize);
    std::vector<float> result(static_cast<std::size_t>(total) * width, 0.0f);
    std::vector<float> weights(static_cast<std::size_t>(total), 0.0f);
    const std::size_t pieces = std::min(windows.size(), segments.size());
    for (std::size_t i = 0; i < pieces; ++i)
    {
        const ContentWindow& window = windows[i];
        const ContentSegment& segment = segments[i];
        // A segment never offers more frames than its features hold.
        const auto m = static_cast<std::int32_t>(
            std::min<std::size_t>(static_cast<std::size_t>(std::max(segment.frames, 0)), segment.features.size() / width));
        // floor(start / 320); frames that would land before frame 0 are dropped.
        const std::int64_t first = window.start >= 0 ? window.start / kContentHop
                                                     : -((-static_cast<std::int64_t>(window.start) + kContentHop - 1) / kContentHop);
        const bool endsEarly = static_cast<std::int64_t>(window.start) + window.length < count;
        for (std::int32_t k = first < 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(-first, m)) : 0;
             k < m && first + k < total; ++k)
        {
            // The first weight is 1/101, not 0. At frame 1400 the second window enters with 1/101,
            // while a first window of 1500 frames has 100/101 there, together 1; with 1499 frames
            // it has 99/101, and the division at the end makes up the difference.
            float weight = window.start <= 0 || k >= kFadeFrames ? 1.0f : static_cast<float>(k + 1) / 101.0f;
            const float fadeOut = static_cast<float>(m - k) / 101.0f;
            if (endsEarly && k >= m - kFadeFrames && fadeOut < weight)
                weight = fadeOut;
            const std::size_t target = static_cast<std::size_t>(first + k);
            const float* from = segment.features.data() + static_cast<std::size_t>(k) * width;
            float* to = result.data() + target * width;
            for (std::size_t j = 0; j < width; ++j)
                to[j] += weight * from[j];
            weights[target] += weight;
        }
    }
    // A frame that no segment reached keeps its zeros instead of being divided by zero.
    for (std::size_t t = 0; t < weights.size(); ++t)
        if (weights[t] > 0.0f)
        {
            float* frame = result.data() + t * width;
            for (std::size_t j = 0; j < width; ++j)
                frame[j] /= weights[t];
        }
    return result;
}

} // namespace torvalune
