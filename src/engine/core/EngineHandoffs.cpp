/*
 * Carries banks, performances, phrase caches and singer offsets from the callers to the audio
 * thread. The setters wrap each object in a box and publish it through a slot, while the take
 * methods swap in the raw pointer and drop state built on the old object. Offsets travel as small
 * commands through a ring. Since bank_ and performance_ are raw pointers, the slot's box has to
 * outlive their use.
 */
#include "engine/core/ChoirEngine.h"

#include "engine/prerender/PrerenderKey.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

// The stamps the step reads: the fingerprint, whether the frames carry pitch and band levels
// worth following, and the level of the loudest tenth of the voiced frames. Caller's thread.
void stampPerformance(CapturedPerformance& performance)
{
    std::vector<float> levels;
    levels.reserve(performance.analysis.frames.size());
    std::size_t withBands = 0;
    for (const AnalysisFrame& frame : performance.analysis.frames)
    {
        // Written as a negation so that a NaN clarity is skipped too.
        if (!(frame.clarity > 0.4f))
            continue;
        levels.push_back(frame.rms);
        if (frame.airRms > 0.0f && frame.presenceRms > 0.0f)
            ++withBands;
    }
    const std::size_t n = levels.size();
    performance.fingerprint = performanceFingerprint(performance);
    // Needs a strict majority: of 10 voiced frames, 6 must have both bands. Typed lyrics never
    // qualify.
    performance.bandLevelsPresent = !performance.fromTypedLyrics && n > 0 && 2 * withBands > n;
    // Guards n - 1 against wrapping. Without voiced frames, voicedLevel stays as it came.
    if (n > 0)
    {
        // Only the one order statistic is needed, not the sorted list.
        const auto at = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * 0.9));
        // With 11 levels the index is floor(10 * 0.9) = 9, the second loudest.
        std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(at), levels.end());
        performance.voicedLevel = std::max(levels[at], 0.0001f);
    }
}

} // namespace

// Null is ignored, so a bank can be replaced but not removed this way. The box holds a shared_ptr,
// which keeps the bank alive while the audio thread uses the plain pointer.
void ChoirEngine::setBank(std::shared_ptr<const SingerSourceBank> bank)
{
    if (bank == nullptr)
        return;
    bankSlot_.publish(std::make_unique<std::shared_ptr<const SingerSourceBank>>(std::move(bank)));
}

void ChoirEngine::adoptBank(std::unique_ptr<SingerSourceBank> bank)
{
    if (bank == nullptr)
        return;
    setBank(std::shared_ptr<const SingerSourceBank>(std::move(bank)));
}

// Unlike setBank, null has an effect: it publishes an empty performance. Stamping comes before
// publishing because the audio thread reads the stamps.
void ChoirEngine::setPerformance(std::unique_ptr<CapturedPerformance> performance)
{
    if (performance == nullptr)
        performance = std::make_unique<CapturedPerformance>();
    stampPerformance(*performance);
    performanceSlot_.publish(std::move(performance));
}

void ChoirEngine::setPhraseCache(std::shared_ptr<const PhraseCache> cache, std::int64_t offset)
{
    if (cache == nullptr)
        cache = std::make_shared<const PhraseCache>();
    // Cache and offset share one box, so the reader cannot pair a new cache with an old offset.
    auto box = std::make_unique<PhraseCacheBox>();
    box->cache = std::move(cache);
    box->offset = offset;
    phraseCacheSlot_.publish(std::move(box));
}

void ChoirEngine::adoptPhraseCache(std::unique_ptr<PhraseCache> cache)
{
    setPhraseCache(cache != nullptr ? std::shared_ptr<const PhraseCache>(std::move(cache)) : nullptr, 0);
}

void ChoirEngine::setSingerOffset(std::int32_t slot, float x, float y) noexcept
{
    // The slot number is not checked here but when the command is drained.
    commandRing_.push(EngineCommand{kCommandSetSingerOffset, slot, x, y});
}

void ChoirEngine::resetSingerOffsets() noexcept
{
    commandRing_.push(EngineCommand{kCommandResetSingerOffsets, 0, 0.0f, 0.0f});
}

void ChoirEngine::reclaimRetired()
{
    bankSlot_.reclaim();
    performanceSlot_.reclaim();
    phraseCacheSlot_.reclaim();
}

// Audio thread.
void ChoirEngine::takeBank() noexcept
{
    const std::shared_ptr<const SingerSourceBank>* box = bankSlot_.take();
    const SingerSourceBank* taken = box != nullptr ? box->get() : nullptr;
    // Publishing the same bank again leaves the singers undisturbed.
    if (taken == nullptr || taken == bank_)
        return;
    bank_ = taken;
    rebindSingers(identitySeed_);
    // The players point into the old bank's units.
    for (EnsembleLayerPlayer& player : ensemblePlayers_)
        player.clear();
    markEnabledSlotsToRejoin();
}

// Audio thread.
void ChoirEngine::takePerformance() noexcept
{
    const CapturedPerformance* taken = performanceSlot_.take();
    if (taken == performance_)
        return;
    performance_ = taken;
    forgetPerformanceTimeline();
}

// Audio thread: every waiting command, each of which makes the stage lay out again.
void ChoirEngine::drainCommands() noexcept
{
    EngineCommand command;
    while (commandRing_.pop(command))
    {
        if (command.kind == kCommandSetSingerOffset)
        {
            // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295.
            if (static_cast<std::uint32_t>(command.slot) < static_cast<std::uint32_t>(kSlotCount))
                stageLayout_.offset[static_cast<std::size_t>(command.slot)] = {command.x, command.y};
        }
        else if (command.kind == kCommandResetSingerOffsets)
        {
            for (auto& offset : stageLayout_.offset)
                offset = {0.0f, 0.0f};
        }
        stageCacheValid_ = false;
    }
}

} // namespace torvalune
