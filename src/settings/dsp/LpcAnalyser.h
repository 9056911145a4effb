#pragma once

#include <cstdint>
#include <vector>

namespace torvalune {

// The first three formants of one window. valid is 1 when F1 and F2 were found; f3Measured is 1
// when F3 is a measured peak and 0 when it is the fallback estimate max(F2 + 700, 2500).
struct FormantEstimate
{
    float F1 = 0.0f; // Hz; 0 when not found
    float F2 = 0.0f;
    float F3 = 0.0f;
    std::uint8_t valid = 0;
    std::uint8_t f3Measured = 0;
};

// Formant estimation by linear prediction: pre-emphasis, a Hamming window, autocorrelation,
// Levinson-Durbin, the log LPC envelope on 128 frequencies from 150 to 5000 Hz, peak picking
// with parabolic refinement and formant assignment with fixed ranges.
//
// setup() allocates; analyse() then runs per hop on the audio thread, allocation- and lock-free,
// keeping no state between calls apart from its work buffers.
class LpcAnalyser
{
public:
    static constexpr int kEnvelopeBins = 128;

    void setup(double sampleRate, float windowMs);

    // frame: windowSize() samples. Audio thread.
    FormantEstimate analyse(const float* frame) noexcept;

    double sampleRate() const noexcept { return sampleRate_; }
    std::int32_t windowSize() const noexcept { return windowSize_; }
    std::int32_t order() const noexcept { return order_; }

private:
    double sampleRate_ = 16000.0;
    std::int32_t windowSize_ = 400;
    std::int32_t order_ = 16;
    std::vector<float> window_;        // windowSize
    std::vector<float> frame_;         // windowSize, pre-emphasised and windowed
    std::vector<float> autocorrelation_; // order + 1
    std::vector<float> coefficients_;  // order + 1
    std::vector<float> scratch_;       // order + 1
    std::vector<float> envelope_;      // kEnvelopeBins: bin j at 150 + j x 4850 / 127 Hz
    std::vector<float> cosines_;       // kEnvelopeBins x (order + 1), bin-major
    std::vector<float> sines_;         // kEnvelopeBins x (order + 1), bin-major
};

} // namespace torvalune
