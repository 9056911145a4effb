#pragma once

#include "engine/offline/OfflinePrerender.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace torvalune::studio {

struct StudioJob;
struct StudioProgress;

// The offline pre-render a guide shard calls; prerenderPhrases unless a test puts in another.
using GuideRender = std::function<PrerenderResult(const OfflineJob&, double, std::shared_ptr<const SingerSourceBank>,
                                                  std::unique_ptr<CapturedPerformance>, bool,
                                                  const std::bitset<kSlotCount>*)>;

// What the guide shards of one render share. Read-only but for the block counter, the progress
// and each shard's own entry of results and errors.
struct GuideShardContext
{
    int shards = 1;                            // T, 1..6
    const StudioJob* job = nullptr;
    const OfflineJob* templateJob = nullptr;   // cancel and settings filled by the driver
    double sampleRate = 48000.0;
    double seconds = 0.0;                      // the render's length: lead plus tail
    const CapturedPerformance* performance = nullptr;
    std::shared_ptr<const SingerSourceBank> bank;
    StudioProgress* progress = nullptr;        // may be null
    float scale = 0.35f;                       // progress at the end of the guide stage
    std::atomic<std::int64_t>* blocks = nullptr; // blocks rendered by all shards
    std::vector<PrerenderResult>* results = nullptr; // T entries
    std::vector<std::exception_ptr>* errors = nullptr; // T entries; a shard keeps what it threw
    GuideRender render;                        // empty: prerenderPhrases
};

// Slots t, t + T, t + 2T, ... below 96.
std::bitset<kSlotCount> shardSlotSet(int t, int shards);

// The after-block callback of a shard's job: counts the block and stores progress = scale x
// min(1, blockSize x blocks / rate / (T x seconds)).
void unitRenderProgress(const GuideShardContext& context, double seconds);

// The body of guide thread t: renders its slot set from a copy of the template job and of the
// performance into results[t]. Throws nothing: an exception is kept in errors[t].
void renderUnitSlots(const GuideShardContext& context, int t);

// Runs the T shards on their own threads, joins them all, rethrows the first kept exception (or
// the failure to start a thread) and merges the results: shard 0's, with every non-empty slot
// buffer and record of the others added; nothing is merged when shard 0 made no cache.
PrerenderResult renderGuides(const GuideShardContext& context);

} // namespace torvalune::studio
