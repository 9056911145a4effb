#pragma once

#include <cstdint>
#include <vector>

namespace torvalune::studio {

// Where the lead sings, on the lead content's 20 ms frame grid. Made once per render from the
// lead envelope and read-only afterwards.
struct LeadFrameMaps
{
    std::vector<float> frameLevel;         // per content frame: the loudest envelope value in it, at least -30
    float loudThreshold = 0.0f;            // 95th-percentile frame level minus 4.03
    std::vector<std::int32_t> sourceFrame; // per content frame: the frame whose content it borrows
    std::vector<bool> loud;                // per content frame: the lead sings around it
};

// ln(RMS + 1e-5) of the lead at 44100 Hz, window 1024, hop 220 (value f centred on sample
// 220 f, samples outside the lead counted as 0): size / 220 + 1 values, about 200 per second.
std::vector<float> leadEnvelope(const std::vector<float>& lead44k);

// Level of content frame j: the largest envelope value with an index from
// trunc(0.02 j 44100 / 220) up to min(1 - trunc(-0.02 (j + 1) 44100 / 220), envelope size),
// exclusive, and -30 when that is higher. Neighbouring frames share their boundary value.
std::vector<float> leadFrameLevels(const std::vector<float>& envelope, std::int32_t frames);

// The level at position floor(frames 95 / 100) of the ascending order, minus 4.03; 0 without
// frames.
float leadLoudThreshold(const std::vector<float>& levels);

// A frame at or above the threshold is its own source. A quiet run [a, b) borrows, for all its
// frames, the loudest of the up to 15 loud frames just before it (a - 1, a - 2, ..., stopping at
// the first quiet one), else the loudest of the up to 15 loud frames from b on; the nearer of
// equals wins. A run with neither keeps its own frames.
std::vector<std::int32_t> leadSourceFrames(const std::vector<float>& levels, float threshold);

// Loud at or above the threshold; quiet gaps of 1 to 7 frames between loud frames are filled;
// then every loud frame i makes frames i - 2 .. i + 5 loud (read from the flags before this step).
std::vector<bool> leadLoudFlags(const std::vector<float>& levels, float threshold);

// All of the above for `frames` content frames.
LeadFrameMaps leadFrameMaps(const std::vector<float>& envelope, std::int32_t frames);

} // namespace torvalune::studio
