/*
 * Turns a frequency and a Q into filter coefficients: one shared step computes the cosine term and
 * the normalised denominator, and each design adds its own numerator.
 */
#include "settings/dsp/Biquad.h"

#include <cmath>
#include <numbers>

namespace torvalune {
namespace {

struct Design
{
    float cosW;
    float a0;
    float a1;
    float a2;
};

Design designCommon(float frequency, float q, float sampleRate) noexcept
{
    // The upper limit stays below half the rate, so w stays under pi: at 48000 Hz it is 23520 Hz.
    float f = frequency < 5.0f ? 5.0f : std::fmin(frequency, 0.49f * sampleRate);
    const float w = 2.0f * std::numbers::pi_v<float> * f / sampleRate;
    const float alpha = std::sin(w) / (2.0f * q);
    const float cosW = std::cos(w);
    const float a0 = 1.0f + alpha;
    return {cosW, a0, -2.0f * cosW / a0, (1.0f - alpha) / a0};
}

} // namespace

void designHighPass(Biquad& section, float frequency, float q, float sampleRate) noexcept
{
    const Design d = designCommon(frequency, q, sampleRate);
    // b0 + b1 + b2 is 0, so a constant input settles to 0.
    section.b0 = (1.0f + d.cosW) / 2.0f / d.a0;
    section.b1 = -(1.0f + d.cosW) / d.a0;
    section.b2 = section.b0;
    section.a1 = d.a1;
    section.a2 = d.a2;
}

void designLowPass(Biquad& section, float frequency, float q, float sampleRate) noexcept
{
    const Design d = designCommon(frequency, q, sampleRate);
    // Here b0 + b1 + b2 equals 1 + a1 + a2, so a constant input keeps its level.
    section.b0 = (1.0f - d.cosW) / 2.0f / d.a0;
    section.b1 = (1.0f - d.cosW) / d.a0;
    section.b2 = section.b0;
    section.a1 = d.a1;
    section.a2 = d.a2;
}

} // namespace torvalune
