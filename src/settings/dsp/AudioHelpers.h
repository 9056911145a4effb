#pragma once

#include <vector>

namespace torvalune {

// Simple sample helpers shared by the loaders and renderers. They allocate (mixToMono) or read
// whole vectors; not for the audio thread.

// The average of the channels, as long as channel 0: each sample is divided by the channel count
// before it is added, in channel order. No channels or an empty channel 0 gives an empty result.
// A channel shorter than channel 0 counts as silent past its end.
std::vector<float> mixToMono(const std::vector<std::vector<float>>& channels);

// Root mean square (summed in f64); 0 for an empty vector.
float rmsOf(const std::vector<float>& samples);

} // namespace torvalune
