#pragma once

#include "settings/ChoirSettings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace torvalune {
struct PhraseCache;
}

namespace torvalune::studio {

// The request of one studio render, filled by the caller before the call; the render only reads
// it.
struct StudioJob
{
    ChoirSettings settings;                 // the snapshot the render uses
    std::vector<float> lead;                // the learned lead, mono, at sampleRate
    std::int64_t leadStart = 0;             // host sample position of lead[0]; the phrase cache's start offset
    double sampleRate = 48000.0;            // Hz, of lead and of every buffer of the result
    double bpm = 0.0;                       // host tempo; 0 when the host gave none
    double leadStartPpq = 0.0;              // quarter notes at lead[0] (0 without tempo)
    double barStartPpq = 0.0;               // quarter notes at the last bar start (0 without tempo)
    std::int32_t timeSigNumerator = 4;
    std::int32_t timeSigDenominator = 4;
    std::int32_t threads = 0;               // worker threads; 0 or less chooses automatically
    // The fast-worker flag: true while the host's transport is not playing. Its value at the
    // start of the render chooses the automatic thread count. May be null.
    const std::atomic<bool>* hostStopped = nullptr;
    // Content features of the lead computed earlier (768 floats per 20 ms frame); may be null.
    const std::vector<float>* leadContent = nullptr;
    std::int32_t leadContentFrames = 0;
    // Receives the streamed phrase cache once, before the first round; empty = no streaming.
    std::function<void(std::shared_ptr<const PhraseCache>)> onPhrases;
    // After every streaming round: (ready seconds, total seconds). Called only when set.
    std::function<void(double, double)> onReady;
    double playFromSeconds = 0.0;           // where the listener is, seconds from the lead's start
    // After every streaming round that placed a play window: (from seconds, to seconds).
    std::function<void(double, double)> onPlayable;
    // Parts the AI singers sing themselves when the choir is bigger; 0 disables copying.
    std::int32_t aiSungParts = 0;
};

// Progress of a render, owned by the caller and shared with the render's threads. progress and
// readyUpToSeconds are only ever stored whole (by exchange); cancel may be set by any thread at
// any time and is polled by the render.
struct StudioProgress
{
    std::atomic<float> progress{0.0f};        // 0..1
    std::atomic<bool> cancel{false};
    std::atomic<double> readyUpToSeconds{0.0}; // how far from the start the streamed cache plays

    void storeProgress(float value) noexcept { progress.exchange(value); }
    // Stores value only when it is above the stored progress, so that stages computing their own
    // figures (several threads at once) never move the bar back.
    void raiseProgress(float value) noexcept
    {
        float current = progress.load();
        while (value > current && !progress.compare_exchange_weak(current, value))
        {
        }
    }
    void storeReadyUpTo(double seconds) noexcept { readyUpToSeconds.exchange(seconds); }
};

// The render's thread count, chosen once at its start: the job's count when it is 1 or more,
// otherwise studioFastWorkerCount while the job's fast-worker flag reads true, else
// studioWorkerCount.
int renderThreadCount(const StudioJob& job);

} // namespace torvalune::studio
