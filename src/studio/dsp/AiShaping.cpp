/*
 * Turns an AI singer's 48 kHz audio into a part's finished audio. `shapeAiPart` drives the chain:
 * `shapeAiAudio` first makes a level-matched reference, then gathers the wanted spectral changes
 * in one band target and filters the reference with it, followed by EQ, de-hiss and air cut. The
 * result is scaled back to the reference's loudness before `breathPass` mutes quiet stretches and
 * mixes in breaths, so neither the muting nor the breaths affect that scaling. Calls share no
 * mutable state here, but several switches are read from the environment on each call.
 */
#include "studio/dsp/AiShaping.h"

#include "engine/offline/OfflinePrerender.h"
#include "engine/voice/filters/VoiceEq.h"
#include "platform/Environment.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/dsp/LogMelSpectrum.h"
#include "studio/dsp/Resample.h"
#include "studio/dsp/SpectralFilter.h"
#include "studio/dsp/StudioAiPrep.h"
#include "studio/dsp/StudioVoice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvalune::studio {
namespace {

constexpr double kAiRate = 48000.0;
// A natural-log limit: e^2.3 is about 10, so a band target moves a band by at most about 20 dB
// either way.
constexpr float kMaxGain = 2.3f;
constexpr float kAudibleLevel = 0.01f;
constexpr int kHalfFrame = kGridFrameSize / 2;

// `add` must hold at least as many values as `into`. Clamping happens on each addition, so order
// matters: 2.0 plus 1.0 stops at 2.3, and a later -1.0 then gives 1.3, not 2.0.
void addClamped(std::vector<float>& into, const std::vector<float>& add)
{
    for (std::size_t i = 0; i < into.size(); ++i)
        into[i] = std::clamp(into[i] + add[i], -kMaxGain, kMaxGain);
}

double rmsOfSamples(const std::vector<float>& audio)
{
    if (audio.empty())
        return 0.0;
    // Summed in double so that long buffers do not lose small squares to float rounding.
    double sum = 0.0;
    for (const float v : audio)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(audio.size()));
}

// A biquad in transposed direct form II over the whole buffer, from a zero state.
void runSection(Biquad section, std::vector<float>& audio)
{
    // The section is a by-value copy, so running it leaves the caller's coefficients and state
    // untouched.
    section.clearState();
    for (float& v : audio)
        v = section.process(v);
}

std::vector<float> at44k(const std::vector<float>& audio, double rate)
{
    return resampleAudio(audio, rate, kGridRate);
}

} // namespace

// Works in three passes: energy per block, a gain per 10 ms point, then interpolated gains applied
// in place. All the energies must be gathered before the first sample is changed, because each
// point's window spans two blocks. `envelope` is not read when `count` is 0.
void matchLevelEnvelope(std::vector<float>& audio, const double* envelope, std::size_t count, double sampleRate)
{
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    const std::int64_t hop = std::max<std::int64_t>(1, std::lround(sampleRate / 100.0));
    // The extra point covers the partial block at the end: 1000 samples with a hop of 480 give 3
    // points, the last block holding 40 samples. When the hop divides n, the last block is empty.
    const std::int64_t points = n / hop + 1;

    // Sums of squares per hop-long block; point k's window [k hop - hop, k hop + hop) is blocks
    // k - 1 and k.
    std::vector<double> blocks(static_cast<std::size_t>(points), 0.0);
    std::int64_t k = 0;
    // Four whole blocks at once: each sum is still its own chain in sample order, but the four
    // chains hide each other's add latency.
    for (; (k + 4) * hop <= n; k += 4)
    {
        const float* x = audio.data() + k * hop;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::int64_t j = 0; j < hop; ++j)
        {
            s0 += static_cast<double>(x[j]) * x[j];
            s1 += static_cast<double>(x[j + hop]) * x[j + hop];
            s2 += static_cast<double>(x[j + 2 * hop]) * x[j + 2 * hop];
            s3 += static_cast<double>(x[j + 3 * hop]) * x[j + 3 * hop];
        }
        blocks[static_cast<std::size_t>(k)] = s0;
        blocks[static_cast<std::size_t>(k + 1)] = s1;
        blocks[static_cast<std::size_t>(k + 2)] = s2;
        blocks[static_cast<std::size_t>(k + 3)] = s3;
    }
    // Finishes the blocks left over from the groups of four, including the partial one. `i` is not
    // reset between blocks, since each block starts where the previous one ended.
    for (std::int64_t i = k * hop; k < points; ++k)
    {
        double& block = blocks[static_cast<std::size_t>(k)];
        for (const std::int64_t end = std::min(n, (k + 1) * hop); i < end; ++i)
            block += static_cast<double>(audio[static_cast<std::size_t>(i)]) * audio[static_cast<std::size_t>(i)];
    }
    std::vector<double> gain(static_cast<std::size_t>(points));
    for (k = 0; k < points; ++k)
    {
        // Past its end the envelope holds its last value; with no envelope at all the target is
        // close to silence.
        const double target = count == 0 ? 1e-6 : envelope[std::min<std::size_t>(static_cast<std::size_t>(k), count - 1)];
        const std::int64_t lo = std::max<std::int64_t>(0, k * hop - hop);
        const std::int64_t hi = std::min<std::int64_t>(n, k * hop + hop);
        // Windows are cut at the ends of the audio, so the mean divides by the samples really
        // present: point 0 has only one block. The later floor of 1 avoids dividing by zero for
        // empty audio.
        const std::int64_t inside = std::max<std::int64_t>(hi - lo, 0);
        double sum = blocks[static_cast<std::size_t>(k)];
        if (k > 0)
            sum += blocks[static_cast<std::size_t>(k - 1)];
        const double own = std::sqrt(sum / static_cast<double>(std::max<std::int64_t>(inside, 1)) + 1e-12);
        // The exponent closes three quarters of the level gap in dB: target 0.2 against own 0.05
        // is a ratio of 4 and gives a gain of about 2.83, 9 dB of the 12. The cap of 20 keeps
        // near-silent passages from being blown up into noise.
        gain[static_cast<std::size_t>(k)] = std::clamp(std::pow(target / std::max(own, 1e-6), 0.75), 0.0, 20.0);
    }
    // Block by block: floor(i / hop) of the double quotient is the block's k for every sample of
    // audio shorter than 2^40 samples, so k need not be found per sample.
    const double hopLength = static_cast<double>(hop);
    std::int64_t i = 0;
    for (k = 0; k < points; ++k)
    {
        const double g0 = gain[static_cast<std::size_t>(k)];
        // The last point has no successor, so its gain stays constant over the final block.
        const double g1 = gain[static_cast<std::size_t>(std::min(k + 1, points - 1))];
        const std::int64_t end = std::min(n, (k + 1) * hop);
#if defined(__SSE2__)
        // Two samples at a time with the scalar operations; the sample index counts up in
        // doubles, exact below 2^53.
        const __m128d lower = _mm_set1_pd(g0);
        const __m128d step = _mm_set1_pd(g1 - g0);
        const __m128d blockStart = _mm_set1_pd(static_cast<double>(k));
        const __m128d length = _mm_set1_pd(hopLength);
        // Rebuilt from `i` for each block, because an odd block length, such as 441 at 44100 Hz,
        // leaves one sample to the scalar loop below and shifts the next pair.
        __m128d index = _mm_set_pd(static_cast<double>(i + 1), static_cast<double>(i));
        for (; i + 2 <= end; i += 2)
        {
            float* at = audio.data() + i;
            const __m128d t = _mm_div_pd(index, length);
            const __m128d g = _mm_add_pd(lower, _mm_mul_pd(step, _mm_sub_pd(t, blockStart)));
            // Loads exactly two floats with no alignment requirement, so the pair at the end of
            // the buffer is not read past.
            const __m128d x = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(_mm_cvtpd_ps(_mm_mul_pd(x, g))));
            index = _mm_add_pd(index, _mm_set1_pd(2.0));
        }
#endif
        // Takes the odd last sample of a block, or the whole block where SSE2 is not available.
        // Its formula must stay the same as the paired one, or the gain would differ between
        // samples of one ramp.
        for (; i < end; ++i)
        {
            const double t = static_cast<double>(i) / static_cast<double>(hop);
            audio[static_cast<std::size_t>(i)] = static_cast<float>(audio[static_cast<std::size_t>(i)] * (g0 + (g1 - g0) * (t - static_cast<double>(k))));
        }
    }
}

std::vector<float> envelopeWarpTarget(const std::vector<float>& audio44k, const std::vector<float>& f0, int frames,
                                      float factor)
{
    const auto n = static_cast<std::size_t>(std::max(frames, 0));
    std::vector<float> out(static_cast<std::size_t>(kMelBands) * n, 0.0f);
    const LogMelSpectrogram S = logMelSpectrogram(audio44k);
    const int d = S.frames;
    // Without frames or pitch the result is all zeros, which means no change in any band.
    if (d < 1 || f0.empty() || n == 0)
        return out;
    // The pitch is cut to the spectrogram's frame count or extended with its last value, since the
    // smoothing works on `d` frames while the caller's `frames` may differ.
    std::vector<float> pitch(f0.begin(), f0.begin() + std::min<std::ptrdiff_t>(d, static_cast<std::ptrdiff_t>(f0.size())));
    pitch.resize(static_cast<std::size_t>(d), pitch.back());
    const std::vector<float> E = smoothBandEnvelope(S.bands, pitch, d);
    const auto stride = static_cast<std::size_t>(d);
    for (int g = 0; g < kMelBands; ++g)
    {
        const auto [j, fraction] = warpedBand(g, static_cast<double>(factor));
        const float* rowJ = E.data() + static_cast<std::size_t>(j) * stride;
        // The top band has no upper neighbour and interpolates with itself.
        const float* rowNext = E.data() + static_cast<std::size_t>(std::min(j + 1, kMelBands - 1)) * stride;
        const float* rowG = E.data() + static_cast<std::size_t>(g) * stride;
        float* target = out.data() + static_cast<std::size_t>(g) * n;
        for (std::size_t t = 0; t < n; ++t)
        {
            // Frames beyond the spectrogram repeat its last one: with 100 frames measured, output
            // frame 120 reads frame 99.
            const std::size_t u = std::min(t, stride - 1);
            // The envelope read at the warped position minus the band's own envelope; both are
            // logarithmic, so the difference is a gain.
            const double value = (1.0 - fraction) * rowJ[u] + fraction * rowNext[u] - rowG[u];
            target[t] = static_cast<float>(std::clamp(value, -2.3, 2.3));
        }
    }
    return out;
}

std::vector<float> spectrumDifference(const std::vector<float>& target, const std::vector<float>& measured,
                                      const std::vector<float>& f0, int frames)
{
    // targetDifference smooths the measured side only; the target is smoothed here first.
    return targetDifference(smoothBandEnvelope(target, f0, frames), measured, f0, frames);
}

std::vector<float> dehiss(const std::vector<float>& audio, double sampleRate, const std::vector<float>& f0, int frames,
                          float amount)
{
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    // The negated comparisons also catch NaN, which then returns the audio unchanged.
    if (n == 0 || frames < 1 || !(amount > 0.0f) || !(sampleRate > 0.0))
        return audio;
    // Decibels to a linear factor: an amount of 6 gives about 0.5.
    const double floorGain = std::pow(10.0, -static_cast<double>(amount) / 20.0);

    const std::vector<float>& hann = hannTable();
    const FftPlan& plan = gridFftPlan();
    const std::size_t bufferLength = static_cast<std::size_t>(n) + 2 * kGridFrameSize;
    std::vector<float> accumulator(bufferLength, 0.0f);
    std::vector<float> re(kGridFrameSize), im(kGridFrameSize);
    std::array<float, kGridFrameSize> gain{};
    const int lastFrame = frames - 1;
    // Frames past the end of the pitch track count as unvoiced.
    auto f0At = [&f0](int i) { return static_cast<std::size_t>(i) < f0.size() ? static_cast<double>(f0[static_cast<std::size_t>(i)]) : 0.0; };

    const std::int64_t hops = n / kGridHop;
    for (std::int64_t f = 0; f <= hops; ++f)
    {
        // This frame's centre on the 44100 Hz grid, as in the spectral filter.
        const auto [p, below, i0, i1] = gridFramePlace(f, sampleRate, lastFrame);
        const double w = std::clamp(p - below, 0.0, 1.0);
        const double a = f0At(i0);
        const double b = f0At(i1);
        // A frame is voiced only when both neighbouring pitches are. Blending 200 Hz with an
        // unvoiced 0 would invent a pitch of 100 Hz and put the harmonics in the wrong places.
        const double frameF0 = a > 0.0 && b > 0.0 ? (1.0 - w) * a + w * b : 0.0;

        for (int k = 0; k < kGridBins; ++k)
        {
            const double fk = k * sampleRate / kGridFrameSize;
            double g = 1.0;
            // The top range is cut whether or not the frame is voiced; the harmonic test applies
            // only below it.
            if (fk >= 8000.0)
                g = floorGain;
            else if (frameF0 > 0.0 && fk >= 1500.0)
            {
                const double harmonic = fk / frameF0;
                // Distance to the nearest harmonic, from 0 to 0.5. With a pitch of 200 Hz, a bin
                // at 2050 Hz sits at harmonic 10.25, distance 0.25, halfway down the ramp: a floor
                // gain of 0.5 gives 0.75.
                const double distance = std::fabs(harmonic - std::round(harmonic)); // half away from zero
                if (distance >= 0.32)
                    g = floorGain;
                else if (distance > 0.18)
                    g = 1.0 + (floorGain - 1.0) * (distance - 0.18) / 0.14;
            }
            gain[static_cast<std::size_t>(k)] = static_cast<float>(g);
        }
        // Mirrored bins take the same gain.
        for (int k = kHalfFrame + 1; k < kGridFrameSize; ++k)
            gain[static_cast<std::size_t>(k)] = gain[static_cast<std::size_t>(kGridFrameSize - k)];

        const std::int64_t start = kGridHop * f - kHalfFrame;
        // Frames wholly inside the audio take the direct path; those overlapping either end read
        // the outside samples as zero.
        if (start >= 0 && start + kGridFrameSize <= n)
            windowFrame(audio.data() + start, hann.data(), re.data());
        else
            for (int m = 0; m < kGridFrameSize; ++m)
            {
                const std::int64_t i = start + m;
                re[static_cast<std::size_t>(m)] = i >= 0 && i < n ? audio[static_cast<std::size_t>(i)] * hann[static_cast<std::size_t>(m)] : 0.0f;
            }
        std::fill(im.begin(), im.end(), 0.0f);
        plan.forward(re.data(), im.data());
        // The gains are real and symmetric around the middle bin, so phases are kept and the
        // inverse transform stays real; only `re` is used afterwards.
        scaleFrameBins(gain.data(), re.data(), im.data());
        inverseFft(plan, re.data(), im.data());

        // The accumulator runs half a frame ahead of the audio, so the first frame, centred on
        // sample 0, starts at index 0 instead of a negative one.
        overlapAddFrame(re.data(), hann.data(), accumulator.data() + kGridHop * f);
    }
    // The window sum takes the same window and hop count as the loop above; changing one without
    // the other would leave a level ripple.
    return normalisedOverlapAdd(std::move(accumulator), GridWindowSum(hann.data(), hops), n);
}

void shapeAiAudio(std::vector<float> ai48k, const StudioPart& part, const double* guideRms,
                  std::size_t guideRmsCount, std::uint64_t guideSamples, const SlotFinishParams& finish,
                  std::vector<float>& reference, std::vector<float>& out, const std::vector<float>* extraTarget)
{
    const double rate = finish.rate;
    // 1-3: at the render rate, the part's length, the guide's level.
    if (std::fabs(rate - kAiRate) < 0.5)
        reference = std::move(ai48k);
    else
        reference = resampleAudio(ai48k, kAiRate, rate);
    // The length is fixed before level matching, so padding counts as silence there and remains
    // zero whatever gain it gets.
    reference.resize(static_cast<std::size_t>(guideSamples), 0.0f);
    matchLevelEnvelope(reference, guideRms, guideRmsCount, rate);

    // 4-5: filter options and the voice type's EQ.
    SpectralFilterOptions options;
    options.f0 = &part.f0;
    // Only the presence of the variable counts, not its value. This test reads the raw kind, while
    // the EQ below uses the clamped one.
    options.guard = part.kind != 1 && !platform::environmentVariable("TORVALUNE_STUDIO_NO_GUARD").has_value();
    options.popPreference = finish.popPreference;
    options.phaseSeed = platform::environmentVariable("TORVALUNE_STUDIO_NO_PHASE").has_value()
                            ? 0
                            : partPhaseSeed(finish.settingsSeed, part.slot);
    const auto kind = static_cast<std::uint8_t>(std::clamp(part.kind, 0, 2));
    const VoiceEqPreset eq = voiceEqPreset(finish.tone, kind);

    // 6-8: the band target.
    const int frames = std::max(part.frameCount, 0);
    const std::size_t size = static_cast<std::size_t>(kMelBands) * static_cast<std::size_t>(frames);
    // Zero means no change; the warp, the vowel colour and the extra target accumulate here, so
    // the filter runs once for all of them.
    std::vector<float> D(size, 0.0f);
    std::vector<float> reference44k;
    bool have44k = false;
    // Resampled on first use and then shared by the warp and the vowel step; parts that need
    // neither skip the cost.
    auto reference44 = [&]() -> const std::vector<float>& {
        if (!have44k)
        {
            reference44k = at44k(reference, rate);
            have44k = true;
        }
        return reference44k;
    };
    // A factor this close to 1 would give a target of practically zero, so the spectrogram work is
    // skipped.
    if (std::fabs(eq.formantFactor - 1.0f) > 1e-4f)
        D = envelopeWarpTarget(reference44(), part.f0, frames, eq.formantFactor);
    if (finish.vowelShape && frames > 0 && part.spectra.size() == size)
    {
        const LogMelSpectrogram R = logMelSpectrogram(reference44());
        // The measured spectrogram may have more frames than the part, so each band's row is
        // copied separately to drop the surplus and close up the stride. With fewer frames the
        // vowel step is left out.
        if (R.frames >= frames)
        {
            std::vector<float> measured(size);
            for (int b = 0; b < kMelBands; ++b)
                std::copy_n(R.bands.begin() + static_cast<std::ptrdiff_t>(b) * R.frames, frames,
                            measured.begin() + static_cast<std::ptrdiff_t>(b) * frames);
            addClamped(D, spectrumDifference(part.spectra, measured, part.f0, frames));
        }
    }
    // Frees the 44.1 kHz copy before the filter runs. `have44k` stays true, so calling
    // `reference44` after this point would return an empty buffer.
    reference44k = {};
    if (extraTarget != nullptr && extraTarget->size() == D.size())
        addClamped(D, *extraTarget);

    // 9-12: the filter, the EQ, the de-hiss and the air cut.
    out = spectralFilter(reference, rate, D, frames, options);
    // These stages run on the filter's output, leaving `reference` untouched for the caller's
    // loudness comparison.
    if (eq.count > 0)
    {
        BiquadCascade cascade;
        applyVoiceEq(cascade, finish.tone, kind, rate);
        for (std::int32_t i = 0; i < cascade.count; ++i)
            runSection(cascade.sections[static_cast<std::size_t>(i)], out);
    }
    if (finish.dehiss > 0.05f)
        out = dehiss(out, rate, part.f0, frames, finish.dehiss);
    if (finish.airCut > 0.05f)
    {
        Biquad shelf;
        // The corner is held just below half the sample rate; this matters only for rates under
        // about 12.2 kHz, such as 8000 Hz, where it becomes 3920 Hz.
        shelfCoefficients(shelf, static_cast<float>(std::min(0.49 * rate, 6000.0)), -finish.airCut,
                          static_cast<float>(rate));
        runSection(shelf, out);
    }
}

std::vector<float> shapeAiPart(const StudioPart& part, const StudioAiPrep& prep, std::vector<float> ai48k,
                               const std::vector<float>* extraTarget, bool profile)
{
    std::vector<float> reference, out;
    shapeAiAudio(std::move(ai48k), part, prep.guideRms.data(), prep.guideRms.size(), prep.guideSamples, prep.finish,
                 reference, out, extraTarget);
    // Brings back the loudness that filtering changed: a reference RMS of 0.1 against 0.08 gives a
    // gain of 1.25. Practically silent output is left alone, as the division would explode.
    const double have = rmsOfSamples(out);
    if (have > 1e-9)
    {
        const double gain = rmsOfSamples(reference) / have;
        for (float& v : out)
            v = static_cast<float>(v * gain);
    }
    if (prep.breathQuiet)
    {
        const BreathPassResult breath = breathPass(out, prep.finish, 0);
        if (profile)
            std::printf("    slot %2d breath: the AI singer silent for %.1f s, its own inhalations %.1f s\n", part.slot,
                        breath.silentSeconds, breath.breathSeconds);
    }
    return out;
}

// Works in two passes over the same buffer: the quiet mask fades the singer out, then the clips
// are added. That order matters, because breaths fall in quiet stretches and would otherwise be
// muted as well.
BreathPassResult breathPass(float* audio, std::int64_t count, const SlotFinishParams& finish, std::int64_t offset)
{
    BreathPassResult result;
    const PrerenderSlot* record = finish.guideRecord;
    const double rate = finish.rate;
    if (record == nullptr || record->level.empty() || !(record->rowsPerSecond > 0.0) || !(rate > 0.0) || count <= 0)
        return result;

    const long w = std::lround(0.02 * rate);
    // At least 2 samples, so `half` is never zero; at 48 kHz the window is 960 samples.
    const std::int64_t window = w >= 3 ? w : 2;
    const std::int64_t half = window / 2;
    const auto lastLevel = static_cast<std::int64_t>(record->level.size()) - 1;
    std::vector<std::uint8_t> quiet(static_cast<std::size_t>(count));
    std::int64_t quietTotal = 0;
    for (std::int64_t i = 0; i < count; ++i)
    {
        // Converts a sample to a guide row: at 48 kHz and 100 rows per second, sample 48000 of the
        // timeline reads row 100. Clamping in double before the cast keeps positions outside the
        // record on its first or last row.
        const double position = std::floor(static_cast<double>(offset + i) / rate * record->rowsPerSecond);
        const auto g = static_cast<std::size_t>(std::clamp<double>(position, 0.0, static_cast<double>(lastLevel)));
        // The flag list may be shorter than the levels; rows it does not cover count as unflagged.
        const bool flagged = g < record->consonant.size() && record->consonant[g] != 0;
        // Stored as 0 or 1 so the fade below can sum the flags directly.
        quiet[static_cast<std::size_t>(i)] = record->level[g] < kAudibleLevel || flagged ? 1 : 0;
        quietTotal += quiet[static_cast<std::size_t>(i)];
    }

    // The quiet share over [j - half, j + half): a moving sum, so the fade is `window` samples
    // long and centred on each edge.
    std::int64_t lo = 0, hi = 0, inWindow = 0;
    for (std::int64_t j = 0; j < count; ++j)
    {
        const std::int64_t wantLo = std::max<std::int64_t>(0, j - half);
        const std::int64_t wantHi = std::min<std::int64_t>(j + half, count);
        // The leading edge advances before the trailing one, so a sample is counted before it is
        // taken out. Each edge crosses the buffer once, keeping the cost linear.
        while (hi < wantHi)
            inWindow += quiet[static_cast<std::size_t>(hi++)];
        while (lo < wantLo)
            inWindow -= quiet[static_cast<std::size_t>(lo++)];
        // Near the ends the window is shorter, and dividing by its real length still lets a fully
        // quiet stretch reach zero.
        const std::int64_t span = wantHi - wantLo <= 1 ? 1 : wantHi - wantLo;
        // At the first sample of a long quiet stretch half the window is quiet, so the gain is
        // 0.5. Samples with no quiet neighbour in the window are not touched at all.
        if (inWindow > 0)
            audio[j] = static_cast<float>(audio[j] * (1.0 - static_cast<double>(inWindow) / static_cast<double>(span)));
    }

    std::int64_t added = 0;
    for (const PrerenderChunk& chunk : record->chunks)
    {
        // Clips the chunk to the buffer: a chunk at 1000 with 500 samples, against offset 1200 and
        // count 100, gives k from 200 to 300 and writes audio samples 0 to 99.
        const std::int64_t first = std::max<std::int64_t>(0, offset - chunk.start);
        const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.samples.size()), count + offset - chunk.start);
        for (std::int64_t k = first; k < last; ++k)
            audio[chunk.start + k - offset] += chunk.samples[static_cast<std::size_t>(k)];
        // A chunk entirely outside has `last` below `first` and adds nothing. Overlapping chunks
        // are each counted in full.
        added += std::max<std::int64_t>(0, last - first);
    }

    result.silentSeconds = static_cast<double>(quietTotal) / rate;
    result.breathSeconds = static_cast<double>(added) / rate;
    return result;
}

BreathPassResult breathPass(std::vector<float>& audio, const SlotFinishParams& finish, std::int64_t offset)
{
    return breathPass(audio.data(), static_cast<std::int64_t>(audio.size()), finish, offset);
}

float finishAmountIn(std::string_view list, std::string_view singer)
{
    std::string padded;
    padded.reserve(list.size() + 2);
    // Commas at both ends let the first and last entries match like the others, and stop a name
    // from matching the tail of a longer one: in "alto:3,contralto:6", "alto" gives 3. Spaces are
    // not stripped, so a name after ", " is not found.
    padded.append(",").append(list).append(",");
    std::string needle;
    needle.append(",").append(singer).append(":");
    const std::size_t at = padded.find(needle);
    if (at == std::string::npos)
        return 0.0f;
    // Parsing starts right after the colon and ends at the next comma; `padded` must stay alive
    // until it is done.
    return static_cast<float>(platform::switchNumber(padded.c_str() + at + needle.size(), 0.0, kMaxFinishDb, 0.0));
}

float dehissAmountFor(std::string_view singer)
{
    const auto list = platform::environmentVariable("TORVALUNE_STUDIO_DEHISS");
    // A "-" turns the de-hiss off for every singer without searching the list.
    if (!list || list->empty() || *list == "-")
        return 0.0f;
    return finishAmountIn(*list, singer);
}

float airCutAmountFor(std::string_view singer)
{
    const auto list = platform::environmentVariable("TORVALUNE_STUDIO_AIR_CUT");
    if (!list || list->empty())
        return 0.0f;
    // A "-" needs no special case here: it holds no singer entry, so the search gives 0.
    return finishAmountIn(*list, singer);
}

} // namespace torvalune::studio
