/*
 * Tames excess air in the choir by open-loop control: the dry sum is only measured, and the
 * resulting cut goes to the separate output channels. Each apply call works in a fixed order: band
 * energies, slow averages, a target gain from their ratio, a glide towards it, a redesign if the
 * gain has moved enough, then filtering. Filter states and averages carry over between calls, so
 * steps must arrive in playing order, and a new sample rate needs a reset first.
 */
#include "engine/mix/BrightnessShelf.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kQ = 0.707f;

// The RBJ high shelf with shelf slope 1, a0 normalised to 1; states are left alone.
void designHighShelf(Biquad& section, double frequency, double gainDb, double sampleRate) noexcept
{
    // The square root of the linear shelf gain: far above the shelf frequency the gain is A
    // squared, so -12 dB gives A = 0.501 and a gain of 0.251.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * kPi * frequency / sampleRate;
    const double cosW = std::cos(w0);
    const double alpha = std::sin(w0) / 2.0 * std::sqrt(2.0);
    const double twoSqrtAAlpha = 2.0 * std::sqrt(A) * alpha;
    const double a0 = (A + 1.0) - (A - 1.0) * cosW + twoSqrtAAlpha;
    section.b0 = static_cast<float>(A * ((A + 1.0) + (A - 1.0) * cosW + twoSqrtAAlpha) / a0);
    section.b1 = static_cast<float>(-2.0 * A * ((A - 1.0) + (A + 1.0) * cosW) / a0);
    section.b2 = static_cast<float>(A * ((A + 1.0) + (A - 1.0) * cosW - twoSqrtAAlpha) / a0);
    section.a1 = static_cast<float>(2.0 * ((A - 1.0) - (A + 1.0) * cosW) / a0);
    section.a2 = static_cast<float>(((A + 1.0) - (A - 1.0) * cosW - twoSqrtAAlpha) / a0);
}

} // namespace

void BrightnessShelf::reset() noexcept
{
    for (Biquad& b : analysis)
        b.clearState();
    for (Biquad& b : shelves)
        b.clearState();
    smoothedLow = 0.0f;
    smoothedHigh = 0.0f;
    heardSeconds = 0.0f;
    shelfGain = 0.0f;
    // Lying outside -12..0, this value fires both design tests in apply: above 0.5 for the
    // analysis filters, and more than 0.05 away from the gain for the shelves.
    lastShelfGain = 1.0f;
}

// Audio thread.
void BrightnessShelf::apply(float* drySum, float* const* channels, std::int32_t n, float power,
                            double sampleRate) noexcept
{
    if (n <= 0)
        return;
    const auto rate = static_cast<float>(sampleRate);
    if (lastShelfGain > 0.5f)
    {
        designHighPass(analysis[0], 150.0f, kQ, rate);
        designLowPass(analysis[1], 3000.0f, kQ, rate);
        designHighPass(analysis[2], 5000.0f, kQ, rate);
        designLowPass(analysis[3], std::min(0.45f * rate, 12000.0f), kQ, rate);
    }

    double lowEnergy = 0.0;
    double highEnergy = 0.0;
    for (std::int32_t i = 0; i < n; ++i)
    {
        const float x = drySum[i];
        const float body = analysis[1].process(analysis[0].process(x));
        const float air = analysis[3].process(analysis[2].process(x));
        lowEnergy += static_cast<double>(body) * body;
        highEnergy += static_cast<double>(air) * air;
    }
    std::fill(drySum, drySum + n, 0.0f);
    for (Biquad& b : analysis)
        b.flushState();
    // A non-finite input would hold the averages forever: forget it instead.
    if (!std::isfinite(lowEnergy) || !std::isfinite(highEnergy))
    {
        for (Biquad& b : analysis)
            b.clearState();
        // Zero energy fails the level test below, so this step leaves the averages alone while the
        // shelf gain may still glide.
        lowEnergy = highEnergy = 0.0;
    }

    const double steps = static_cast<double>(n);
    // Steps whose mean body-band square is 1e-6 (-60 dB) or less are skipped, so pauses neither
    // drag the averages down nor lengthen their time constant.
    if (lowEnergy > steps * 1e-6)
    {
        heardSeconds += static_cast<float>(steps / sampleRate);
        const double tau = std::min(static_cast<double>(heardSeconds) + 0.3, 3.0);
        const double alpha = 1.0 - std::exp(-steps / (tau * sampleRate));
        smoothedLow += static_cast<float>((lowEnergy - smoothedLow) * alpha);
        smoothedHigh += static_cast<float>((highEnergy - smoothedHigh) * alpha);
    }

    if (heardSeconds > 0.0f)
    {
        const double excess = 10.0 * std::log10(std::max(static_cast<double>(smoothedHigh), 1e-20)
                                                / std::max(static_cast<double>(smoothedLow), 1e-20));
        const double p = std::isnan(power) ? 0.5 : std::clamp(static_cast<double>(power), 0.0, 1.0);
        // At power 0.5 the allowance is -27 dB, so an excess of -19 dB asks for -8 / 0.8 = -10 dB.
        // The upper limit of 0 means the shelf can cut but not boost.
        const double target = std::clamp(((p - 0.5) * 6.0 - 27.0 - excess) / 0.8, -12.0, 0.0);
        shelfGain += static_cast<float>((target - shelfGain) * (1.0 - std::exp(-steps / (0.4 * sampleRate))));
    }

    if (std::fabs(shelfGain - lastShelfGain) > 0.05f)
    {
        Biquad design;
        designHighShelf(design, std::min(0.49 * sampleRate, 5000.0), shelfGain, sampleRate);
        // Only coefficients are copied: each channel's filter state has to survive a redesign, or
        // the output would jump.
        for (Biquad& b : shelves)
        {
            b.b0 = design.b0;
            b.b1 = design.b1;
            b.b2 = design.b2;
            b.a1 = design.a1;
            b.a2 = design.a2;
        }
        lastShelfGain = shelfGain;
    }

    if (shelfGain < -0.01f)
    {
        for (std::int32_t c = 0; c < kChannelCount; ++c)
        {
            float* x = channels[c];
            if (x == nullptr)
                continue;
            Biquad& b = shelves[static_cast<std::size_t>(c)];
            for (std::int32_t i = 0; i < n; ++i)
                x[i] = b.process(x[i]);
            b.flushState();
        }
    }
}

} // namespace torvalune
