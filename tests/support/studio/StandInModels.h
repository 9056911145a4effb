#pragma once

#include "ai/AiModel.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace torvalune::test {

// Stand-ins for the AI models of a studio set, in C++ and without ONNX Runtime.

// What a stand-in "sing" model does; shared with the test, so it can change modes and read the
// run count while the model is owned by the singers.
struct SingModelControl
{
    std::atomic<int> runs{0};
    std::atomic<int> failAtRun{-1}; // this run (0-based) fails, "stand-in model failed"
    std::atomic<bool> nonFinite{false};
};

// A "sing" model with a fixed chunk of `chunkFrames` 10 ms frames: its "audio" output holds
// chunkFrames x 480 values, value i = 0.1 x sine[i] + 0.001 x (the mean of "phone") + 0.0001 x
// (the mean of "pitch"), so the audio follows the inputs and the same inputs give the same bits.
// In the non-finite mode the run fails the way the real model does on a NaN output.
class StandInSingModel : public studio::AiModel
{
public:
    StandInSingModel(std::int32_t chunkFrames, std::shared_ptr<SingModelControl> control)
        : chunkFrames_(chunkFrames), control_(std::move(control)), identity_("onnx stand-in sing " + std::to_string(chunkFrames))
    {
    }

    std::int64_t fixedDimension(const std::string& inputName, int axis) const override
    {
        return inputName == "phone" && axis == 1 ? chunkFrames_ : 0;
    }

    bool run(const std::vector<studio::AiInput>& inputs, const std::string& outputName, float* out,
             std::size_t capacity, std::size_t& written, std::string& error) override
    {
        const std::lock_guard<std::mutex> lock(runLock_);
        written = 0;
        const int run = control_->runs.fetch_add(1);
        if (run == control_->failAtRun.load())
        {
            error = "stand-in model failed";
            return false;
        }
        if (control_->nonFinite.load())
        {
            error = "the model sang a non-finite value on CPU";
            return false;
        }
        if (outputName != "audio")
        {
            error = "no output " + outputName;
            return false;
        }
        const float* sine = nullptr;
        double phoneMean = 0.0;
        double pitchMean = 0.0;
        for (const studio::AiInput& input : inputs)
        {
            std::int64_t count = 1;
            for (const std::int64_t n : input.shape)
                count *= n;
            if (input.name == "sine")
                sine = static_cast<const float*>(input.data);
            else if (input.name == "phone")
                phoneMean = mean(static_cast<const float*>(input.data), count);
            else if (input.name == "pitch" && input.isInt32)
            {
                const auto* pitch = static_cast<const std::int32_t*>(input.data);
                for (std::int64_t i = 0; i < count; ++i)
                    pitchMean += pitch[i];
                pitchMean /= static_cast<double>(count > 0 ? count : 1);
            }
        }
        const std::size_t samples = static_cast<std::size_t>(chunkFrames_) * 480;
        if (sine == nullptr || capacity < samples)
        {
            error = "stand-in model: bad inputs";
            return false;
        }
        for (std::size_t i = 0; i < samples; ++i)
            out[i] = static_cast<float>(0.1 * sine[i] + 0.001 * phoneMean + 0.0001 * pitchMean);
        written = samples;
        return true;
    }

    const std::string& identity() const override { return identity_; }

private:
    static double mean(const float* values, std::int64_t count)
    {
        double sum = 0.0;
        for (std::int64_t i = 0; i < count; ++i)
            sum += values[i];
        return count > 0 ? sum / static_cast<double>(count) : 0.0;
    }

    std::int32_t chunkFrames_;
    std::shared_ptr<SingModelControl> control_;
    std::string identity_;
    std::mutex runLock_;
};

// A "content" model with a fixed window of `window` 16 kHz samples: its "content" output holds
// (window / 320 - 1) frames of 768 values, value j of frame k = 0.01 x (the window's mean) + k.
class StandInContentModel : public studio::AiModel
{
public:
    explicit StandInContentModel(std::int32_t window) : window_(window), identity_("onnx stand-in content") {}

    std::int64_t fixedDimension(const std::string& inputName, int axis) const override
    {
        return inputName == "audio" && axis == 1 ? window_ : 0;
    }

    bool run(const std::vector<studio::AiInput>& inputs, const std::string& outputName, float* out,
             std::size_t capacity, std::size_t& written, std::string& error) override
    {
        const std::lock_guard<std::mutex> lock(runLock_);
        written = 0;
        if (outputName != "content" || inputs.empty() || inputs[0].data == nullptr)
        {
            error = "stand-in content model: bad call";
            return false;
        }
        const auto* audio = static_cast<const float*>(inputs[0].data);
        double sum = 0.0;
        for (std::int32_t i = 0; i < window_; ++i)
            sum += audio[i];
        const std::size_t frames = static_cast<std::size_t>(window_ / 320 - 1);
        const std::size_t values = std::min(capacity, frames * 768);
        for (std::size_t v = 0; v < values; ++v)
            out[v] = static_cast<float>(0.01 * sum / window_ + static_cast<double>(v / 768));
        written = values;
        return true;
    }

    const std::string& identity() const override { return identity_; }

private:
    std::int32_t window_;
    std::string identity_;
    std::mutex runLock_;
};

} // namespace torvalune::test
