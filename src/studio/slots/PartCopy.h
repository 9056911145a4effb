#pragma once

#include "studio/StudioPart.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace torvalune {
struct PrerenderSlot;
class TimbreProfile;
}

namespace torvalune::studio {

struct StudioAiPrep;

// A part's copy record: how the part is read from a sung part's AI audio. Empty (source -1,
// every vector empty) when the part is not a copy.
struct PartCopy
{
    std::int32_t source = -1;      // part read from
    std::int32_t alternative = -1; // part blended in where the source is silent
    // Per 10 ms frame j = 0 .. n of the copy (n = its preparation's pitch frames): the source time
    // in seconds read at the copy's time 0.01 j.
    std::vector<double> timeMap;
    std::vector<double> altTimeMap;
    std::vector<float> altWeights; // n + 1 shares of the alternative, 0..1
    // Empty, or 128 x frameCount band gains (band-major) added to the shaping's target.
    std::vector<float> timbre;

    void reset();
};

// What the copies of one render read; everything but `copies` is read-only while copies are made.
struct CopyContext
{
    const std::vector<StudioPart>* parts = nullptr;
    const std::vector<std::unique_ptr<StudioAiPrep>>* preps = nullptr; // one per part, null where none
    const PrerenderSlot* const* records = nullptr; // 96 guide records by slot (the gated copy where made)
    double sampleRate = 48000.0;                   // the render rate (the records' offsets are in its samples)
    std::vector<PartCopy>* copies = nullptr;       // one per part; prepareCopy writes only its own
    const std::vector<std::int32_t>* plannedSource = nullptr;      // per part, -1 = none
    const std::vector<std::int32_t>* plannedAlternative = nullptr; // per part, -1 = none
    const std::vector<std::int32_t>* leadTimbreClasses = nullptr;  // per lead content frame
    const TimbreProfile* profile = nullptr;
    bool oldRead = false;        // TORVALUNE_STUDIO_AI_OLD_READ present: the older rate rule
    bool noTimbre = false;       // TORVALUNE_STUDIO_AI_NO_TIMBRE present
    float timbreStrength = 0.5f; // TORVALUNE_STUDIO_AI_TIMBRE, 0..1
};

// Fills oldRead, noTimbre and timbreStrength from the process environment.
void readCopyEnvironment(CopyContext& context);

// Sets up the part's copy record from its planned source (or, when that is unusable, its planned
// alternative); true when the part can be read from a source. A record that already holds the
// same source and alternative with a time map is kept as it is.
bool prepareCopy(const CopyContext& context, int part, bool sourceUsable, bool alternativeUsable);

// The source time to read for every 10 ms frame 0 .. n of part `copy` read from `source`.
std::vector<double> copyTimeMap(const CopyContext& context, int copy, int source);

// Seconds by which the part sings behind the lead at time t (0 unless it sings the lead's words).
double leadOffsetAt(const CopyContext& context, int part, double t);

// The time near which part b sings the lead moment that part a sings at x.
double sourceTimeFor(const CopyContext& context, int a, int b, double x);

// Whether the part's guide sounds at t (true when the part has no usable record).
bool isGuideAudible(const CopyContext& context, int part, double t);

// The copy's 48 kHz samples from .. to - 1. A base is the absolute 48 kHz index of its buffer's
// first sample; samples outside a buffer read as silence. The alternative (may be null) is
// blended in by the record's weights.
std::vector<float> readCopy(const PartCopy& copy, const float* source, std::int64_t sourceBase, std::int64_t sourceCount,
                            const float* alternative, std::int64_t alternativeBase, std::int64_t alternativeCount,
                            std::int64_t from, std::int64_t to);
std::vector<float> readCopy(const CopyContext& context, int part, const float* source, std::int64_t sourceBase,
                            std::int64_t sourceCount, const float* alternative, std::int64_t alternativeBase,
                            std::int64_t alternativeCount, std::int64_t from, std::int64_t to);

// Output samples from .. to - 1 (48 kHz) of a buffer read at the times of a 10 ms time map (the
// map's last segment extended past its end), through a windowed sinc low-passed at 0.9 of the
// Nyquist frequency. Allocates only the result.
std::vector<float> readThroughTimeMap(const float* source, std::int64_t base, std::int64_t count,
                                      const std::vector<double>& map, std::int64_t from, std::int64_t to);

// How many 48 kHz samples of a copy can be read once its source has produced `sourceProduced`
// samples (a multiple of 480; 16 samples kept for the kernel).
std::int64_t readableCopySamples(const std::vector<double>& map, std::int64_t sourceProduced);

// The reader's kernel: 4098 values of the Kaiser-windowed (beta 6.5) sinc at u = i / 512,
// 8 zero crossings. Built once on first use by any thread.
const std::vector<float>& copyReaderKernel();

} // namespace torvalune::studio
