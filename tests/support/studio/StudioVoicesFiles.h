#pragma once

#include "ai/AiSingers.h"
#include "ai/ContentEncoder.h"
#include "ai/ContentVecModel.h"
#include "studio/StudioVoices.h"
#include "support/TempFolder.h"
#include "support/ai/VoiceFileBytes.h"
#include "support/studio/StandInModels.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvalune::test {

// Small voice files for the studio tests, written with the test writer (the system has none).

// A content.cvw holding only the tensor the encoder's load looks for: it loads valid, and a
// pass of its network fails with a missing weight.
inline std::string contentFileBytes()
{
    return voiceFileBytes({{"encoder.layers.11.final_layer_norm.weight", {768}, std::vector<float>(768, 1.0f)}});
}

// A profiles.cvw of one singer, one class and one pitch band (plus band 0).
inline std::string profileFileBytes()
{
    return voiceFileBytes({{"centroids", {1, 768}, std::vector<float>(768, 0.0f)},
                           {"table", {1, 1, 2, 128}, std::vector<float>(2 * 128, 0.5f)}},
                          "{\"classes\":1,\"pitchN\":1,\"singers\":[{\"name\":\"Ada\",\"kind\":\"man\",\"median\":52}]}");
}

// A vowels.cvw whose "vowels" tensor has `shape` (zeros).
inline std::string vowelsFileBytes(const std::vector<std::int32_t>& shape)
{
    std::size_t size = 1;
    for (const std::int32_t n : shape)
        size *= static_cast<std::size_t>(n);
    return voiceFileBytes({{"vowels", shape, std::vector<float>(size, 0.0f)}});
}

// An aisingers.cvw naming `singers`, with one "speakers" row of 256 values each.
inline std::string singerFileBytes(const std::vector<std::string>& singers = {"alma", "bruno"})
{
    std::string names;
    for (const std::string& name : singers)
        names += (names.empty() ? "\"" : ",\"") + name + "\"";
    std::vector<float> speakers;
    for (std::size_t r = 0; r < singers.size(); ++r)
        for (int j = 0; j < 256; ++j)
            speakers.push_back(0.01f * static_cast<float>(r + 1) + 0.0001f * static_cast<float>(j));
    return voiceFileBytes({{"speakers", {static_cast<std::int32_t>(singers.size()), 256}, speakers}},
                          "{\"singers\":[" + names + "],\"checkpoint\":\"studio-test\"}");
}

// Writes content.cvw and profiles.cvw into `folder` (relative to the temporary folder).
inline void writeStudioVoiceFiles(const TempFolder& temp, const std::string& folder)
{
    temp.write(folder + "/content.cvw", contentFileBytes());
    temp.write(folder + "/profiles.cvw", profileFileBytes());
}

// A deterministic stand-in for the content network: floor(n / 320) frames (the last one also
// takes the samples after it), value j of frame k = (j + 1) x the sum of the frame's samples, so
// every sample moves the result. Counts its passes; safe to run on several threads at once.
inline ContentEncoder::Network countingContentNetwork(std::shared_ptr<std::atomic<int>> passes)
{
    return [passes](const float* samples, std::int32_t count, std::int32_t& frames) {
        passes->fetch_add(1);
        frames = count / kContentHop;
        std::vector<float> features(static_cast<std::size_t>(frames) * kContentFrameSize);
        for (std::int32_t k = 0; k < frames; ++k)
        {
            const std::int32_t end = k + 1 == frames ? count : (k + 1) * kContentHop;
            double sum = 0.0;
            for (std::int32_t i = k * kContentHop; i < end; ++i)
                sum += samples[i];
            for (std::int32_t j = 0; j < kContentFrameSize; ++j)
                features[static_cast<std::size_t>(k) * kContentFrameSize + static_cast<std::size_t>(j)] =
                    static_cast<float>((j + 1) * sum);
        }
        return features;
    };
}

// What a ready test set holds besides the content encoder and the profile.
struct ReadyVoicesParts
{
    std::int32_t chunkFrames = 0;                 // AI singers over a stand-in sing model when above 0
    std::shared_ptr<SingModelControl> sing = std::make_shared<SingModelControl>();
    std::vector<std::string> singers = {"alma", "bruno"};
    std::string chunkCache;                       // the singers' cache folder; none when empty
    std::int32_t contentWindow = 0;               // a stand-in content model when above 0 (over 32320)
    std::vector<std::int32_t> vowelsShape;        // a "vowels" tensor of this shape when not empty
};

// A ready set made from parts without voice files on disk (small files are written, read and
// removed): the content encoder runs `network`, the profile has one singer, and `parts` says
// what else. Throws std::runtime_error when a part does not load.
inline std::shared_ptr<studio::StudioVoices> readyStudioVoices(ContentEncoder::Network network,
                                                               const ReadyVoicesParts& parts = {})
{
    auto voices = std::make_shared<studio::StudioVoices>();
    voices->contentEncoder.setNetwork(std::move(network));
    const TempFolder temp("torvalune-voices");
    std::string error;
    if (!voices->timbreProfile.load(temp.write("profiles.cvw", profileFileBytes()).string(), error))
        throw std::runtime_error(error);
    if (parts.chunkFrames > 0)
    {
        VoiceFile singerFile;
        if (!readVoiceFile(singerFile, temp.write("ai/aisingers.cvw", singerFileBytes(parts.singers)).string(), error)
            || !loadAiSingers(*voices->aiSingers, std::move(singerFile),
                              std::make_unique<StandInSingModel>(parts.chunkFrames, parts.sing), temp.pathFor("ai"),
                              error))
            throw std::runtime_error(error);
        if (!parts.chunkCache.empty())
            voices->aiSingers->setChunkCache(parts.chunkCache, studio::kStudioChunkCacheLimit);
    }
    if (parts.contentWindow > 0
        && !loadContentVec(*voices->contentModel, std::make_unique<StandInContentModel>(parts.contentWindow), error))
        throw std::runtime_error(error);
    if (!parts.vowelsShape.empty())
    {
        if (!readVoiceFile(voices->vowels, temp.write("ai/vowels.cvw", vowelsFileBytes(parts.vowelsShape)).string(), error))
            throw std::runtime_error(error);
        voices->vowelIdentity = studio::vowelTableUsable(voices->vowels);
    }
    return voices;
}

} // namespace torvalune::test
