/*
 * Turns a part's guide audio into its finished voice by filtering it toward a target spectral
 * envelope. finishSlot builds the target frame by frame from the timbre profile, warps it by the
 * part's tract value, takes its difference from the part's measured spectra and gives that to
 * spectralFilter as log gains, then restores the guide's level. When a parts folder is set and the
 * slot's file can be read, that audio is filtered in place of the guide and no envelope is built.
 * The environment switches act through the context, so they must be read into it before finishSlot
 * runs.
 */
#include "studio/dsp/StudioVoice.h"

#include "ai/TimbreProfile.h"
#include "engine/prerender/PhraseCache.h"
#include "platform/Environment.h"
#include "settings/dsp/AudioHelpers.h"
#include "settings/dsp/WavFile.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/dsp/LogMelSpectrum.h"
#include "studio/dsp/SpectralFilter.h"
#include "studio/render/StudioHelpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace torvalune::studio {
namespace {

// A limit on natural-log gains: exp(2.3) is about 10, so a band moves by at most about 20 dB
// either way.
constexpr float kMaxGain = 2.3f;
constexpr double kContentFramesPerSecond = 50.0;

// Restarts the clock whether or not it prints, so the next step is timed from here.
void logStep(const StudioVoiceContext& context, int slot, const char* name,
             std::chrono::steady_clock::time_point& clock)
{
    if (context.printProfile)
        std::printf("    slot %2d %-12s %.3f s\n", slot, name, secondsSince(clock));
    clock = std::chrono::steady_clock::now();
}

void scaleToRms(std::vector<float>& out, float wantedRms)
{
    const float have = rmsOf(out);
    // Nearly silent audio is left as it is, since the gain would be huge or a division by 0.
    if (have > 1e-9f)
    {
        const float gain = wantedRms / have;
        for (float& v : out)
            v *= gain;
    }
}

// The options point into part.f0, so the part must outlive them. A part of kind 1 gets no
// high-note correction, and stats stays null unless the caller sets it.
SpectralFilterOptions filterOptions(const StudioVoiceContext& context, const StudioPart& part)
{
    SpectralFilterOptions options;
    options.f0 = &part.f0;
    options.guard = part.kind != 1 && !context.noGuard;
    options.popPreference = context.popPreference;
    options.phaseSeed = context.noPhase ? 0 : partPhaseSeed(context.arrangementSeed, part.slot);
    return options;
}

// The parts-folder path; false when the slot's file cannot be read.
bool finishFromFile(const StudioVoiceContext& context, const StudioPart& part, const std::vector<float>& guide,
                    std::vector<float>& out)
{
    char name[32];
    std::snprintf(name, sizeof name, "/slot_%02d.wav", part.slot);
    WavAudio file;
    if (!readWav(context.partsFolder + name, file))
        return false;
    std::vector<float> audio = mixToMono(file.channels);
    // Pads with silence or cuts, so the result has the guide's length.
    audio.resize(guide.size(), 0.0f);
    // Log gains of 0 multiply by exp(0) = 1, so only the phase step and the high-note correction
    // can change this audio.
    const std::vector<float> zeros(static_cast<std::size_t>(kMelBands) * static_cast<std::size_t>(std::max(part.frameCount, 0)),
                                   0.0f);
    out = spectralFilter(audio, context.sampleRate, zeros, part.frameCount, filterOptions(context, part));
    // Matches the file's own level, after padding or cutting, and not the guide's.
    scaleToRms(out, rmsOf(audio));
    return true;
}

} // namespace

// The three switches are on when their variable is set, whatever it holds, so a value of 0 turns
// one on too. Without the folder variable the path is empty, which finishSlot takes as no folder.
void readStudioVoiceEnvironment(StudioVoiceContext& context)
{
    const auto folder = platform::environmentVariable("TORVALUNE_STUDIO_AI_PARTS");
    context.partsFolder = folder ? *folder : std::string();
    context.printProfile = platform::environmentVariable("TORVALUNE_STUDIO_PROFILE").has_value();
    context.noGuard = platform::environmentVariable("TORVALUNE_STUDIO_NO_GUARD").has_value();
    context.noPhase = platform::environmentVariable("TORVALUNE_STUDIO_NO_PHASE").has_value();
}

// env and out must be separate arrays of kMelBands values, as later bands may still read env while
// out is written. A tract of exactly 1 skips the interpolation and its rounding.
void warpEnvelope(const float* env, float tract, float* out)
{
    if (tract == 1.0f)
    {
        std::copy(env, env + kMelBands, out);
        return;
    }
    for (int b = 0; b < kMelBands; ++b)
    {
        const auto [j, fraction] = warpedBand(b, static_cast<double>(tract));
        out[b] = static_cast<float>((1.0 - fraction) * env[j] + fraction * env[std::min(j + 1, kMelBands - 1)]);
    }
}

std::vector<float> targetDifference(const std::vector<float>& target, const std::vector<float>& measured,
                                    const std::vector<float>& f0, int frames)
{
    std::vector<float> out(static_cast<std::size_t>(kMelBands) * static_cast<std::size_t>(std::max(frames, 0)), 0.0f);
    if (frames < 1)
        return out;
    const std::vector<float> M = smoothBandEnvelope(measured, f0, frames);
    std::vector<float> d(static_cast<std::size_t>(frames));
    for (int b = 0; b < kMelBands; ++b)
    {
        const std::size_t row = static_cast<std::size_t>(b) * static_cast<std::size_t>(frames);
        // Limited before the averaging, so a single extreme frame adds at most 2.3 / 5 = 0.46 to a
        // mean.
        for (int t = 0; t < frames; ++t)
            d[static_cast<std::size_t>(t)] = std::clamp(target[row + t] - M[row + t], -kMaxGain, kMaxGain);
        for (int t = 0; t < frames; ++t)
        {
            float sum = 0.0f;
            for (int k = t - 2; k <= t + 2; ++k)
            {
                // Reflects at both ends with the end frame repeated: -1 reads 0, -2 reads 1 and
                // frames reads frames - 1. With a single frame the reflection can itself land
                // outside, at 1 or -1, and the clamp brings it back to 0.
                int i = k < 0 ? -k - 1 : (k >= frames ? 2 * frames - 1 - k : k);
                i = std::clamp(i, 0, frames - 1);
                sum += d[static_cast<std::size_t>(i)];
            }
            out[row + t] = sum / 5.0f;
        }
    }
    return out;
}

// index picks the part, while the guide is picked by the part's slot, which may be a different
// number. A file that cannot be read falls through to the envelope path, which also needs the
// context's timbre classes and profile.
void finishSlot(const StudioVoiceContext& context, int index, std::vector<float>& out,
                std::chrono::steady_clock::time_point& clock)
{
    const StudioPart& part = (*context.parts)[static_cast<std::size_t>(index)];
    const std::vector<float>& guide = context.guides->slots[static_cast<std::size_t>(part.slot)];

    if (!context.partsFolder.empty() && finishFromFile(context, part, guide, out))
    {
        clock = std::chrono::steady_clock::now();
        return;
    }

    const int frames = std::max(part.frameCount, 0);
    const auto n = static_cast<std::size_t>(frames);
    std::vector<float> target(static_cast<std::size_t>(kMelBands) * n);
    const std::vector<std::int32_t>& classes = *context.timbreClasses;
    const auto lastClass = static_cast<long>(classes.size()) - 1;
    std::array<float, kMelBands> env{};
    std::array<float, kMelBands> warped{};
    for (int i = 0; i < frames; ++i)
    {
        // Frame 100 lies at 100 x 512 / 44100 = 1.161 s; a lag of 0.1 s makes that 1.061 s and
        // content frame 53. Times outside the class list take its first or last entry, and an
        // empty list gives class 0.
        const double t = kGridHop * static_cast<double>(i) / kGridRate - part.lagSeconds;
        const long c = std::clamp(std::lround(t * kContentFramesPerSecond), 0L, std::max(lastClass, 0L));
        const std::int32_t timbreClass = classes.empty() ? 0 : classes[static_cast<std::size_t>(c)];
        const float f0 = static_cast<std::size_t>(i) < part.f0.size() ? part.f0[static_cast<std::size_t>(i)] : 0.0f;
        const float loud =
            static_cast<std::size_t>(i) < part.loudnessDb.size() ? part.loudnessDb[static_cast<std::size_t>(i)] : 0.0f;
        context.profile->envelope(part.singer, timbreClass, f0, loud, env.data());
        warpEnvelope(env.data(), part.tract, warped.data());
        // Stored band by band, the layout targetDifference and spectralFilter index.
        for (int b = 0; b < kMelBands; ++b)
            target[static_cast<std::size_t>(b) * n + static_cast<std::size_t>(i)] = warped[static_cast<std::size_t>(b)];
    }
    const std::vector<float> difference = targetDifference(target, part.spectra, part.f0, frames);
    logStep(context, part.slot, "envelope", clock);

    HighNoteStats stats;
    SpectralFilterOptions options = filterOptions(context, part);
    options.stats = &stats;
    out = spectralFilter(guide, context.sampleRate, difference, frames, options);
    logStep(context, part.slot, "filter", clock);
    // The frame count divides the sums below, so a slot with no measured frames prints nothing.
    if (context.printProfile && stats.frames > 0)
    {
        const double f = stats.frames;
        std::printf("    slot %2d high notes: %d frames, %d corrected (mean extra fall %.1f dB/oct, first harmonic lift "
                    "%.1f dB; measured H1-H2 %.1f run %.1f target %.1f, fall %.1f run %.1f)\n",
                    part.slot, stats.frames, stats.corrected, stats.extraFall / f, stats.lift / f,
                    stats.measuredH1H2 / f, stats.runH1H2 / f, stats.targetH1H2 / f, stats.measuredFall / f,
                    stats.runFall / f);
    }
    scaleToRms(out, rmsOf(guide));
    // Restarted so that the level matching is not charged to the step the caller times next.
    clock = std::chrono::steady_clock::now();
}

} // namespace torvalune::studio
