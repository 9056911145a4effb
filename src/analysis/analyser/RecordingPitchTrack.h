#pragma once

#include <vector>

namespace torvalune {

// The pitch contour of a whole recording, one value per 10 ms: value i describes the window
// centred on time i x 0.01 s. f0 receives Hz (0 when unvoiced), clarity the detector's clarity
// of every frame. Both outputs are emptied first; a recording shorter than one 16 kHz sample,
// or a sample rate that is not positive and finite, gives two empty outputs. Keeps no state and
// may run on several threads at once.
void trackPitch(const std::vector<float>& recording, double sampleRate, std::vector<float>& f0,
                std::vector<float>& clarity);

} // namespace torvalune
