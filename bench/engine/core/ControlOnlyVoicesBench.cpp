/*
 * Measures the engine's cost per block when it plays a cache of finished tracks while its voices
 * hold notes. The rig's constructor does the whole set-up: it prepares the engine, hands over a
 * performance, builds a cache with the matching key and starts the notes. The order matters,
 * because the key is computed from the performance the engine holds. The benchmark then checks
 * that the cache plays and the voices sound before it times single blocks.
 */
#include "engine/core/ChoirEngine.h"
#include "engine/core/PrerenderKey.h"
#include "settings/PhonemeTable.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace torvalune {

// The benchmark's way to the scheduling calls, until the note placement drives them.
struct EngineTestAccess
{
    // Gives each section two notes at the current position and then starts the vowel "AA" for
    // them. The table has four rows, so kSectionCount must not exceed four.
    static void singAll(ChoirEngine& e)
    {
        const std::int32_t notes[4][2] = {{72, 76}, {64, 67}, {55, 60}, {43, 48}};
        for (std::int32_t s = 0; s < kSectionCount; ++s)
        {
            // Clears the section's current notes first, so the call below starts from an empty
            // set.
            e.currentNotes_.count[static_cast<std::size_t>(s)] = 0;
            e.voiceNotes(s, notes[s], 2, e.mixedPosition(), false, 0.8f, false);
        }
        e.phonemeEvent(phonemeFromName("AA"), e.mixedPosition(), 0.8f, 1);
    }
};

namespace {

// The live engine (pre-rendered singers only, position match accepted) playing a fitting cache of
// 96 tracks through the choir stage while all 96 voices hold a chord: their control part runs
// (events, pitch, vibrato, envelope, breath cycle), their synthesis does not. 48 kHz, blocks of
// 512.
struct LiveCacheWithVoices
{
    static constexpr std::int32_t kBlock = 512;
    static constexpr std::int64_t kTrack = 96000;

    std::unique_ptr<ChoirEngine> engine = std::make_unique<ChoirEngine>();
    ChoirSettings settings;
    PlayheadInfo playhead;
    std::vector<float> lead = std::vector<float>(kBlock, 0.0f);
    std::array<std::vector<float>, ChoirEngine::kChannelCount> out;
    std::array<float*, ChoirEngine::kChannelCount> pointers{};

    LiveCacheWithVoices()
    {
        engine->preRenderedOnly = true;
        engine->acceptsPositionMatch = true;
        engine->prepare(48000.0, kBlock);
        for (std::size_t c = 0; c < out.size(); ++c)
        {
            out[c].assign(kBlock, 0.0f);
            pointers[c] = out[c].data();
        }
        // The engine gets a valid, running position, since the cache is played by position.
        playhead.positionValid = playhead.isPlaying = 1;
        settings.source = 1;
        settings.people = 96;
        auto performance = std::make_unique<CapturedPerformance>();
        performance->analysis.length = static_cast<std::int32_t>(kTrack);
        engine->setPerformance(std::move(performance));
        // Run before the key is computed, so the engine has processed a block with the new
        // performance and these settings.
        block();

        auto cache = std::make_shared<PhraseCache>();
        // Built from the engine's own performance and bank and the same settings that `block`
        // passes. Changing a setting after this point could make the key differ and stop the cache
        // from fitting.
        cache->key = prerenderKey(*engine->performance(), settings, engine->bank());
        for (int slot = 0; slot < kSlotCount; ++slot)
        {
            std::vector<float>& track = cache->slots[static_cast<std::size_t>(slot)];
            track.resize(static_cast<std::size_t>(kTrack));
            // Each slot has its own tone, 110 Hz for slot 0 and 775 Hz for slot 95, so no two
            // tracks are alike.
            const double hz = 110.0 + 7.0 * slot;
            for (std::size_t i = 0; i < track.size(); ++i)
                track[i] = 0.1f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * hz * static_cast<double>(i) / 48000.0));
        }
        engine->setPhraseCache(cache, 0);
        block();
        EngineTestAccess::singAll(*engine);
        // 200 blocks are 102400 samples, a little over two seconds, so the notes are well under
        // way before timing.
        for (int i = 0; i < 200; ++i)
            block();
    }

    void block()
    {
        engine->process(lead.data(), nullptr, pointers.data(), kBlock, &settings, nullptr, 0, playhead);
        playhead.timeSamples += kBlock;
        // Goes back to the start before a block would run past the track. After 187 blocks the
        // position is 95744, and another 512 would pass 96000, so it returns to 0.
        if (playhead.timeSamples + kBlock > kTrack)
            playhead.timeSamples = 0;
    }
};

void BM_LiveEngineCacheWithControlOnlyVoices(benchmark::State& state)
{
    LiveCacheWithVoices rig;
    if (!rig.engine->usePrerendered())
        state.SkipWithError("the cache does not play");
    // Asks for at least 90 sounding voices, so that a rig in which few voices started is not
    // reported as a full choir.
    if (rig.engine->stepSoundingCount() < 90)
        state.SkipWithError("the voices do not sound");
    for (auto _ : state)
        rig.block();
    state.SetItemsProcessed(state.iterations() * LiveCacheWithVoices::kBlock);
    // Taken after the loop, so it shows whether the voices were still sounding at the end of the
    // run.
    state.counters["sounding"] = static_cast<double>(rig.engine->stepSoundingCount());
    // Seconds of processing per second of audio: the share of one core the engine needs.
    state.counters["core"] = benchmark::Counter(static_cast<double>(state.iterations()) * LiveCacheWithVoices::kBlock / 48000.0,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveEngineCacheWithControlOnlyVoices)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace torvalune
