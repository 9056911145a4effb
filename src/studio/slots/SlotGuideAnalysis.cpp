/*
 * Turns one part's guide recording into the per-frame features kept on the part: mel spectra,
 * pitch, loudness, a median note and the lag behind the lead. The steps run in a fixed order,
 * because the mel step sets the frame count that sizes pitch and loudness, and the resampled guide
 * is released once the envelope has been taken from it. Pitch comes from the prerender record when
 * it has usable rows, and otherwise from tracking the guide audio. A shared counter turns finished
 * parts into render progress.
 */
#include "studio/slots/SlotGuideAnalysis.h"

#include "analysis/analyser/RecordingPitchTrack.h"
#include "engine/offline/OfflinePrerender.h"
#include "engine/prerender/PhraseCache.h"
#include "settings/PhonemeTable.h"
#include "studio/StudioJob.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/dsp/LevelEnvelopes.h"
#include "studio/dsp/LogMelSpectrum.h"
#include "studio/dsp/Resample.h"
#include "studio/render/StudioHelpers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace torvalune::studio {
namespace {

constexpr int kEnvelopeHop = 220;    // samples at 44.1 kHz: 5 ms
constexpr int kEnvelopeWindow = 1024;
// 16 steps of 5 ms, so lags up to about 80 ms are tried.
constexpr int kMaxLagSteps = 16;
constexpr int kMinCompared = 10;

// Times the steps of one slot. Each mark prints the time since the previous one and restarts the
// clock; while off it does nothing.
struct StepClock
{
    bool on = false;
    int slot = 0;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

    void mark(const char* name)
    {
        if (!on)
            return;
        std::printf("    slot %2d %-12s %.3f s\n", slot, name, secondsSince(t0));
        t0 = std::chrono::steady_clock::now();
    }
};

// Pearson correlation of g[d .. d + m) with L[0 .. m), in double; -1 when either side is flat.
double correlationAt(const std::vector<float>& g, const std::vector<float>& L, int d, int m)
{
    double sg = 0.0, sl = 0.0;
    for (int i = 0; i < m; ++i)
    {
        sg += g[static_cast<std::size_t>(d + i)];
        sl += L[static_cast<std::size_t>(i)];
    }
    const double mg = sg / m, ml = sl / m;
    double cov = 0.0, vg = 0.0, vl = 0.0;
    for (int i = 0; i < m; ++i)
    {
        const double a = g[static_cast<std::size_t>(d + i)] - mg;
        const double b = L[static_cast<std::size_t>(i)] - ml;
        cov += a * b;
        vg += a * a;
        vl += b * b;
    }
    if (vg <= 0.0 || vl <= 0.0)
        return -1.0;
    return cov / std::sqrt(vg * vl);
}

} // namespace

bool phonemeSoundsVoiced(std::uint8_t phoneme)
{
    switch (phonemeInfo(phoneme).phonemeClass)
    {
    case PhonemeClass::Vowel:
    case PhonemeClass::Diphthong:
    case PhonemeClass::Approximant:
    case PhonemeClass::Nasal:
    case PhonemeClass::VoicedFricative:
    case PhonemeClass::VoicedStop:
        return true;
    default:
        return false;
    }
}

// Finds how many 5 ms steps g trails L by sliding g back and keeping the best correlation. A peak
// at step 12 in g and step 10 in L gives 2. A g that runs ahead is not searched for, so its lag
// can't come out negative.
int guideLagSteps(const std::vector<float>& g, const std::vector<float>& L)
{
    const int n = static_cast<int>(std::min(g.size(), L.size()));
    int best = 0;
    // Below the -1 that a flat side returns, so the first lag tried is always accepted. The strict
    // comparison then keeps the smallest lag among equals.
    double bestC = -2.0;
    for (int d = 0; d <= kMaxLagSteps; ++d)
    {
        const int m = n - d;
        // The overlap only shrinks as d grows, so the search can stop here. Series shorter than 10
        // steps give lag 0.
        if (m < kMinCompared)
            break;
        const double c = correlationAt(g, L, d, m);
        if (c > bestC)
        {
            bestC = c;
            best = d;
        }
    }
    return best;
}

void analyseSlotGuide(const GuideAnalysisContext& context, int index)
{
    // index picks the part in the list, while the part's own slot number picks its guide and its
    // record.
    StudioPart& part = (*context.parts)[static_cast<std::size_t>(index)];
    StepClock clock;
    clock.on = context.profile;
    clock.slot = part.slot;
    const std::vector<float>& guide = context.guides->slots[static_cast<std::size_t>(part.slot)];

    part.guide44 = resampleAudio(guide, context.sampleRate, kGridRate);
    clock.mark("resample");

    LogMelSpectrogram mel = logMelSpectrogram(part.guide44);
    part.spectra = std::move(mel.bands);
    part.frameCount = mel.frames;
    clock.mark("mel");

    const int frames = part.frameCount;
    part.f0.assign(static_cast<std::size_t>(frames), 0.0f);
    const PrerenderSlot* record = context.records != nullptr ? context.records[part.slot] : nullptr;
    if (record != nullptr && !record->pitchHz.empty() && record->rowsPerSecond > 0.0)
    {
        const auto last = static_cast<long>(record->pitchHz.size()) - 1;
        for (int k = 0; k < frames; ++k)
        {
            // The middle of the frame is looked up in the record. Frames past its end use the last
            // row because of the clamp.
            const double t = (kGridHop * static_cast<double>(k) + kGridHop / 2) / kGridRate;
            const auto j = static_cast<std::size_t>(std::clamp(std::lround(t * record->rowsPerSecond), 0L, last));
            // The phoneme and level rows may be shorter than the pitch rows, and a frame without
            // them counts as unvoiced. The level test drops pitch that is written where the voice
            // is nearly silent.
            const bool voiced = j < record->phoneme.size() && phonemeSoundsVoiced(record->phoneme[j]);
            const bool loud = j < record->level.size() && record->level[j] > 0.01f;
            part.f0[static_cast<std::size_t>(k)] = voiced && loud ? record->pitchHz[j] : 0.0f;
        }
    }
    else
    {
        trackPitch(guide, context.sampleRate, part.trackF0, part.trackClarity);
        // When the tracker returns nothing, f0 keeps its zeros and the whole part is unvoiced.
        if (!part.trackF0.empty())
        {
            const auto last = static_cast<double>(part.trackF0.size() - 1);
            for (int k = 0; k < frames; ++k)
            {
                // The track has a value every 10 ms, so a frame starting at 0.234 s reads entry
                // 23.
                const double j = std::clamp(std::rint(kGridHop * static_cast<double>(k) / kGridRate / 0.01), 0.0, last);
                part.f0[static_cast<std::size_t>(k)] = part.trackF0[static_cast<std::size_t>(j)];
            }
        }
    }
    clock.mark("pitch");

    const std::vector<float> r = rmsFrames(part.guide44, kGridFrameSize, kGridHop, frames);
    part.loudnessDb.resize(static_cast<std::size_t>(frames));
    // The small constant keeps the logarithm finite and puts digital silence at -120 dB.
    for (int k = 0; k < frames; ++k)
        part.loudnessDb[static_cast<std::size_t>(k)] =
            static_cast<float>(20.0 * std::log10(static_cast<double>(r[static_cast<std::size_t>(k)]) + 1e-6));

    std::vector<float> notes;
    for (const float f : part.f0)
        if (f > 30.0f)
            notes.push_back(static_cast<float>(12.0 * std::log2(std::max(static_cast<double>(f), 1e-6) / 440.0) + 69.0));
    // The median holds up against stray octave errors better than a mean would. nth_element places
    // just the middle value, the upper of the two for an even count. Without voiced frames
    // part.pitch is left as it was.
    if (!notes.empty())
    {
        const auto middle = notes.begin() + static_cast<std::ptrdiff_t>(notes.size() / 2);
        std::nth_element(notes.begin(), middle, notes.end());
        part.pitch = *middle;
    }

    const int steps = static_cast<int>(part.guide44.size() / kEnvelopeHop) + 1;
    std::vector<float> g = rmsFrames(part.guide44, kEnvelopeWindow, kEnvelopeHop, steps);
    // The lag is matched on log levels, so quiet passages weigh in alongside loud ones. The
    // constant bounds silence.
    for (float& v : g)
        v = static_cast<float>(std::log(static_cast<double>(v) + 1e-5));
    const int lag = context.leadEnvelope != nullptr ? guideLagSteps(g, *context.leadEnvelope) : 0;
    // A lag of 4 steps is 880 samples, about 0.02 s.
    part.lagSeconds = lag * static_cast<double>(kEnvelopeHop) / kGridRate;
    part.guideEnvelope = std::move(g);
    // Swapping with an empty vector gives the memory back, where clear would keep the capacity for
    // every part.
    std::vector<float>().swap(part.guide44);
    clock.mark("loud+lag");

    if (context.reportProgress && context.done != nullptr)
    {
        // fetch_add returns the count before this part, hence the + 1. Being atomic, it gives
        // parts analysed at the same time different counts.
        const int done = context.done->fetch_add(1) + 1;
        const auto count = static_cast<double>(std::max<std::size_t>(context.parts->size(), 1));
        // Moves from progressStart to 0.28 as parts finish: from 0.10, with 5 of 10 parts done, it
        // stores 0.19.
        const double value = context.progressStart + (0.28 - context.progressStart) * std::min(1.0, done / count);
        if (context.progress != nullptr)
            context.progress->storeProgress(static_cast<float>(value));
    }
}

} // namespace torvalune::studio
