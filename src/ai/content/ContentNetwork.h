#pragma once

#include "ai/VoiceFile.h"

#include <cstdint>
#include <vector>

namespace torvalune {

// The content encoder's network over `count` samples (at least 400) with the tensors of
// `weights`, each fetched and its shape checked when its operation runs (the bias before the
// weight). Throws "missing weight <name>" or "bad weight <name>".
std::vector<float> runContentNetwork(const VoiceFile& weights, const float* samples, std::int32_t count,
                                     std::int32_t& frames);

} // namespace torvalune
