/*
 * Turns 16 kHz samples into content frames of 768 floats by running a fixed-length model over
 * overlapping windows and blending the results. Loading derives the window geometry from the
 * model's input length and stores it in the holder; features depends on it, so a load has to
 * succeed first. features runs each window under the holder's mutex, adds the weighted frames into
 * one sum and finally divides each frame by its summed weight.
 */
#include "ai/ContentVecModel.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace torvalune {
namespace {

constexpr std::int32_t kHop = 320;      // 16 kHz samples per content frame
constexpr std::int32_t kOverlap = 100;  // frames shared by neighbouring windows
constexpr std::int32_t kFrameSize = 768;

} // namespace

std::unique_ptr<ContentVecModel> ContentVecModel::create()
{
    return std::make_unique<ContentVecModel>();
}

bool loadContentVec(ContentVecModel& holder, std::unique_ptr<studio::AiModel> model, std::string& error)
{
    if (!model)
    {
        error = "ContentVec is not loaded";
        return false;
    }
    const std::int64_t fixed = model->fixedDimension("audio", 1);
    const auto window = static_cast<std::int32_t>(fixed);
    if (window <= 0)
    {
        error = "ContentVec's model has no fixed length";
        return false;
    }
    // One frame fewer than the whole hops in the window, so at least 320 samples follow the last
    // frame used: 48000 samples give 150 - 1 = 149 frames.
    const std::int32_t perWindow = window / kHop - 1;
    // features advances by perWindow - 100 frames a round, so 100 or fewer would keep its loop
    // from moving forward.
    if (perWindow <= kOverlap)
    {
        error = "ContentVec's model window is too short";
        return false;
    }
    // Stored only after the checks above, so a refused model leaves the holder as it was.
    holder.model = std::move(model);
    holder.window = window;
    holder.framesPerWindow = perWindow;
    return true;
}

bool loadContentVec(ContentVecModel& holder, const std::string& aiFolder, std::string& error)
{
    auto model = studio::loadAiModel(aiFolder, "content", error);
    if (!model)
        return false;
    return loadContentVec(holder, std::move(model), error);
}

std::vector<float> ContentVecModel::features(const float* samples, std::int32_t count, std::int32_t& frames,
                                             std::string& error)
{
    const std::int32_t total = std::max(count, 0) / kHop;
    frames = total;
    if (!model)
    {
        error = "ContentVec is not loaded";
        return {};
    }
    const std::int32_t w = window;
    const std::int32_t f = framesPerWindow;
    std::vector<float> result(static_cast<std::size_t>(total) * kFrameSize, 0.0f);
    // Fewer than 320 samples give an empty result with error untouched, whereas the failures set
    // it.
    if (total == 0)
        return result;
    std::vector<float> weights(static_cast<std::size_t>(total), 0.0f);
    std::vector<float> input(static_cast<std::size_t>(w));
    const std::vector<studio::AiInput> inputs = {{"audio", input.data(), {1, w}, false}};

    for (std::int32_t o = 0;; o += f - kOverlap)
    {
        // Clears what the previous round left, so a partly filled last window ends in silence.
        std::fill(input.begin(), input.end(), 0.0f);
        const std::int64_t first = static_cast<std::int64_t>(o) * kHop;
        const std::int64_t last = std::min<std::int64_t>(first + w, count);
        if (last > first)
            std::copy(samples + first, samples + last, input.begin());
        std::vector<float> output(static_cast<std::size_t>(f) * kFrameSize, 0.0f);
        {
            // Held for one run only, so concurrent calls can take turns between windows.
            std::lock_guard lock(mutex);
            std::size_t written = 0;
            std::string modelError;
            if (!model->run(inputs, "content", output.data(), output.size(), written, modelError))
            {
                error = "ContentVec: " + modelError;
                return {};
            }
        }
        const bool fadesOut = o + f < total;
        const std::int32_t used = std::min(total - o, f);
        for (std::int32_t i = 0; i < used; ++i)
        {
            // Rises from 1/101 at frame 0 to 100/101 at frame 99, except in the first window. The
            // previous window falls over the same frames, so for i = 9 the two weights are 10/101
            // and 91/101.
            float weight = (o < 1 || i > 99) ? 1.0f : static_cast<float>(i + 1) / 101.0f;
            const float fadeOut = static_cast<float>(f - i) / 101.0f;
            if (fadesOut && i >= f - kOverlap && fadeOut < weight)
                weight = fadeOut;
            float* target = result.data() + static_cast<std::size_t>(o + i) * kFrameSize;
            const float* source = output.data() + static_cast<std::size_t>(i) * kFrameSize;
            for (std::int32_t j = 0; j < kFrameSize; ++j)
                target[j] += weight * source[j];
            weights[static_cast<std::size_t>(o + i)] += weight;
        }
        if (o + f >= total)
            break;
    }
    // With fewer than 200 frames per window, three or more windows can share a frame and the
    // weights need not add up to 1, so the sum is divided out.
    for (std::int32_t t = 0; t < total; ++t)
    {
        const float weight = weights[static_cast<std::size_t>(t)];
        if (weight > 0.0f)
        {
            float* frame = result.data() + static_cast<std::size_t>(t) * kFrameSize;
            for (std::int32_t j = 0; j < kFrameSize; ++j)
                frame[j] /= weight;
        }
    }
    return result;
}

} // namespace torvalune
