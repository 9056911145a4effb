/*
 * Shapes a sound into a sung vowel with five resonators in series, behind a gentle low-pass and an
 * optional anti-resonance. A vowel request is turned into formant frequencies and redesigned only
 * when it has moved far enough; the design sets target coefficients and a gain that evens out
 * loudness between vowels. The per-sample path then glides to those targets, so a vowel change
 * does not click. The sample rate must be set before the first vowel, because each design depends
 * on it.
 */
#include "engine/voice/filters/FormantFilterBank.h"

#include "engine/voice/filters/VoiceMath.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace torvalune {

namespace {

// Applied after the caller's scale is limited to 0.7..1.5, so a child's total can reach about
// 1.71.
constexpr float kChildFormantScale = 1.1367522f;

// Feedback is added here, y = b0 x + a1 y1 + a2 y2, the opposite sign to BiquadSection.
struct TwoPole
{
    double b0, a1, a2;
};

// Unit gain at 0 Hz.
TwoPole resonatorDesign(double frequency, double bandwidth, double fs) noexcept
{
    // Bandwidth sets the pole radius and frequency its angle. A 100 Hz bandwidth at 48000 Hz gives
    // r of about 0.9935; a wider one shrinks r and damps the ringing faster.
    const double r = std::exp(-std::numbers::pi * bandwidth / fs);
    const double a2 = -r * r;
    const double a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * frequency / fs);
    return {1.0 - a1 - a2, a1, a2};
}

void flush(float& v) noexcept
{
    if (v < 1e-20f && v > -1e-20f)
        v = 0.0f;
}

} // namespace

void FormantFilterBank::prepare(double fs) noexcept
{
    sampleRate = fs;
    snapNext = true;
    gainCoefficient = static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * fs)));
    reset();
}

// Finishes a running glide at once as well as silencing the memories. The last vowel is
// remembered, so asking for it again causes no redesign.
void FormantFilterBank::reset() noexcept
{
    for (Resonator& r : resonators)
    {
        r.y1 = r.y2 = 0.0f;
        r.b0 = r.targetB0;
        r.a1 = r.targetA1;
        r.a2 = r.targetA2;
    }
    x1 = x2 = 0.0f;
    preState = 0.0f;
    gain = targetGain;
    glideLeft = 0;
}

void FormantFilterBank::setVowel(std::uint32_t kind, std::uint32_t voiceClass, float formantScale, float pitchHz) noexcept
{
    if (kind == 0 || kind > 4)
        return;
    // Only class 1 has its own rows; class 2 shares those of class 0 and is set apart by the extra
    // scale below.
    const SingOnFormantRow& row = SingOnFormantTable[voiceClass == 1 ? 0 : 1][kind - 1];
    float x = clampFinite(formantScale, 0.7f, 1.5f);
    if (voiceClass == 2)
        x *= kChildFormantScale;

    // Keep every resonator below 0.45 fs, and so away from the Nyquist frequency at any rate.
    const auto h = static_cast<float>(0.45 * sampleRate);
    // The staggered ceilings keep the formants 200 Hz apart when a low sample rate pushes several
    // against the limit. At 48000 Hz they run from 20800 to 21600 Hz.
    constexpr std::array<float, 5> kHeadroom = {800.0f, 600.0f, 400.0f, 200.0f, 0.0f};
    std::array<float, 5> f{};
    std::array<float, 5> b{};
    const float bandwidthScale = std::sqrt(x);
    for (std::size_t k = 0; k < 5; ++k)
    {
        f[k] = std::min(h - kHeadroom[k], x * row.formantHz[k]);
        b[k] = bandwidthScale * row.bandwidthHz[k];
    }
    // A first formant below the sung note would have no harmonic to strengthen, so it is lifted
    // with the pitch: at 800 Hz, F1 is at least 840 Hz and F2 at least 1090 Hz.
    if (kind != 4 && pitchHz > 0.0f) // a hum keeps its low F1
    {
        f[0] = std::max(f[0], 1.05f * pitchHz);
        f[1] = std::max(f[1], f[0] + 250.0f);
    }
    const float p = clampFinite(pitchHz, 30.0f, 2000.0f);

    // Compares with the last design, not the last call, so a slow drift still adds up to a
    // redesign. After a design at 200 Hz, the pitch must move by more than 6 Hz.
    bool changed = kind != lastKind || voiceClass != lastClass || std::fabs(p - lastPitch) > 0.03f * lastPitch;
    for (std::size_t k = 0; k < 5 && !changed; ++k)
        changed = std::fabs(f[k] - lastFormants[k]) > 0.015f * lastFormants[k];
    if (!changed)
        return;

    lastPitch = p;
    lastKind = kind;
    lastClass = voiceClass;
    lastFormants = f;
    levelDb = row.levelDb;
    design(f, b, x * row.antiHz, row.antiBandwidthHz, p);
}

void FormantFilterBank::design(const std::array<float, 5>& frequencies, const std::array<float, 5>& bandwidths,
                               float antiFrequency, float antiBandwidth, float pitchHz) noexcept
{
    const double fs = sampleRate;
    for (std::size_t k = 0; k < 5; ++k)
    {
        const TwoPole d = resonatorDesign(frequencies[k], bandwidths[k], fs);
        resonators[k].targetB0 = static_cast<float>(d.b0);
        resonators[k].targetA1 = static_cast<float>(d.a1);
        resonators[k].targetA2 = static_cast<float>(d.a2);
    }

    // A 5 ms glide, 240 samples at 48000 Hz, and at least 1 so that the steps never divide by 0.
    std::int32_t n = static_cast<std::int32_t>(0.005 * fs);
    if (n < 2)
        n = 1;
    for (Resonator& r : resonators)
    {
        if (snapNext)
        {
            r.b0 = r.targetB0;
            r.a1 = r.targetA1;
            r.a2 = r.targetA2;
            r.stepB0 = r.stepA1 = r.stepA2 = 0.0f;
        }
        else
        {
            // Steps start from the current coefficients, so a redesign in mid-glide makes no jump.
            // Points on a straight line between two stable a1, a2 pairs are stable too.
            r.stepB0 = (r.targetB0 - r.b0) / static_cast<float>(n);
            r.stepA1 = (r.targetA1 - r.a1) / static_cast<float>(n);
            r.stepA2 = (r.targetA2 - r.a2) / static_cast<float>(n);
        }
    }
    glideLeft = snapNext ? 0 : n;
    snapNext = false;

    antiOn = antiFrequency > 0.0f;
    if (antiOn)
    {
        // The inverse of a resonator: its poles become zeros, cutting a notch while 0 Hz keeps
        // gain 1.
        const TwoPole d = resonatorDesign(antiFrequency, antiBandwidth, fs);
        c0 = static_cast<float>(1.0 / d.b0);
        c1 = static_cast<float>(-d.a1 / d.b0);
        c2 = static_cast<float>(-d.a2 / d.b0);
    }

    preCoefficient = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 300.0 / fs));

    // Mean power over the pitch's harmonics, in double precision so that narrow resonances at low
    // pitches do not lose the sum.
    const double p = pitchHz;
    const double limit = std::min(12000.0, 0.45 * fs);
    const double c = preCoefficient;
    double sum = 0.0;
    int count = 0;
    // Repeats the chain of process() on the target coefficients, so a stage changed there must
    // change here. At 200 Hz and 48000 Hz it sums 59 harmonics.
    for (int harmonic = 1; harmonic * p < limit; ++harmonic)
    {
        const double w = 2.0 * std::numbers::pi * harmonic * p / fs;
        const std::complex<double> z1 = std::polar(1.0, -w);
        const std::complex<double> z2 = z1 * z1;
        std::complex<double> response = c / (1.0 - (1.0 - c) * z1);
        for (const Resonator& r : resonators)
            response *= static_cast<double>(r.targetB0)
                        / (1.0 - static_cast<double>(r.targetA1) * z1 - static_cast<double>(r.targetA2) * z2);
        if (antiOn)
            response *= static_cast<double>(c0) + static_cast<double>(c1) * z1 + static_cast<double>(c2) * z2;
        sum += std::norm(response);
        ++count;
    }
    const double mean = sum / (count < 2 ? 1.0 : static_cast<double>(count));
    // A mean power of 4 gives a gain of 0.5. The floor keeps the division finite.
    targetGain = static_cast<float>(1.0 / std::sqrt(std::max(mean, 1e-20)));
}

float FormantFilterBank::process(float x) noexcept
{
    if (glideLeft > 0)
    {
        for (Resonator& r : resonators)
        {
            r.b0 += r.stepB0;
            r.a1 += r.stepA1;
            r.a2 += r.stepA2;
        }
        // The last step copies the targets exactly, dropping the rounding error the additions have
        // gathered.
        if (--glideLeft == 0)
            for (Resonator& r : resonators)
            {
                r.b0 = r.targetB0;
                r.a1 = r.targetA1;
                r.a2 = r.targetA2;
            }
    }

    preState += (x - preState) * preCoefficient;
    float v = preState;
    if (antiOn)
    {
        const float out = c0 * v + c1 * x1 + c2 * x2;
        x2 = x1;
        x1 = v;
        v = out;
    }
    for (Resonator& r : resonators)
    {
        const float y = r.b0 * v + r.a1 * r.y1 + r.a2 * r.y2;
        r.y2 = r.y1;
        r.y1 = y;
        v = y;
    }
    // The gain follows its target over about 10 ms, apart from the coefficient glide, so loudness
    // does not step when the vowel changes.
    gain += (targetGain - gain) * gainCoefficient;
    return gain * v;
}

// Once the input stops, these memories decay towards 0 and could linger as very slow denormal
// numbers. process() does not call this, so its owner has to.
void FormantFilterBank::flushDenormals() noexcept
{
    for (Resonator& r : resonators)
    {
        flush(r.y1);
        flush(r.y2);
    }
    flush(x1);
    flush(x2);
    flush(preState);
}

} // namespace torvalune
