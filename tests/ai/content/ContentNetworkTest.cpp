/*
 * Runs ContentEncoder's real network code on synthetic weights to check frame counts, equal
 * results across threads and the order in which tensors are checked. The fixture loads one
 * full-size encoder that its tests share, while the weight test writes small voice files and loads
 * a new encoder for each case. Both use voiceLike, which gives the same signal on each run.
 */
#include "ai/ContentEncoder.h"

#include "support/TempFolder.h"
#include "support/ai/SyntheticContent.h"
#include "support/ai/VoiceFileBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

namespace torvalune {
namespace {

std::vector<float> voiceLike(std::int32_t count)
{
    std::vector<float> signal(static_cast<std::size_t>(count));
    // The fixed seed and wrapping 32-bit arithmetic make the noise repeatable. Its top 24 bits are
    // mapped to -0.5 up to 0.5, so it adds at most 0.025 to a tone that starts at 180 Hz and
    // rises.
    std::uint32_t noise = 12345;
    for (std::int32_t i = 0; i < count; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        const double t = i / 16000.0;
        signal[static_cast<std::size_t>(i)] = static_cast<float>(
            0.4 * std::sin(2.0 * M_PI * (180.0 + 40.0 * t) * t) + 0.05 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    return signal;
}

// The full-size synthetic network, loaded once for the suite.
class ContentNetwork : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        encoder_ = std::make_unique<ContentEncoder>();
        std::string error;
        ASSERT_TRUE(encoder_->load(test::syntheticContentPath(), error)) << error;
    }
    static void TearDownTestSuite() { encoder_.reset(); }

    static std::unique_ptr<ContentEncoder> encoder_;
};

std::unique_ptr<ContentEncoder> ContentNetwork::encoder_;

TEST_F(ContentNetwork, ShortInputs)
{
    ASSERT_TRUE(encoder_->valid);
    const std::vector<float> signal = voiceLike(4000);
    std::int32_t frames = -1;
    EXPECT_TRUE(encoder_->forward(signal.data(), 399, frames).empty());
    EXPECT_EQ(frames, 0);

    const std::vector<float> one = encoder_->forward(signal.data(), 400, frames);
    EXPECT_EQ(frames, 1);
    ASSERT_EQ(one.size(), 768u);

    const std::vector<float> many = encoder_->forward(signal.data(), 4000, frames);
    // (4000 - 400) / 320 + 1 = 12, with the division rounded down.
    EXPECT_EQ(frames, 12);
    ASSERT_EQ(many.size(), 12u * 768u);
    for (float v : many)
        ASSERT_TRUE(std::isfinite(v));
    // The final normalisation leaves every frame near zero mean and unit spread.
    double sum = 0.0;
    for (int j = 0; j < 768; ++j)
        sum += many[5 * 768 + j];
    EXPECT_LT(std::fabs(sum / 768.0), 0.5);

    // A signal that fits in one window must come out of encode exactly as from forward, even with
    // three workers asked for.
    std::int32_t encodedFrames = 0;
    EXPECT_EQ(encoder_->encode(std::vector<float>(signal.begin(), signal.begin() + 4000), encodedFrames, 3), many);
    EXPECT_EQ(encodedFrames, 12);
}

TEST_F(ContentNetwork, SameBitsOnEveryThread)
{
    const std::vector<float> signal = voiceLike(3200);
    std::int32_t frames = 0;
    const std::vector<float> reference = encoder_->forward(signal.data(), 3200, frames);
    ASSERT_EQ(frames, 9); // the network's own count: (3200 - 400) / 320 + 1
    std::vector<float> results[2];
    std::thread threads[2];
    // Each thread writes its own results slot and frame count, and i is copied because the loop
    // changes it. The fatal check on frames stands before this loop, since returning with a
    // joinable thread would end the program.
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            std::int32_t f = 0;
            results[i] = encoder_->forward(signal.data(), 3200, f);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(results[0], reference);
    EXPECT_EQ(results[1], reference);
}

TEST(ContentEncoderWeights, ChecksEachTensorWhenItIsNeeded)
{
    // With this tensor alone load succeeds, so the problem in each case has to surface in forward.
    const test::TestTensor check{"encoder.layers.11.final_layer_norm.weight", {768}, std::vector<float>(768, 1.0f)};
    // The flat weight has the same 5120 values as a 512 by 1 by 10 kernel, so only its shape is
    // wrong. The last case gets past the kernel and lacks the bias too, so its message shows that
    // the weight is checked first.
    const struct
    {
        const char* what;
        std::vector<test::TestTensor> tensors;
        std::string error;
    } cases[] = {
        {"only the load check", {check}, "missing weight feature_extractor.conv_layers.0.conv.weight"},
        {"no kernel taps",
         {check, {"feature_extractor.conv_layers.0.conv.weight", {512, 1, 0}, {}}},
         "bad weight feature_extractor.conv_layers.0.conv.weight"},
        {"two input channels",
         {check, {"feature_extractor.conv_layers.0.conv.weight", {512, 2, 1}, std::vector<float>(1024, 0.1f)}},
         "bad weight feature_extractor.conv_layers.0.conv.weight"},
        {"flat weight",
         {check, {"feature_extractor.conv_layers.0.conv.weight", {5120}, std::vector<float>(5120, 0.1f)}},
         "bad weight feature_extractor.conv_layers.0.conv.weight"},
        {"weight before bias in layer 0's normalisation",
         {check, {"feature_extractor.conv_layers.0.conv.weight", {512, 1, 10}, std::vector<float>(5120, 0.1f)},
          {"feature_extractor.conv_layers.0.layer_norm.weight", {511}, std::vector<float>(511, 1.0f)}},
         "bad weight feature_extractor.conv_layers.0.layer_norm.weight"},
    };
    test::TempFolder folder;
    // 800 samples clear the 400-sample minimum, below which forward would return before it needs
    // the weights.
    const std::vector<float> signal = voiceLike(800);
    for (const auto& c : cases)
    {
        ContentEncoder encoder;
        std::string error;
        ASSERT_TRUE(encoder.load(folder.write("content.cvw", test::voiceFileBytes(c.tensors)).string(), error)) << error;
        EXPECT_TRUE(encoder.valid);
        std::int32_t frames = -1;
        try
        {
            (void)encoder.forward(signal.data(), 800, frames);
            ADD_FAILURE() << c.what << ": no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
    }

    // A file without the tensor that load looks for is refused by load itself, with the path in
    // the message and valid false.
    ContentEncoder encoder;
    std::string error;
    const std::string path = folder.write("other.cvw", test::voiceFileBytes({{"x", {1}, {1.0f}}})).string();
    EXPECT_FALSE(encoder.load(path, error));
    EXPECT_EQ(error, path + ": not a content encoder");
    EXPECT_FALSE(encoder.valid);
}

} // namespace
} // namespace torvalune
