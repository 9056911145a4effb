/*
 * Synthesises a voice without recordings: glottal pulses and breath noise are shaped by two tilt
 * low-passes and five resonators in series, then DC-blocked and added to what the output already
 * holds. A block first glides the formants and redesigns the resonators that changed, then takes
 * its loudness correction from the harmonic power of that new design, and last runs the sample
 * loop. Costly exp, pow and cosine results stay in the design cache beside the inputs they came
 * from, so a steady note recomputes little.
 */
#include "engine/voice/units/UnitRenderer.h"

#include "banks/SingerSourceBank.h"
#include "engine/voice/filters/VoiceMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

} // namespace

// Audio thread.
void UnitRenderer::updateFormants(std::int32_t n, const VoiceControl& control) noexcept
{
    const double fs = sampleRate;
    DesignCache& c = design;
    const std::array<float, 3> weights = {control.vowelWeights[0], control.vowelWeights[1], control.vowelWeights[2]};
    const std::array<std::uint8_t, 3> rows = {control.vowelRows[0], control.vowelRows[1], control.vowelRows[2]};
    const std::array<float, 4> scales = {control.formantScale, control.f1Scale, control.f2Scale, control.f3Scale};
    // The singer is compared by address, so the mix is rebuilt for another singer object but not
    // for recipes edited in place.
    if (!c.mixValid || c.mixSinger != singer || c.mixWeights != weights || c.mixRows != rows || c.mixScales != scales)
    {
        std::array<float, 5> logF{};
        std::array<float, 5> bandwidth{};
        float gainDb = 0.0f;
        float weightSum = 0.0f;
        // Frequencies mix in the log domain so that a blend of two vowels lies between them in
        // pitch terms; a recipe frequency below 1 Hz counts as 1 Hz.
        auto accumulate = [&](const FormantRecipe& recipe, float w) {
            for (std::size_t k = 0; k < 5; ++k)
            {
                // Equal weights of 400 Hz and 900 Hz give 600 Hz here, where a linear mean would
                // give 650 Hz.
                logF[k] += w * std::log(std::max(recipe.formantHz[k], 1.0f));
                bandwidth[k] += w * recipe.bandwidthHz[k];
            }
            gainDb += w * recipe.gainDb;
            weightSum += w;
        };
        for (std::size_t k = 0; k < 3; ++k)
            if (weights[k] > 0.0f)
                accumulate(singer->formants[std::min<std::size_t>(rows[k], kFormantRecipeCount - 1)], weights[k]);
        if (weightSum > 0.0f)
        {
            for (std::size_t k = 0; k < 5; ++k)
            {
                logF[k] /= weightSum;
                bandwidth[k] /= weightSum;
            }
            gainDb /= weightSum;
        }
        else
        {
            weightSum = 0.0f;
            // With a weight of 1 the sums already are the averages, so this branch needs no
            // division.
            accumulate(singer->formants[2], 1.0f); // AH
        }

        std::array<float, 11>& target = c.mixTargets;
        const float scale = control.formantScale;
        // Layout of the eleven values, shared with formants: 0 to 4 frequencies, 5 to 9
        // bandwidths, 10 the gain in dB. The three lowest formants have a scale of their own on
        // top of the common one.
        target[0] = std::exp(logF[0]) * scale * control.f1Scale;
        target[1] = std::exp(logF[1]) * scale * control.f2Scale;
        target[2] = std::exp(logF[2]) * scale * control.f3Scale;
        target[3] = std::exp(logF[3]) * scale;
        target[4] = std::exp(logF[4]) * scale;
        for (std::size_t k = 0; k < 5; ++k)
            target[5 + k] = bandwidth[k];
        target[10] = gainDb;
        c.mixSinger = singer;
        c.mixWeights = weights;
        c.mixRows = rows;
        c.mixScales = scales;
        c.mixValid = true;
    }

    // The floor keeps the divisor below above 0, and the form of the comparison turns a NaN glide
    // time into 2 ms.
    const float glideMs = control.glideMs > 2.0f ? control.glideMs : 2.0f;
    if (c.glideSamples != n || c.glideMs != glideMs)
    {
        c.glideSamples = n;
        c.glideMs = glideMs;
        // The share of the remaining distance covered in one block: 480 samples at 48000 Hz with a
        // 20 ms glide give 1 - exp(-480 / 960), about 0.39.
        c.glide = static_cast<float>(1.0 - std::exp(-n / (glideMs * 0.001 * fs)));
    }
    // The first block lands on the targets at once instead of gliding from values that were never
    // set.
    const float g = formantsSet ? c.glide : 1.0f;
    formantsSet = true;
    for (std::size_t k = 0; k < formants.size(); ++k)
        formants[k] += g * (c.mixTargets[k] - formants[k]);

    // F1 stays above the sung pitch and each formant 120 Hz above the one before, all below
    // 0.45 fs.
    const float f0 = control.f0;
    const auto top = static_cast<float>(0.45 * fs);
    const float b = control.breathiness;
    const float e = clampFinite(control.effort, 0.0f, 1.0f);
    float previous = 0.0f;
    c.resonatorsChanged = false;
    for (std::size_t k = 0; k < 5; ++k)
    {
        float f = formants[k];
        // With f0 = 700 and F1 at 500, 700 exceeds 475 and F1 becomes 735. The lift applies to the
        // local value, so the gliding formant is untouched and takes over again when the pitch
        // falls.
        if (k == 0 && f0 > 0.95f * f)
            f = 1.05f * f0;
        float x = std::max(previous + 120.0f, f);
        // The clamp comes after the spacing, so near the top the limit wins and neighbouring
        // formants may close up on it.
        x = clampFinite(x, 150.0f, top);
        previous = x;

        // Breathiness widens all five bands. Effort narrows the upper four, from a factor of 1.35
        // at effort 0 to 0.75 at effort 1.
        float bw = k == 0 ? formants[5] * (1.0f + 0.3f * b) + 50.0f * b
                          : formants[5 + k] * (1.35f - 0.6f * e) * (1.0f + 0.5f * b);
        bw = clampFinite(bw, 30.0f, 900.0f);
        // Exact equality is enough: a settled formant stops changing and skips the exp and the
        // cosine, while any rebuild raises the flag that makes renderParametric measure the
        // loudness again.
        if (c.resonatorsValid && c.resonatorHz[k] == x && c.resonatorBandwidth[k] == bw)
            continue;

        // Unit gain at 0 Hz; the memories carry over.
        const double r = std::exp(-std::numbers::pi * bw / fs);
        const double a2 = -r * r;
        const double a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * x / fs);
        resonators[k].b0 = static_cast<float>(1.0 - a1 - a2);
        resonators[k].a1 = static_cast<float>(a1);
        resonators[k].a2 = static_cast<float>(a2);
        c.resonatorHz[k] = x;
        c.resonatorBandwidth[k] = bw;
        c.resonatorsChanged = true;
    }
    c.resonatorsValid = true;
}

// Estimates the power of the lowest harmonics for a source whose amplitude falls as 1/k, after
// both tilt low-passes and the resonators. It reads the current resonator coefficients, so it must
// run after updateFormants.
float UnitRenderer::harmonicPower(float f0, float corner1, float corner2) const noexcept
{
    const double fs = sampleRate;
    const double f = f0;
    // Harmonics above 0.45 fs are left out: at 48000 Hz a pitch of 4000 Hz keeps 21600 / 4000, cut
    // to 5. The floor of 30 Hz guards the division.
    const int count = std::min(8, static_cast<int>(0.45 * fs / std::max(f, 30.0)));
    if (count < 1)
        return 0.0f;
    double numerator = 1.0; // the product of the resonators' b0^2
    for (const Resonator& r : resonators)
        numerator *= static_cast<double>(r.b0) * r.b0;
    const double w = 2.0 * std::numbers::pi * f / fs;
    const double stepCos = std::cos(w), stepSin = std::sin(w);
    double c = 1.0, s = 0.0; // cos and sin of k w, by rotation
    double sum = 0.0;
    for (int k = 1; k <= count; ++k)
    {
        // The new cosine waits in a temporary because the sine update still needs the old one.
        const double nextC = c * stepCos - s * stepSin;
        s = s * stepCos + c * stepSin;
        c = nextC;
        const double c2 = c * c - s * s, s2 = 2.0 * c * s; // 2 k w
        const double kf = k * f;
        const double tilt = (1.0 + (kf / corner1) * (kf / corner1)) * k * k * (1.0 + (kf / corner2) * (kf / corner2));
        // |1 - a1 e^(-jkw) - a2 e^(-2jkw)|^2 of each resonator, each at least 1e-9.
        double denominator = tilt;
        for (const Resonator& r : resonators)
        {
            const double re = 1.0 - r.a1 * c - r.a2 * c2;
            const double im = r.a1 * s + r.a2 * s2;
            denominator *= std::max(re * re + im * im, 1e-9);
        }
        sum += numerator / denominator;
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

    DesignCache& c = design;
    const float tilt = clampFinite(0.15f * s.effort + e + 0.15f * control.brightness, 0.0f, 1.2f);
    if (tilt != c.tilt)
    {
        c.tilt = tilt;
        // Tilt 0 puts the corners at 300 and 2500 Hz; tilt 1 raises them to about 6790 and 14140
        // Hz, so more effort gives a brighter source, up to the limit of 0.49 fs.
        c.corner1 = clampFinite(300.0f * std::exp2(4.5f * tilt), 1.0f, 0.49f * fsf);
        c.corner2 = clampFinite(2500.0f * std::exp2(2.5f * tilt), 1.0f, 0.49f * fsf);
        c.tiltCoefficient1 = 1.0f - std::exp(-kTwoPi * c.corner1 / fsf);
        c.tiltCoefficient2 = 1.0f - std::exp(-kTwoPi * c.corner2 / fsf);
    }
    const float corner1 = c.corner1;
    const float corner2 = c.corner2;
    tilt1.coefficient = c.tiltCoefficient1;
    tilt2.coefficient = c.tiltCoefficient2;

    // The open share of the glottal period, shorter with effort. The lower bound also keeps phase
    // / q finite.
    const float q = clampFinite(s.openQuotient + 0.36f * (0.5f - e) + 0.1f * b, 0.36f, 0.86f);
    const float xv = clampFinite(e / 0.12f, 0.0f, 1.0f);
    // Smoothstep share of voicing: 0 at effort 0, 0.5 at effort 0.06 and 1 from effort 0.12 up.
    const float v = (3.0f - 2.0f * xv) * xv * xv;
    // The last factor runs from 13 without voicing to 1 with full voicing, so a whisper is carried
    // by the noise.
    const float a = ((1.8f - 1.5f * e) * s.breathiness + (1.2f - e) * 0.28f * b) * 0.4f * (1.0f + 12.0f * (1.0f - v));
    const float p = control.f0 < 30.0f ? 30.0f : clampFinite(control.f0, 30.0f, 0.2f * fsf);
    const float d = p / fsf;
    const float closedNoise = 1.0f - 0.65f * v;
    const float direct = 0.1f * e + 0.03f;

    if (c.resonatorsChanged || p != c.powerPitch || corner1 != c.powerCorner1 || corner2 != c.powerCorner2)
    {
        const float power = harmonicPower(p, corner1, corner2);
        // The exponent corrects in part: 16 times less power than the reference gives a gain of
        // about 2.83, where equal power would need 4.
        c.loudness = clampFinite(std::pow(harmonicReference / std::max(power, 1e-9f), 0.375f), 0.2f, 5.0f);
        c.powerPitch = p;
        c.powerCorner1 = corner1;
        c.powerCorner2 = corner2;
        c.resonatorsChanged = false;
    }
    const float m = c.loudness;
    // Moves 35 percent of the way per block, whatever its length. Without voicing the goal is 1,
    // as the correction is measured on harmonics alone.
    loudnessNorm += ((m - 1.0f) * v + 1.0f - loudnessNorm) * 0.35f;

    const float gainDb = s.levelDb + formants[10];
    if (gainDb != c.gainDb)
    {
        c.gainDb = gainDb;
        c.recipeGain = std::pow(10.0f, gainDb / 20.0f);
    }
    if (e != c.effort)
    {
        c.effort = e;
        c.effortGain = std::pow(10.0f, (6.0f * e - 3.0f) / 20.0f);
    }
    const float outputFactor = c.effortGain * c.recipeGain * 0.16f * loudnessNorm * control.gain;

    const float targetLevel = clampFinite(control.level, 0.0f, 1.5f);
    // A straight ramp that reaches the target on the block's last sample; n must be above 0.
    const float levelStep = (targetLevel - level) / static_cast<float>(n);

    // The loop runs on local copies of the state so that the filter memories stay in registers.
    std::array<Resonator, 5> res = resonators;
    // The loop draws from this copy, which overwrites rng afterwards, so a call inside the loop
    // that advanced rng itself would be lost.
    std::uint32_t random = rng;
    float phase = glottalPhase, jitterFactor = periodJitter, shimmerFactor = ampJitter, lvl = level;
    float t1 = tilt1.state, t2 = tilt2.state, asp = aspirationLowpass.state, exc = excitationLowpass.state;
    float dx = dcX, dy = dcY;
    const float c1 = tilt1.coefficient, c2 = tilt2.coefficient;
    const float ca = aspirationLowpass.coefficient, ce = excitationLowpass.coefficient;
    for (std::int32_t i = 0; i < n; ++i)
    {
        lvl += levelStep;
        phase += jitterFactor * d;
        if (phase >= 1.0f)
        {
            phase -= 1.0f;
            // Jitter and shimmer are drawn once per period and then held. Their place before the
            // sample's noise draw fixes the random sequence.
            const float r1 = drawFrom(random);
            const float r2 = drawFrom(random);
            jitterFactor = 1.0f + r1 * s.jitter;
            shimmerFactor = 1.0f + r2 * s.shimmer;
        }

        // Derivative of a t^2 - t^3 glottal flow, its closing step band-limited over two samples.
        const float u = phase / q;
        const bool open = u < 1.0f;
        float pulse = open ? 2.0f * u - 3.0f * u * u : 0.0f;
        float y = phase - q;
        if (y < 0.0f)
            y += 1.0f;
        const float dt = jitterFactor * d;
        // Just before closure the pulse is near -1 and gains up to 0.5; just after, it is 0 and
        // loses up to 0.5. Both sides meet at -0.5, which softens the jump.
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

        const float r = drawFrom(random);
        asp += (r - asp) * ca;
        const float noise = r - asp;

        t1 += (pulse * shimmerFactor - t1) * c1;
        t2 += (t1 - t2) * c2;

        // Consonant noise meant for the tract passes the resonators with the voice.
        const float x = (noise * a * (open ? 1.0f : closedNoise) + t2 * v) * lvl + tractNoise[static_cast<std::size_t>(i)];
        // x is kept beside w because the direct path below needs the excitation before the
        // resonators. The tract noise in it is not scaled by lvl, so it sounds even while the
        // voice is silent.
        float w = x;
        for (Resonator& k : res)
        {
            const float yk = k.b0 * w + k.a1 * k.y1 + k.a2 * k.y2;
            k.y2 = k.y1;
            k.y1 = yk;
            w = yk;
        }
        exc += (x - exc) * ce;
        // The resonated voice plus a little of the high-passed excitation, at a gain of 0.03 to
        // 0.13 depending on effort.
        const float o = outputFactor * ((x - exc) * direct + w);

        const float dc = o - dx + 0.995f * dy;
        dx = o;
        dy = dc;
        out[i] += dc;
    }

    for (Resonator& k : res)
    {
        flushTiny(k.y1);
        flushTiny(k.y2);
    }
    flushTiny(dy);
    flushTiny(t1);
    flushTiny(t2);
    flushTiny(asp);
    flushTiny(exc);
    resonators = res;
    rng = random;
    glottalPhase = phase;
    periodJitter = jitterFactor;
    ampJitter = shimmerFactor;
    level = lvl;
    tilt1.state = t1;
    tilt2.state = t2;
    aspirationLowpass.state = asp;
    excitationLowpass.state = exc;
    dcX = dx;
    dcY = dy;
    // Rounding may leave the ramp a hair off 0, so a finished fade is set to exactly 0.
    if (targetLevel <= 0.0f && level < 1e-5f)
        level = 0.0f;
}

} // namespace torvalune
