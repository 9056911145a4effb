/*
 * Each call computes its samples and appends them to one growing vector, which tests read as a
 * finished signal. Voiced and noisy segments fade in and out over 5 ms, so they join without
 * clicks. Oscillator phase, pulse tilt and noise seed carry over between calls, so the output
 * depends on the order of calls, while the same calls on a new object give the same samples.
 */
#pragma once

// A small generator of vocal-like test signals: sines, formant-filtered pulse trains and noise
// bursts, appended one segment after another.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace torvalune::test {

class SyntheticVoice
{
public:
    explicit SyntheticVoice(double sampleRate) : rate_(sampleRate) {}

    const std::vector<float>& samples() const { return samples_; }
    double sampleRate() const { return rate_; }
    std::int64_t position() const { return static_cast<std::int64_t>(samples_.size()); }

    void silence(double seconds) { samples_.resize(samples_.size() + count(seconds), 0.0f); }

    // A sine gliding exponentially from startHz to endHz.
    void sine(double seconds, double startHz, double endHz, double amplitude)
    {
        const std::size_t n = count(seconds);
        for (std::size_t i = 0; i < n; ++i)
        {
            // The pitch grows by equal factors: from 100 to 400 Hz the halfway point is 200 Hz.
            // Both ends must be above zero.
            const double hz = startHz * std::pow(endHz / startHz, static_cast<double>(i) / n);
            phase_ += hz / rate_;
            phase_ -= std::floor(phase_);
            samples_.push_back(static_cast<float>(amplitude * fade(i, n) * std::sin(2.0 * std::numbers::pi * phase_)));
        }
    }

    // A glottal pulse train at hz through three formant resonators.
    void vowel(double seconds, double hz, double f1, double f2, double f3, double amplitude)
    {
        // Resonators are made anew for each vowel, so no ringing reaches the next one.
        Resonator r1(f1, 90.0, rate_), r2(f2, 110.0, rate_), r3(f3, 160.0, rate_);
        const std::size_t n = count(seconds);
        for (std::size_t i = 0; i < n; ++i)
        {
            phase_ += hz / rate_;
            double pulse = 0.0;
            if (phase_ >= 1.0)
            {
                phase_ -= 1.0;
                pulse = 1.0;
            }
            // A pulse decays by 0.9 per sample (1, 0.9, 0.81), which darkens the spectrum before
            // the formants.
            tilt_ = 0.9 * tilt_ + pulse;
            const double y = r3.process(r2.process(r1.process(tilt_)));
            samples_.push_back(static_cast<float>(amplitude * fade(i, n) * y));
        }
    }

    // White noise above cutoffHz (second-order high-pass).
    void noise(double seconds, double cutoffHz, double amplitude)
    {
        const double w = 2.0 * std::numbers::pi * cutoffHz / rate_;
        const double alpha = std::sin(w) / (2.0 * 0.707);
        const double a0 = 1.0 + alpha;
        const double b0 = (1.0 + std::cos(w)) / 2.0 / a0, b1 = -(1.0 + std::cos(w)) / a0;
        const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        const std::size_t n = count(seconds);
        for (std::size_t i = 0; i < n; ++i)
        {
            seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 53 bits fit a double exactly; dividing by 2^53 gives 0 up to but not
            // including 1, which is then stretched to -1 up to 1.
            const double x = static_cast<double>(seed_ >> 11) / 9007199254740992.0 * 2.0 - 1.0;
            // b0 serves both the newest and the oldest input, as this high-pass has equal outer
            // coefficients.
            const double y = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            samples_.push_back(static_cast<float>(amplitude * fade(i, n) * y));
        }
    }

private:
    struct Resonator
    {
        Resonator(double f, double bandwidth, double rate)
        {
            const double r = std::exp(-std::numbers::pi * bandwidth / rate);
            c1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / rate);
            c2 = -r * r;
            // Makes the gain 1 at 0 Hz, whatever the formant and bandwidth.
            gain = 1.0 - c1 - c2;
        }
        double process(double x)
        {
            const double y = gain * x + c1 * y1 + c2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
        double c1, c2, gain, y1 = 0.0, y2 = 0.0;
    };

    std::size_t count(double seconds) const { return static_cast<std::size_t>(seconds * rate_); }

    // 5 ms raised-cosine edges.
    double fade(std::size_t i, std::size_t n) const
    {
        const double edge = 0.005 * rate_;
        // Distance to the nearer end, so the first and last samples are 0. At 48 kHz the edge is
        // 240 samples, and sample 120 gives 0.5. A segment shorter than two edges never reaches
        // full level.
        const double d = std::min<double>(static_cast<double>(i), static_cast<double>(n - 1 - i));
        return d >= edge ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * d / edge);
    }

    double rate_;
    std::vector<float> samples_;
    double phase_ = 0.0;
    double tilt_ = 0.0;
    std::uint64_t seed_ = 0x9e3779b97f4a7c15ULL;
};

} // namespace torvalune::test
