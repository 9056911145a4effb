/*
 * Renders the guide slots on several threads and joins the pieces into one result. Shard t takes
 * every T-th slot from t on, so the sets never overlap and each thread writes only its own entry
 * of results and errors. Both lists need one entry per shard beforehand. Progress is shared
 * through an atomic block counter.
 */
#include "studio/slots/GuideShards.h"

#include "studio/StudioJob.h"

#include <algorithm>
#include <thread>

namespace torvalune::studio {

std::bitset<kSlotCount> shardSlotSet(int t, int shards)
{
    std::bitset<kSlotCount> set;
    // With 6 shards, shard 2 takes 2, 8, 14 and so on to 92.
    for (int slot = t; slot < kSlotCount && slot >= 0; slot += std::max(shards, 1))
        set.set(static_cast<std::size_t>(slot));
    return set;
}

void unitRenderProgress(const GuideShardContext& context, double)
{
    const std::int64_t n = context.blocks->fetch_add(1) + 1;
    if (context.progress == nullptr)
        return;
    const double blockSize = context.templateJob->blockSize;
    const double whole = context.shards * context.seconds;
    // For 6 shards of 10 s, 3000 blocks of 480 samples at 48000 are 30 of 60 s, so half the scale
    // is stored.
    const double share = whole > 0.0 ? blockSize * static_cast<double>(n) / context.sampleRate / whole : 1.0;
    context.progress->storeProgress(context.scale * static_cast<float>(std::min(1.0, share)));
}

void renderUnitSlots(const GuideShardContext& context, int t)
{
    try
    {
        const std::bitset<kSlotCount> slots = shardSlotSet(t, context.shards);
        OfflineJob job = *context.templateJob;
        job.progress = [&context](double seconds) { unitRenderProgress(context, seconds); };
        auto performance = std::make_unique<CapturedPerformance>(*context.performance);
        (*context.results)[static_cast<std::size_t>(t)] =
            context.render ? context.render(job, context.sampleRate, context.bank, std::move(performance), true, &slots)
                           : prerenderPhrases(job, context.sampleRate, context.bank, std::move(performance), true,
                                              &slots);
    }
    catch (...)
    {
        (*context.errors)[static_cast<std::size_t>(t)] = std::current_exception();
    }
}

PrerenderResult renderGuides(const GuideShardContext& context)
{
    const int shards = context.shards;
    std::exception_ptr startError;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(shards));
    try
    {
        for (int t = 0; t < shards; ++t)
            threads.emplace_back([&context, t] { renderUnitSlots(context, t); });
    }
    catch (...)
    {
        startError = std::current_exception();
    }
    // Started threads are joined even when a later one failed to start: they still use the
    // context, and destroying a joinable thread ends the program.
    for (std::thread& thread : threads)
        thread.join();
    if (startError)
        std::rethrow_exception(startError);
    for (const std::exception_ptr& error : *context.errors)
        if (error)
            std::rethrow_exception(error);

    std::vector<PrerenderResult>& results = *context.results;
    PrerenderResult merged = std::move(results[0]);
    if (merged.cache == nullptr)
        return merged;
    for (int t = 1; t < shards; ++t)
    {
        PrerenderResult& other = results[static_cast<std::size_t>(t)];
        if (other.cache == nullptr)
            continue;
        // Buffers are moved rather than copied, and disjoint slot sets keep one shard from
        // replacing another's audio.
        for (std::size_t slot = 0; slot < other.cache->slots.size(); ++slot)
            if (!other.cache->slots[slot].empty())
                merged.cache->slots[slot] = std::move(other.cache->slots[slot]);
        for (PrerenderSlot& record : other.slots)
            merged.slots.push_back(std::move(record));
        // Frees what is left of this shard before the next is merged.
        other = PrerenderResult{};
    }
    return merged;
}

} // namespace torvalune::studio
