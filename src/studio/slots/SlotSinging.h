#pragma once

#include "studio/StudioPart.h"
#include "studio/StudioResult.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace torvalune {
class AiSingers;
struct PhraseCache;
}

namespace torvalune::studio {

struct CopyContext;
struct CopyPlan;
struct PrepContext;
struct StudioProgress;
struct StudioVoiceContext;

// The planned order's ready flags: one per part, set once when a sung part's job ends by any
// path, under one mutex; waiters are woken with notify-all.
struct ReadyFlags
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint8_t> ready;

    void markReady(int part);
};

// What the part jobs of one render share. Each job writes only its own part's entries of
// outputs, rawAi, madeBy, the preparations and the guide cache's slot buffer.
struct SingContext
{
    std::vector<StudioPart>* parts = nullptr;
    PhraseCache* guides = nullptr;              // a part's slot buffer is freed when the part is done
    const PrepContext* prep = nullptr;
    AiSingers* ai = nullptr;
    bool aiSinging = false;                     // the AI singers sing (loaded, no AI parts folder)
    bool streaming = false;                     // jobs only prepare; the rounds sing
    bool copyPlanning = false;
    const StudioVoiceContext* voice = nullptr;
    CopyContext* copies = nullptr;              // planned order
    const CopyPlan* plan = nullptr;             // planned order
    const std::vector<std::int32_t>* jobs = nullptr; // planned job list (parts)
    std::vector<std::vector<float>>* outputs = nullptr; // per part, at the render rate
    std::vector<std::vector<float>>* rawAi = nullptr;   // per part, 48 kHz; kept only for sources
    std::vector<PartMaker>* madeBy = nullptr;          // per part
    ReadyFlags* ready = nullptr;
    // Set by the pool body's catch when a job throws, so copies waiting on a source leave.
    std::atomic<bool>* failed = nullptr;
    std::atomic<int>* done = nullptr;           // parts finished, shared
    StudioProgress* progress = nullptr;         // may be null
    bool profile = false;                       // TORVALUNE_STUDIO_PROFILE present
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// progress = a + (b - a) x min(1, (done + 1) / max(parts, 1)), done counted up by one.
void raiseProgress(const SingContext& context, double a, double b);

// Stores x as the render's progress when it is above the stored value (nothing without a
// progress record): progress never moves back.
void setStudioProgress(const SingContext& context, double x);

// Progress after a plain-order part made by the STUDIO voice: 0.8 + 0.2 x done / parts, or while
// streaming the preparation's 0.28 + 0.12 x done / parts (nothing with copies planned).
void raiseVoicePartProgress(const SingContext& context);

// Plain order: prepares part p and (unless streaming) sings it with its AI singer and shapes it,
// else makes it with the STUDIO voice.
void singSlotLeadWords(const SingContext& context, int p);

// Planned order: entry e of the job list. A sung part is sung (or made by the STUDIO voice) and
// its ready flag set on every path; a copy waits for its sources' flags in 50 ms waits that
// recheck the cancel and failed flags, then is read from them or sung itself.
void singSlot(const SingContext& context, int e);

// Every part's plain-order job on `threads` pool threads.
void runPlainJobs(const SingContext& context, int threads);

// The planned job list on `threads` pool threads. A job that throws sets the failed flag and
// wakes every waiter before the pool rethrows its exception here.
void runPlannedJobs(const SingContext& context, int threads);

} // namespace torvalune::studio
