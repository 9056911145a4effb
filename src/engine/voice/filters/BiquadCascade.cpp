/*
 * Computes second-order EQ sections in double precision and runs a block of samples through up to
 * four of them in series. Each design divides by a0 before storing floats, so a section needs only
 * five coefficients. The designs write no filter memory, so a band can be retuned between blocks
 * while its sound rings on.
 */
#include "engine/voice/filters/BiquadCascade.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

// Field order matters: the shelf designs unpack this as [A, c, t], and swapped doubles would still
// compile.
struct ShelfTerms
{
    double A;
    double cosW;
    double twoSqrtAAlpha; // 2 sqrt(A) alpha with shelf slope 1
};

// The limits keep the poles inside the unit circle, since sin(w) is 0 at 0 Hz and negative above
// half the sample rate. At 48000 Hz a request for 30000 Hz becomes 23520 Hz.
double limitedOmega(double frequency, double sampleRate) noexcept
{
    const double f = frequency < 5.0 ? 5.0 : std::min(frequency, 0.49 * sampleRate);
    return 2.0 * std::numbers::pi * f / sampleRate;
}

ShelfTerms shelfTerms(double frequency, double gainDb, double sampleRate) noexcept
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = limitedOmega(frequency, sampleRate);
    return {A, std::cos(w), std::sin(w) * std::numbers::sqrt2 * std::sqrt(A)};
}

void store(BiquadSection& s, double b0, double b1, double b2, double a1, double a2) noexcept
{
    s.b0 = static_cast<float>(b0);
    s.b1 = static_cast<float>(b1);
    s.b2 = static_cast<float>(b2);
    s.a1 = static_cast<float>(a1);
    s.a2 = static_cast<float>(a2);
}

void designPeaking(BiquadSection& s, double frequency, double q, double gainDb, double sampleRate) noexcept
{
    // A is the square root of the linear gain, hence 40 and not 20; the centre reaches A * A. For
    // 12 dB, A is about 2 and the gain about 4.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = limitedOmega(frequency, sampleRate);
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha / A;
    const double a1 = -2.0 * std::cos(w) / a0;
    store(s, (1.0 + alpha * A) / a0, a1, (1.0 - alpha * A) / a0, a1, (1.0 - alpha / A) / a0);
}

void designLowShelf(BiquadSection& s, double frequency, double gainDb, double sampleRate) noexcept
{
    const auto [A, c, t] = shelfTerms(frequency, gainDb, sampleRate);
    const double a0 = (A + 1.0) + (A - 1.0) * c + t;
    store(s, A * ((A + 1.0) - (A - 1.0) * c + t) / a0, 2.0 * A * ((A - 1.0) - (A + 1.0) * c) / a0,
          A * ((A + 1.0) - (A - 1.0) * c - t) / a0, -2.0 * ((A - 1.0) + (A + 1.0) * c) / a0,
          ((A + 1.0) + (A - 1.0) * c - t) / a0);
}

// Mirrors the low shelf by turning over the signs of the cosine, b1 and a1, so the boost or cut
// lands at the top of the band and 0 Hz keeps gain 1.
void designHighShelf(BiquadSection& s, double frequency, double gainDb, double sampleRate) noexcept
{
    const auto [A, c, t] = shelfTerms(frequency, gainDb, sampleRate);
    const double a0 = (A + 1.0) - (A - 1.0) * c + t;
    store(s, A * ((A + 1.0) + (A - 1.0) * c + t) / a0, -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0,
          A * ((A + 1.0) + (A - 1.0) * c - t) / a0, 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0,
          ((A + 1.0) - (A - 1.0) * c - t) / a0);
}

} // namespace

void BiquadCascade::process(float* buffer, int n) noexcept
{
    // The clamp keeps a count outside 0..4 from indexing past the array; at 0 the buffer stays as
    // it is.
    const std::int32_t used = std::clamp(count, 0, kMaxSections);
    for (int i = 0; i < n; ++i)
    {
        float x = buffer[i];
        for (std::int32_t j = 0; j < used; ++j)
            x = sections[static_cast<std::size_t>(j)].process(x);
        buffer[i] = x;
    }
    for (std::int32_t j = 0; j < used; ++j)
        sections[static_cast<std::size_t>(j)].flushState();
}

void BiquadCascade::clearState() noexcept
{
    // Covers the sections beyond count too, so raising count later does not start on old memories.
    for (BiquadSection& s : sections)
        s.clearState();
}

void peakingCoefficients(BiquadSection& section, float frequency, float q, float gainDb, float sampleRate) noexcept
{
    designPeaking(section, frequency, q, gainDb, sampleRate);
}

void shelfCoefficients(BiquadSection& section, float frequency, float gainDb, float sampleRate) noexcept
{
    designHighShelf(section, frequency, gainDb, sampleRate);
}

void lowShelfCoefficients(BiquadSection& section, float frequency, float gainDb, float sampleRate) noexcept
{
    designLowShelf(section, frequency, gainDb, sampleRate);
}

float smoothStep(float x) noexcept
{
    const float a = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    return a * a * (3.0f - 2.0f * a);
}

} // namespace torvalune
