/*
 * Builds a sung voice from source and filter: glottal pulses and high-passed breath noise excite
 * five resonators in series, and the result is added to the output. For each block,
 * renderParametric first has updateFormants glide the vowel and set the resonators, then lets
 * harmonicPower predict their loudness from those coefficients, so that order matters. Phase,
 * level, formants, loudness correction and filter states carry over between calls, so blocks must
 * follow one another in time to join smoothly.
 */
#include "engine/voice/UnitRenderer.h"

#include "banks/SingerSourceBank.h"
#include "engine/voice/VoiceMath.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace torvalune {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

} // namespace

// Audio thread.
void UnitRenderer::updateFormants(std::int32_t n, const VoiceControl& control) noexcept
{
    const double fs = sampleRate;
    std::array<float, 5> logF{};
    std::array<float, 5> bandwidth{};
    float gainDb = 0.0f;
    float weightSum = 0.0f;
    // Frequencies mix in the log domain so that a blend of two vowels lies between them in pitch
    // terms; a recipe frequency below 1 Hz counts as 1 Hz.
    auto accumulate = [&](const FormantRecipe& recipe, float w) {
        for (std::size_t k = 0; k < 5; ++k)
        {
            logF[k] += w * std::log(std::max(recipe.formantHz[k], 1.0f));
            bandwidth[k] += w * recipe.bandwidthHz[k];
        }
        gainDb += w * recipe.gainDb;
        weightSum += w;
    };
    for (int k = 0; k < 3; ++k)
    {
        const float w = control.vowelWeights[k];
        if (w > 0.0f)
            accumulate(singer->formants[std::min<std::size_t>(control.vowelRows[k], kFormantRecipeCount - 1)], w);
    }
    if (weightSum > 0.0f)
    {
        // Dividing by the sum makes the weights relative: 0.5 and 0.5 blend like 1 and 1. Equal
        // parts of 400 and 900 Hz give 600 Hz, not 650.
        for (std::size_t k = 0; k < 5; ++k)
        {
            logF[k] /= weightSum;
            bandwidth[k] /= weightSum;
        }
        gainDb /= weightSum;
    }
    else
    {
        logF = {};
        bandwidth = {};
        gainDb = 0.0f;
        weightSum = 0.0f;
        accumulate(singer->formants[2], 1.0f); // AH
    }

    const float glideMs = control.glideMs > 2.0f ? control.glideMs : 2.0f;
    // Share of the remaining distance covered by this block, which keeps the glide time
    // independent of block size: 480 samples at 48 kHz with a 10 ms glide give about 0.63. The
    // first call jumps straight to the target.
    const float g = formantsSet ? static_cast<float>(1.0 - std::exp(-n / (glideMs * 0.001 * fs))) : 1.0f;
    formantsSet = true;

    // Slots 0 to 4 hold frequencies in Hz, 5 to 9 bandwidths, and 10 the gain in dB that
    // renderParametric reads after the glide.
    std::array<float, 11> target{};
    const float scale = control.formantScale;
    target[0] = std::exp(logF[0]) * scale * control.f1Scale;
    target[1] = std::exp(logF[1]) * scale * control.f2Scale;
    target[2] = std::exp(logF[2]) * scale * control.f3Scale;
    target[3] = std::exp(logF[3]) * scale;
    target[4] = std::exp(logF[4]) * scale;
    for (std::size_t k = 0; k < 5; ++k)
        target[5 + k] = bandwidth[k];
    target[10] = gainDb;
    for (std::size_t k = 0; k < formants.size(); ++k)
        formants[k] += g * (target[k] - formants[k]);

    // F1 stays above the sung pitch and each formant 120 Hz above the one before, all below
    // 0.45 fs.
    const float f0 = control.f0;
    const auto top = static_cast<float>(0.45 * fs);
    const float b = control.breathiness;
    const float e = clampFinite(control.effort, 0.0f, 1.0f);
    float previous = 0.0f;
    for (std::size_t k = 0; k < 5; ++k)
    {
        // The limits act on a local copy, so the stored glide is undisturbed when the pitch falls
        // again. With F1 at 500 Hz and a pitch of 600 Hz, f becomes 630 and F2 is at least 750.
        float f = formants[k];
        if (k == 0 && f0 > 0.95f * f)
            f = 1.05f * f0;
        float x = std::max(previous + 120.0f, f);
        x = clampFinite(x, 150.0f, top);
        previous = x;

        float bw = k == 0 ? formants[5] * (1.0f + 0.3f * b) + 50.0f * b
                          : formants[5 + k] * (1.35f - 0.6f * e) * (1.0f + 0.5f * b);
        bw = clampFinite(bw, 30.0f, 900.0f);

        // bw is at least 30 Hz, so the pole radius r stays below 1 and the filter is stable. b0
        // sets the gain at 0 Hz to 1.
        const double r = std::exp(-std::numbers::pi * bw / fs);
        const double a2 = -r * r;
        const double a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * x / fs);
        resonators[k].b0 = static_cast<float>(1.0 - a1 - a2);
        resonators[k].a1 = static_cast<float>(a1);
        resonators[k].a2 = static_cast<float>(a2);
    }
}

// Adds up the power of at most eight harmonics, weighted 1/k² and passed through both tilt
// low-passes and the current resonators. Working from the coefficients gives the loudness before a
// sample is rendered.
float UnitRenderer::harmonicPower(float f0, float corner1, float corner2) const noexcept
{
    const double fs = sampleRate;
    const double f = f0;
    // At 48 kHz a 3000 Hz pitch leaves 21600 / 3000, so 7 harmonics. The 30 Hz floor avoids
    // dividing by zero.
    const int count = std::min(8, static_cast<int>(0.45 * fs / std::max(f, 30.0)));
    if (count < 1)
        return 0.0f;
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    std::complex<double> z = 1.0;
    double sum = 0.0;
    for (int k = 1; k <= count; ++k)
    {
        z *= step; // e^(-jkw)
        const std::complex<double> z2 = z * z;
        const double kf = k * f;
        double term = 1.0 / ((1.0 + (kf / corner1) * (kf / corner1)) * k * k * (1.0 + (kf / corner2) * (kf / corner2)));
        for (const Resonator& r : resonators)
        {
            const double b0 = r.b0;
            const double denominator = std::norm(1.0 - static_cast<double>(r.a1) * z - static_cast<double>(r.a2) * z2);
            term *= b0 * b0 / std::max(denominator, 1e-9);
        }
        sum += term;
    }
    return static_cast<float>(sum);
}

// Audio thread.
void UnitRenderer::renderParametric(float* out, std::int32_t n, const VoiceControl& control) noexcept
{
    updateFormants(n, control);

    const SingerSource& s = *singer;
    const double fs = sampleRate;
    const auto fsf = static_cast<float>(fs);
    const float e = clampFinite(control.effort, 0.0f, 1.0f);
    const float b = control.breathiness;

    const float tilt = clampFinite(0.15f * s.effort + e + 0.15f * control.brightness, 0.0f, 1.2f);
    // Effort opens both low-passes: tilt 0 gives corners of 300 and 2500 Hz, tilt 0.5 about 1430
    // and 5950 Hz.
    const float corner1 = clampFinite(300.0f * std::exp2(4.5f * tilt), 1.0f, 0.49f * fsf);
    const float corner2 = clampFinite(2500.0f * std::exp2(2.5f * tilt), 1.0f, 0.49f * fsf);
    tilt1.coefficient = 1.0f - std::exp(-kTwoPi * corner1 / fsf);
    tilt2.coefficient = 1.0f - std::exp(-kTwoPi * corner2 / fsf);

    const float q = clampFinite(s.openQuotient + 0.36f * (0.5f - e) + 0.1f * b, 0.36f, 0.86f);
    const float xv = clampFinite(e / 0.12f, 0.0f, 1.0f);
    // Smoothstep that brings voicing in as effort rises from 0 to 0.12. Below that, the last
    // factor of a raises the noise by up to 13 times, so very soft singing turns into whisper.
    const float v = (3.0f - 2.0f * xv) * xv * xv;
    const float a = ((1.8f - 1.5f * e) * s.breathiness + (1.2f - e) * 0.28f * b) * 0.4f * (1.0f + 12.0f * (1.0f - v));
    const float p = control.f0 < 30.0f ? 30.0f : clampFinite(control.f0, 30.0f, 0.2f * fsf);
    const float d = p / fsf;
    const float closedNoise = 1.0f - 0.65f * v;
    const float direct = 0.1f * e + 0.03f;

    const float power = harmonicPower(p, corner1, corner2);
    // An exponent of 0.5 would cancel the level difference fully; 0.375 cancels three quarters of
    // it in dB. Power 16 times below the reference gives 2.83 instead of 4.
    const float m = clampFinite(std::pow(harmonicReference / std::max(power, 1e-9f), 0.375f), 0.2f, 5.0f);
    // Without voicing the target is 1, because the harmonic estimate does not describe noise.
    loudnessNorm += ((m - 1.0f) * v + 1.0f - loudnessNorm) * 0.35f;

    const float recipeGain = std::pow(10.0f, (s.levelDb + formants[10]) / 20.0f);
    const float effortGain = std::pow(10.0f, (6.0f * e - 3.0f) / 20.0f);
    const float outputFactor = effortGain * recipeGain * 0.16f * loudnessNorm * control.gain;

    const float targetLevel = clampFinite(control.level, 0.0f, 1.5f);
    const float levelStep = (targetLevel - level) / static_cast<float>(n);

    for (std::int32_t i = 0; i < n; ++i)
    {
        level += levelStep;
        glottalPhase += periodJitter * d;
        if (glottalPhase >= 1.0f)
        {
            // Keeping the fraction past the wrap preserves the pitch. Jitter is drawn once per
            // cycle and held, so a cycle has one length and one strength.
            glottalPhase -= 1.0f;
            const float r1 = draw();
            const float r2 = draw();
            periodJitter = 1.0f + r1 * s.jitter;
            ampJitter = 1.0f + r2 * s.shimmer;
        }

        // Derivative of a t^2 - t^3 glottal flow, its closing step band-limited over two samples.
        const float u = glottalPhase / q;
        const bool open = u < 1.0f;
        float pulse = open ? 2.0f * u - 3.0f * u * u : 0.0f;
        float y = glottalPhase - q;
        if (y < 0.0f)
            y += 1.0f;
        const float dt = periodJitter * d;
        // y is the phase since closure, where the pulse jumps from -1 to 0. The two curves bend
        // both sides to meet at -0.5, which reduces aliasing.
        if (y < dt)
        {
            const float t = y / dt;
            pulse += (2.0f * t - t * t - 1.0f) * 0.5f;
        }
        else if (y > 1.0f - dt)
        {
            const float t = (y - 1.0f) / dt;
            pulse += (t * t + 2.0f * t + 1.0f) * 0.5f;
        }

        const float r = draw();
        aspirationLowpass.state += (r - aspirationLowpass.state) * aspirationLowpass.coefficient;
        const float noise = r - aspirationLowpass.state;

        tilt1.state += (pulse * ampJitter - tilt1.state) * tilt1.coefficient;
        tilt2.state += (tilt1.state - tilt2.state) * tilt2.coefficient;

        // Consonant noise meant for the tract passes the resonators with the voice.
        const float x = (noise * a * (open ? 1.0f : closedNoise) + tilt2.state * v) * level + tractNoise[static_cast<std::size_t>(i)];
        // tractNoise is added outside the level factor, so consonants still sound while the
        // voice's level is 0.
        float w = x;
        for (Resonator& res : resonators)
        {
            const float out1 = res.b0 * w + res.a1 * res.y1 + res.a2 * res.y2;
            res.y2 = res.y1;
            res.y1 = out1;
            w = out1;
        }
        excitationLowpass.state += (x - excitationLowpass.state) * excitationLowpass.coefficient;
        const float o = outputFactor * ((x - excitationLowpass.state) * direct + w);

        // DC blocker: a constant input cancels in o - dcX and what remains decays by 0.995 per
        // sample.
        const float dc = o - dcX + 0.995f * dcY;
        dcX = o;
        dcY = dc;
        out[i] += dc;
    }

    for (Resonator& res : resonators)
    {
        flushTiny(res.y1);
        flushTiny(res.y2);
    }
    flushTiny(dcY);
    flushTiny(tilt1.state);
    flushTiny(tilt2.state);
    flushTiny(aspirationLowpass.state);
    flushTiny(excitationLowpass.state);
    // Rounding in the ramp can leave a tiny remainder; a finished fade ends at exactly 0.
    if (targetLevel <= 0.0f && level < 1e-5f)
        level = 0.0f;
}

} // namespace torvalune
