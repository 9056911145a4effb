// The ContentVec holder: loading, windows, cross-fades and failures.
#include "ai/ContentVecModel.h"

#include "ai/AiTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace torvalune {
namespace {

// A stand-in model of window 48320 (150 frames): frame i = the window's sample 320 i plus 1000
// times the run's number; records each window's first sample.
class StandInContentModel final : public studio::AiModel
{
public:
    // The default length gives 48320 / 320 - 1 = 150 frames, one fewer than the 320-sample steps
    // that fit in the window.
    explicit StandInContentModel(std::int64_t window = 48320) : window_(window) {}

    std::int64_t fixedDimension(const std::string& name, int axis) const override
    {
        return name == "audio" && axis == 1 ? window_ : 0;
    }

    bool run(const std::vector<studio::AiInput>& inputs, const std::string& outputName, float* out,
             std::size_t capacity, std::size_t& written, std::string& error) override
    {
        // Cleared before the checks, so both error returns report no output.
        written = 0;
        if (fail)
        {
            error = "stand-in failure";
            return false;
        }
        // The code below takes window_ floats from inputs[0], so a wrong name, count or shape must
        // stop the call here.
        if (outputName != "content" || inputs.size() != 1 || inputs[0].name != "audio"
            || inputs[0].shape != std::vector<std::int64_t>{1, window_})
        {
            error = "unexpected call";
            return false;
        }
        const auto* audio = static_cast<const float*>(inputs[0].data);
        std::lock_guard lock(mutex_);
        // Recorded before the offset is worked out: the first run makes the size 1 and gets offset
        // 0, the sixth gets 5000.
        starts.push_back(audio[0]);
        lastInput.assign(audio, audio + window_);
        const float offset = 1000.0f * static_cast<float>(starts.size() - 1);
        // Whole rows of 768 values, and no more than the caller's capacity holds. The last of 150
        // frames reads sample 149 * 320 = 47680, still inside the window.
        const std::size_t frames = std::min<std::size_t>(capacity / 768, static_cast<std::size_t>(window_ / 320 - 1));
        for (std::size_t i = 0; i < frames; ++i)
            std::fill(out + i * 768, out + (i + 1) * 768, audio[i * 320] + offset);
        written = frames * 768;
        return true;
    }

    const std::string& identity() const override { return identity_; }

    std::vector<float> starts;
    std::vector<float> lastInput;
    // Set by a test to make run return its error before it records anything.
    bool fail = false;

private:
    std::int64_t window_;
    std::string identity_ = "onnx content stand-in";
    std::mutex mutex_;
};

// Every sample of content frame t holds t.
std::vector<float> frameRamp(std::int32_t samples)
{
    std::vector<float> signal(static_cast<std::size_t>(samples));
    // Integer division makes the steps: samples 0 to 319 hold 0 and sample 320 holds 1. A window's
    // first sample therefore tells which frame it starts at.
    for (std::int32_t i = 0; i < samples; ++i)
        signal[static_cast<std::size_t>(i)] = static_cast<float>(i / 320);
    return signal;
}

TEST(ContentVecModelTest, LoadChecksTheWindow)
{
    test::ScopedEnvironment env;
    env.set("TORVALUNE_ORT_DIR", test::ortLibraryFolder());
    env.set("TORVALUNE_AI_CPU", std::nullopt);
    struct Row
    {
        const char* model;
        const char* expected; // "" loads
    };
    // The expected text doubles as the verdict: an empty one means that the load succeeds, leaves
    // the error empty and marks the holder as loaded.
    const Row rows[] = {
        {"content150", ""},
        {"content_dynamic", "ContentVec's model has no fixed length"},
        {"content99", "ContentVec's model window is too short"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.model);
        auto holder = ContentVecModel::create();
        std::string error;
        EXPECT_EQ(loadContentVec(*holder, test::aiTestModels() + "/" + row.model, error), *row.expected == '\0');
        EXPECT_EQ(error, row.expected);
        EXPECT_EQ(holder->isLoaded(), *row.expected == '\0');
    }
    auto holder = ContentVecModel::create();
    std::string error;
    test::TempFolder empty{"torvalune-contentvec"};
    EXPECT_FALSE(loadContentVec(*holder, empty.str(), error));
    EXPECT_EQ(error, empty.str() + "/content.onnx is missing");

    // One sample decides: 32639 / 320 - 1 gives 100 frames and 32640 / 320 - 1 gives 101. Windows
    // overlap by 100 frames, so 101 is the least that still moves forward, by one frame. The same
    // holder takes the good model after the failed loads.
    EXPECT_FALSE(loadContentVec(*holder, std::make_unique<StandInContentModel>(32640 - 1), error));
    EXPECT_EQ(error, "ContentVec's model window is too short");
    EXPECT_TRUE(loadContentVec(*holder, std::make_unique<StandInContentModel>(32640), error)) << error;
    EXPECT_EQ(holder->framesPerWindow, 101);
}

TEST(ContentVecModelTest, TheRealModelGivesEveryFrameOfALongSignal)
{
    test::ScopedEnvironment env;
    env.set("TORVALUNE_ORT_DIR", test::ortLibraryFolder());
    auto holder = ContentVecModel::create();
    std::string error;
    ASSERT_TRUE(loadContentVec(*holder, test::aiTestModels() + "/content150", error)) << error;
    EXPECT_EQ(holder->window, 48320);
    EXPECT_EQ(holder->framesPerWindow, 150);
    // The 100 samples after frame 399 are too few for another frame, so the count stays 400.
    const std::vector<float> signal = frameRamp(400 * 320 + 100);
    std::int32_t frames = -1;
    const std::vector<float> features =
        holder->features(signal.data(), static_cast<std::int32_t>(signal.size()), frames, error);
    EXPECT_EQ(frames, 400);
    ASSERT_EQ(features.size(), 400u * 768u) << error;
    // Overlapping windows agree on a frame's value here, so the blend must give t back, which
    // holds only if the weights add up to one.
    for (std::int32_t t = 0; t < 400; ++t)
        ASSERT_NEAR(features[static_cast<std::size_t>(t) * 768 + 100], static_cast<float>(t), 1e-3) << t;
}

TEST(ContentVecModelTest, WindowsOverlapByOneHundredFramesAndCrossFade)
{
    auto holder = ContentVecModel::create();
    auto owned = std::make_unique<StandInContentModel>();
    // The holder takes ownership, so this pointer serves only to read the records while the holder
    // lives.
    StandInContentModel* model = owned.get();
    std::string error;
    ASSERT_TRUE(loadContentVec(*holder, std::move(owned), error));
    const std::vector<float> signal = frameRamp(400 * 320);
    std::int32_t frames = 0;
    const std::vector<float> features = holder->features(signal.data(), 400 * 320, frames, error);
    ASSERT_EQ(features.size(), 400u * 768u);
    // Each window starts 150 - 100 = 50 frames after the one before. The last covers frames 250 to
    // 399 and so ends exactly with the signal.
    EXPECT_EQ(model->starts, (std::vector<float>{0, 50, 100, 150, 200, 250}));
    const auto at = [&](int t) { return features[static_cast<std::size_t>(t) * 768 + 3]; };
    // Frames seen by a single window keep its values.
    EXPECT_EQ(at(10), 10.0f);
    // Window 1 starts at frame 50, so frame 45 has window 0 alone and offset 0.
    EXPECT_EQ(at(45), 45.0f);
    // Window 4 ends at frame 349, which leaves frame 360 to window 5 and its offset of 5000.
    EXPECT_EQ(at(360), 360.0f + 5000.0f);
    // Frame 60: window 0 falls to 90/101, window 1 rises to 11/101.
    EXPECT_NEAR(at(60), 60.0f + 11.0f * 1000.0f / 101.0f, 1e-2);
}

TEST(ContentVecModelTest, EdgeCases)
{
    auto holder = ContentVecModel::create();
    std::string error;
    std::int32_t frames = -1;
    const std::vector<float> signal = frameRamp(100 * 320 + 5);
    // The frame count is set even without a model: 1000 / 320 gives 3, while the result is empty.
    EXPECT_TRUE(holder->features(signal.data(), 1000, frames, error).empty());
    EXPECT_EQ(error, "ContentVec is not loaded");
    EXPECT_EQ(frames, 3);

    auto owned = std::make_unique<StandInContentModel>();
    StandInContentModel* model = owned.get();
    ASSERT_TRUE(loadContentVec(*holder, std::move(owned), error));
    // Emptied so that the check below shows that a signal too short for one frame is no error.
    error.clear();
    // One sample short of a frame: the call returns before the model is run at all.
    EXPECT_TRUE(holder->features(signal.data(), 319, frames, error).empty());
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(model->starts.empty());

    // Shorter than a window: zero-padded, frames past floor(n / 320) dropped.
    const std::vector<float> features =
        holder->features(signal.data(), static_cast<std::int32_t>(signal.size()), frames, error);
    EXPECT_EQ(frames, 100);
    EXPECT_EQ(features.size(), 100u * 768u);
    ASSERT_EQ(model->lastInput.size(), 48320u);
    // The signal has 32005 samples. The last, 32004, is real input and holds 32004 / 320 = 100;
    // the padding starts right after it. The model sees these five leftover samples, though they
    // yield no frame.
    EXPECT_EQ(model->lastInput[100 * 320 + 4], 100.0f);
    EXPECT_EQ(model->lastInput[100 * 320 + 5], 0.0f);
    EXPECT_EQ(model->lastInput.back(), 0.0f);

    model->fail = true;
    EXPECT_TRUE(holder->features(signal.data(), static_cast<std::int32_t>(signal.size()), frames, error).empty());
    // The model's own text is passed on behind a prefix, and the frame count is still reported
    // with the empty result.
    EXPECT_EQ(error, "ContentVec: stand-in failure");
    EXPECT_EQ(frames, 100);
}

} // namespace
} // namespace torvalune
