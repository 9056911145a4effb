#pragma once

#include "engine/core/ChoirEngine.h"
#include "engine/prerender/PrerenderKey.h"
#include "settings/PhonemeTable.h"
#include "support/EngineTestAccess.h"

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace torvalune::bench {

// All 96 voices hold a chord, through the scheduling calls.
inline void singAll(ChoirEngine& e)
{
    const std::int32_t notes[4][2] = {{72, 76}, {64, 67}, {55, 60}, {43, 48}};
    const std::int64_t now = EngineTestAccess::mixedPosition(e);
    for (std::int32_t s = 0; s < kSectionCount; ++s)
    {
        EngineTestAccess::currentNotes(e).count[static_cast<std::size_t>(s)] = 0;
        EngineTestAccess::voiceNotes(e, s, {notes[s][0], notes[s][1]}, now, false, 0.8f, false);
    }
    EngineTestAccess::phonemeEvent(e, phonemeFromName("AA"), now, 0.8f, 1);
}

// The live engine (pre-rendered singers only, position match accepted) playing a fitting cache of
// 96 tracks through the choir stage into the 14 stems, 48 kHz, host blocks of 512. The host
// loops over the tracks' two seconds so every slot always sounds. With `withVoices` all 96 voices
// also hold a chord: their control part runs (events, pitch, vibrato, envelope, breath cycle),
// their synthesis does not.
struct LiveCacheEngine
{
    static constexpr std::int32_t kBlock = 512;
    static constexpr std::int64_t kTrack = 96000;

    std::unique_ptr<ChoirEngine> engine = std::make_unique<ChoirEngine>();
    ChoirSettings settings;
    PlayheadInfo playhead;
    std::vector<float> lead = std::vector<float>(kBlock, 0.0f);
    std::array<std::vector<float>, ChoirEngine::kChannelCount> out;
    std::array<float*, ChoirEngine::kChannelCount> pointers{};

    explicit LiveCacheEngine(bool withVoices = false)
    {
        engine->preRenderedOnly = true;
        engine->acceptsPositionMatch = true;
        engine->prepare(48000.0, kBlock);
        for (std::size_t c = 0; c < out.size(); ++c)
        {
            out[c].assign(kBlock, 0.0f);
            pointers[c] = out[c].data();
        }
        playhead.positionValid = playhead.isPlaying = 1;
        settings.source = 1;
        settings.people = 96;
        auto performance = std::make_unique<CapturedPerformance>();
        performance->analysis.length = static_cast<std::int32_t>(kTrack);
        engine->setPerformance(std::move(performance));
        block();

        auto cache = std::make_shared<PhraseCache>();
        cache->key = prerenderKey(*engine->performance(), settings, engine->bank());
        for (int slot = 0; slot < kSlotCount; ++slot)
        {
            std::vector<float>& track = cache->slots[static_cast<std::size_t>(slot)];
            track.resize(static_cast<std::size_t>(kTrack));
            const double hz = 110.0 + 7.0 * slot;
            for (std::size_t i = 0; i < track.size(); ++i)
                track[i] = 0.1f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * hz * static_cast<double>(i) / 48000.0));
        }
        engine->setPhraseCache(cache, 0);
        if (withVoices)
        {
            block();
            singAll(*engine);
        }
        for (int i = 0; i < 200; ++i)
            block();
    }

    void block()
    {
        engine->process(lead.data(), nullptr, pointers.data(), kBlock, &settings, nullptr, 0, playhead);
        playhead.timeSamples += kBlock;
        if (playhead.timeSamples + kBlock > kTrack)
            playhead.timeSamples = 0;
    }
};

} // namespace torvalune::bench
