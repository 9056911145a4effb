#include "support/studio/StudioVoicesFiles.h"

#include "ai/AiPrep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace torvalune::studio {
namespace {

// There is one row of 768 features for two pitch frames, rounded up: 400 frames need 200 rows, and
// 5 would need 3.
AiPrep partOf(int frames)
{
    AiPrep part;
    part.features.assign(static_cast<std::size_t>((frames + 1) / 2) * 768u, 0.02f);
    part.contentFrames = (frames + 1) / 2;
    part.pitch.assign(static_cast<std::size_t>(frames), 200.0f);
    return part;
}

// The stand-in set the studio's tests build on: it sings deterministic audio, fails at a chosen
// chunk and fails (never succeeds with NaN) in the non-finite mode.
TEST(ReadyStudioVoices, StandInsSingAndFailLikeTheRealModels)
{
    test::ReadyVoicesParts parts;
    parts.chunkFrames = 150;
    parts.contentWindow = 48320;
    parts.vowelsShape = {3, 2, 768};
    auto passes = std::make_shared<std::atomic<int>>(0);
    const std::shared_ptr<StudioVoices> voices = test::readyStudioVoices(test::countingContentNetwork(passes), parts);
    ASSERT_TRUE(voices->isReady());
    ASSERT_TRUE(voices->aiSingers->isLoaded());
    EXPECT_EQ(voices->aiSingers->chunkFrames(), 150);
    EXPECT_EQ(voices->aiSingers->singerIndex("bruno"), 1);
    EXPECT_FALSE(voices->aiSingers->hasChunkCache());
    EXPECT_TRUE(voices->contentModel->isLoaded());
    EXPECT_TRUE(voices->vowelIdentity);

    std::string error;
    // Each frame becomes 480 samples. With chunks of 150 frames, 400 frames take at least three
    // runs.
    const std::vector<float> sung = voices->aiSingers->singPart(partOf(400), error);
    ASSERT_EQ(sung.size(), 400u * 480u) << error;
    for (const float sample : sung)
        ASSERT_TRUE(std::isfinite(sample));
    EXPECT_EQ(voices->aiSingers->singPart(partOf(400), error), sung);
    const int runs = parts.sing->runs.load();
    EXPECT_GE(runs, 6); // two parts of at least three chunks

    // Aims at the very next run, so the first chunk of the coming part fails.
    parts.sing->failAtRun = runs + 1;
    EXPECT_TRUE(voices->aiSingers->singPart(partOf(400), error).empty());
    EXPECT_NE(error.find("stand-in model failed"), std::string::npos) << error;
    parts.sing->nonFinite = true;
    // Cleared so that the next check cannot match the previous message.
    error.clear();
    EXPECT_TRUE(voices->aiSingers->singPart(partOf(400), error).empty());
    EXPECT_NE(error.find("the model sang a non-finite value on CPU"), std::string::npos) << error;

    const std::vector<float> audio(48320 * 2, 0.1f);
    int frames = 0;
    const std::vector<float> content = voices->contentModel->features(audio.data(), 48320 * 2, frames, error);
    // One content frame covers 320 samples, so 96640 samples give 302 frames.
    EXPECT_EQ(frames, 48320 * 2 / 320);
    EXPECT_EQ(content.size(), static_cast<std::size_t>(frames) * 768u) << error;
}

} // namespace
} // namespace torvalune::studio
