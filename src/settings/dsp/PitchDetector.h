#pragma once

#include <cstdint>
#include <vector>

namespace torvalune {

// Result of one pitch detection. f0 is set whatever the clarity; callers judge the clarity.
struct PitchEstimate
{
    float f0 = 0.0f;      // Hz; 0 when nothing was found
    float clarity = 0.0f; // 0..1
};

// Fundamental frequency of one analysis window by a normalised square-difference function with
// key-maximum picking, a preference for the previously detected period and octave checks.
//
// setup() allocates and runs when the owner prepares; detect() then runs per hop on the audio
// thread: it allocates nothing, takes no lock and works in the object's own buffer. One detector
// belongs to one stream of windows (it remembers the last period).
class PitchDetector
{
public:
    // windowMs is the window length; minHz..maxHz the range of fundamentals looked for.
    void setup(double sampleRate, float minHz, float maxHz, float windowMs);

    // window: windowSize() samples. Updates previousLag(). Audio thread.
    PitchEstimate detect(const float* window) noexcept;

    double sampleRate() const noexcept { return sampleRate_; }
    std::int32_t windowSize() const noexcept { return windowSize_; }
    std::int32_t minLag() const noexcept { return minLag_; }
    std::int32_t maxLag() const noexcept { return maxLag_; }
    // The refined period, in samples, of the last detection with clarity above 0.5; 0 = none.
    float previousLag() const noexcept { return previousLag_; }

private:
    double sampleRate_ = 16000.0;
    std::int32_t windowSize_ = 640;
    std::int32_t minLag_ = 14;
    std::int32_t maxLag_ = 258;
    std::vector<float> squareDifference_; // maxLag + 2 entries after setup
    float previousLag_ = 0.0f;
};

} // namespace torvalune
