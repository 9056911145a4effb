#pragma once

#include "studio/StudioPart.h"

#include <atomic>
#include <vector>

namespace torvalune {
struct PhraseCache;
struct PrerenderSlot;
}

namespace torvalune::studio {

struct StudioProgress;

// What every part's guide analysis of one render shares. Read-only while the analyses run but
// for the counter and the progress.
struct GuideAnalysisContext
{
    std::vector<StudioPart>* parts = nullptr;
    const PhraseCache* guides = nullptr;            // one buffer per slot at sampleRate
    double sampleRate = 48000.0;
    const PrerenderSlot* const* records = nullptr;  // 96 pointers by slot number, null where none
    const std::vector<float>* leadEnvelope = nullptr; // leadEnvelope() of the lead at 44.1 kHz
    bool profile = false;                           // per-step times on standard output
    bool reportProgress = false;                    // raise progress from progressStart to 0.28
    float progressStart = 0.2f;
    std::atomic<int>* done = nullptr;               // parts analysed so far, shared
    StudioProgress* progress = nullptr;             // may be null
};

// Analyses part `index` in place: guide44, spectra, f0 (from the engine record's voiced frames
// above level 0.01, else from the pitch tracker), loudness, the upper-median pitch, the guide
// envelope and the lag behind the lead; guide44 is released again at the end. Writes only that
// part; several parts may be analysed at once.
void analyseSlotGuide(const GuideAnalysisContext& context, int index);

// The lag in 220-sample steps, 0..16, at which the guide envelope g best matches the lead
// envelope L (Pearson correlation of g[d ..) with L[0 ..), over min sizes - d >= 10 values; the
// first of equal maxima; 0 when nothing is comparable).
int guideLagSteps(const std::vector<float>& g, const std::vector<float>& L);

// True for the phoneme classes that sound voiced: vowels, diphthongs, liquids and glides, nasals,
// voiced fricatives and voiced stops.
bool phonemeSoundsVoiced(std::uint8_t phoneme);

} // namespace torvalune::studio
