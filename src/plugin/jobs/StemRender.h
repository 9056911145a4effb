#pragma once

#include "engine/core/ChoirEngine.h"
#include "plugin/jobs/StemWriter.h"
#include "settings/ChoirSettings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace torvalune {

// The host's beat grid as the export renders it: the tempo and the quarter-note position at the
// lead's first sample. Not valid: no tempo (120 bpm, 4/4 reach the engine).
struct StemTempo
{
    bool valid = false;
    double bpm = 120.0;
    double leadStartPpq = 0.0;
    double barStartPpq = 0.0;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
};

struct StemRenderRequest
{
    const float* lead = nullptr;
    std::int64_t leadCount = 0;
    std::int64_t leadStart = 0; // host position of the lead's first sample
    std::int64_t trim = 0;      // samples of silence that begin every stem
    double sampleRate = 48000.0;
    const ChoirSettings* settings = nullptr;
    StemTempo tempo;
    std::function<bool()> stopRequested;   // polled every block
    std::function<bool()> settingsChanged; // polled every 51200 samples, from the first block
    std::atomic<float>* progress = nullptr;
};

enum class StemRenderEnd
{
    finished,
    aborted,
    settingsChanged,
};

// The voice threads an export engine takes besides its own: the cores this process may run on,
// less one for the host's audio thread and one for the export's own, at most 7 (past that the
// mix's single thread is the bound).
std::int32_t exportVoiceThreads();

// Renders the lead, the engine's latency and a four-second tail through `engine` in blocks of 256
// samples and writes each stem's output pair, the latency skipped, after `trim` samples of
// silence. A stem whose write fails is marked and written no further. The writers stay open.
// The engine must be prepared with blocks of 256 and never meets the audio thread.
StemRenderEnd renderStems(ChoirEngine& engine, std::vector<StemWriter>& stems, const StemRenderRequest& request);

} // namespace torvalune
