#pragma once

#include "ai/AiModel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace torvalune {

// The optional ContentVec model ("content.onnx"): 16 kHz mono audio in, 768 content floats per
// 320 samples out, run over fixed windows of `window` samples that overlap by 100 frames and are
// cross-faded. Loaded before it is shared; `features` may then be called from several threads,
// one window at a time.
class ContentVecModel
{
public:
    static std::unique_ptr<ContentVecModel> create();

    bool isLoaded() const { return model != nullptr; }

    // floor(n / 320) frames of 768 floats; `frames` is set first and keeps that value even when
    // the result is empty. Empty with "ContentVec is not loaded" or "ContentVec: <model error>".
    std::vector<float> features(const float* samples, std::int32_t count, std::int32_t& frames, std::string& error);

    std::unique_ptr<studio::AiModel> model; // freed before the rest of the holder
    std::int32_t window = 0;                // input samples per run
    std::int32_t framesPerWindow = 0;       // window / 320 - 1
    std::mutex mutex;                       // taken before the model's own run lock
};

// Loads aiFolder + "/content.onnx". False with the model host's error, "ContentVec's model has no
// fixed length" or "ContentVec's model window is too short" (100 frames or fewer, which would
// keep the windows from advancing); the holder keeps its earlier model then.
bool loadContentVec(ContentVecModel& holder, const std::string& aiFolder, std::string& error);

// The same with a given model (the studio's tests use stand-ins).
bool loadContentVec(ContentVecModel& holder, std::unique_ptr<studio::AiModel> model, std::string& error);

} // namespace torvalune
