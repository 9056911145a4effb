#pragma once

#include "ai/ContentEncoder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvalune::studio {

class StudioVoices;

// The lead's content features: 768 floats per 20 ms frame (320 samples at 16 kHz), frame-major,
// from the voices' CPU content encoder over the lead resampled to 16 kHz. Every entry point gives
// nothing (frames 0) while that encoder is not valid.

// The incremental encoding of one capture: full 30 s segments of the fixed grid (segment i covers
// 16 kHz samples 448000 i .. 448000 i + 479999), encoded as soon as the capture holds all the
// input their resampling reads. No lock: updates and the final read never overlap.
struct ContentStream
{
    double sampleRate = 48000.0;           // the capture's rate
    std::vector<ContentSegment> segments;  // entry i is grid segment i, never a shorter last one

    // `audio` is the capture from its first sample, `count` samples so far. Encodes the next
    // segment once count exceeds 32 / (min(r, 1) 0.97) + e / r + 2 input samples (r = 16000 /
    // sampleRate, e the segment's last 16 kHz sample): below that the resampler's kernel would
    // reach past the capture. At most one segment per call; true when one was added. Throws what
    // the encoder throws (a missing weight).
    bool update(const StudioVoices& voices, const float* audio, std::size_t count);
};

// The features of the whole lead (at stream.sampleRate); `frames` receives their count. A lead of
// up to 480000 samples at 16 kHz is one pass (`encodeLeadContent`); a longer one reuses the
// stream's finished grid segments and encodes the others (the last, shorter one always) on up to
// `threads` threads (studioWorkerCount() when below 1), each resampling only its own window. The
// first exception of any segment is rethrown here after every started thread has been joined.
std::vector<float> leadContentFeatures(const ContentStream& stream, const StudioVoices& voices,
                                       const std::vector<float>& lead, int& frames, int threads);

// The same without a stream: the whole lead resampled to 16 kHz and encoded by
// ContentEncoder::encode on `threads` threads (studioWorkerCount() when below 1).
std::vector<float> encodeLeadContent(const StudioVoices& voices, const std::vector<float>& lead, double sampleRate,
                                     int& frames, int threads);

} // namespace torvalune::studio
