#pragma once

#include "settings/ChoirSettings.h"
#include "studio/StudioPart.h"
#include "studio/dsp/StudioAiPrep.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace torvalune {
struct PhraseCache;
struct PrerenderSlot;
class ContentEncoder;
}

namespace torvalune::studio {

class StudioVoices;
struct StudioProgress;
struct LeadFrameMaps;

// The mean content frame of one second of digital silence (16000 zeros at 16 kHz) from the CPU
// content encoder on one thread; 768 zeros when the encoder gives nothing. Made at most once per
// render, on first need; concurrent first users wait for the one that makes it.
class SilenceFrame
{
public:
    const float* get(const ContentEncoder& encoder);

private:
    std::once_flag once_;
    std::vector<float> frame_;
};

// What the AI preparation of one render shares. Read-only while parts are prepared, except that
// each call writes its own part's preparation, its own slot's gated record and its slot's entry
// of `records`.
struct PrepContext
{
    std::vector<StudioPart>* parts = nullptr;
    const PhraseCache* guides = nullptr;        // the slot guides at sampleRate
    const StudioVoices* voices = nullptr;
    const PrerenderSlot** records = nullptr;    // 96 guide records by slot; a gate replaces its slot's entry
    // 96 gated records by slot, owned by the render for its whole duration (preparations only point
    // at them, so a dropped preparation leaves `records` valid).
    std::vector<std::unique_ptr<PrerenderSlot>>* gatedRecords = nullptr;
    const ChoirSettings* settings = nullptr;
    const std::vector<float>* leadContent = nullptr; // 768 floats per 20 ms lead frame
    std::int32_t leadFrames = 0;
    const std::vector<float>* leadEnvelope = nullptr; // 220-sample steps at 44.1 kHz
    const LeadFrameMaps* leadMaps = nullptr;
    bool breaths = true;                         // TORVALUNE_STUDIO_NO_BREATHS absent
    double sampleRate = 48000.0;
    StudioProgress* progress = nullptr;          // may be null
    std::vector<std::unique_ptr<StudioAiPrep>>* preps = nullptr; // one per part
    SilenceFrame* silence = nullptr;
};

// The part's AI singing request, made once (later calls return the first record) and stored in
// the context's list; null when the part has no AI singer row, no guide audio, or its guide audio
// encodes to no content. Reads the TORVALUNE_STUDIO_ preparation variables on every call. Throws
// what the content encoder throws (a missing weight).
StudioAiPrep* prepareAiSlot(const PrepContext& context, int part);

// Content frames of a vowel-sung part: the vowel table's rows stepped one every 8 frames from the
// part's phase (rows taken modulo the row count), the silence frame where the record is quiet
// (level below 0.01 or a consonant flag). `out` gets count x 768 floats.
void vowelContentFrames(const StudioAiPrep& prep, const PrerenderSlot& record, const float* silence, int first,
                        int count, float* out);

// Content frames of a part singing the lead's words: the lead's features (through the
// nearest-loud map) at the lead moment the part's guide sings at each frame's centre, shifted by
// leadShift, blended linearly between neighbouring frames; the silence frame where the record is
// quiet.
void guideContentFrames(const StudioAiPrep& prep, const PrerenderSlot& record, const float* lead, int leadFrames,
                        const std::int32_t* nearestLoud, const float* silence, double sampleRate, int first, int count,
                        float* out);

// The shift in seconds (a multiple of 220 / 44100 within +-0.2 s) at which the part's guide
// envelope best follows the lead envelope read at the record's offsets: the first largest
// Pearson correlation over shifts with at least 50 pairs; 0 when no shift has 50 pairs.
double leadShiftSeconds(const std::vector<float>& guideEnvelope, const std::vector<float>& leadEnvelope,
                        const PrerenderSlot& record, double sampleRate);

// Per 10 ms frame 0 .. frames - 1: 1 where neither the record (level >= 0.01 and no consonant
// flag) nor, unless `gated`, the part's voiced spectrum frames sound within 70 ms of the frame,
// and the window ends inside the record.
std::vector<std::uint8_t> quietFrames(const PrerenderSlot& record, const StudioPart& part, bool gated, int frames);

// Frees the part's guide44 and, unless its preparation keeps vowel shaping, its spectra.
void releaseGuideData(const PrepContext& context, int part);

} // namespace torvalune::studio
