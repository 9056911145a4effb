/*
 * Tests pre-rendered playback from the single sample up to the engine's choice to use it. The
 * first tests fill caches by hand and read them through the renderer or directly. The engine tests
 * go through CacheRig, which computes the key that fits its engine and then installs a cache with
 * a chosen key, rate and start. Settings and playhead have to be changed before install, because
 * install ends with the step whose outcome is checked.
 */
#include "engine/core/EngineHarness.h"
#include "engine/prerender/PhraseCache.h"
#include "engine/prerender/PrerenderKey.h"
#include "engine/prerender/PrerenderedSingerRenderer.h"
#include "support/EngineTestAccess.h"

#include <numeric>

namespace torvalune {
namespace {

using Access = EngineTestAccess;
using test::EngineHarness;

// Slot 3 holds 1, 2, 3 and so on, so position p reads p + 1. No sample is zero, which keeps played
// audio apart from silence.
std::shared_ptr<PhraseCache> rampCache(std::size_t length)
{
    auto cache = std::make_shared<PhraseCache>();
    cache->slots[3].resize(length);
    std::iota(cache->slots[3].begin(), cache->slots[3].end(), 1.0f);
    return cache;
}

// Which host positions a bound slot plays: every sample advances the position, played or not.
TEST(PrerenderedSingerRenderer, PlaysOnlyTheReadyWindows)
{
    auto cache = rampCache(200000);
    // Two half-open windows are ready: 0 up to 48000 and 96000 up to 144000. The samples between
    // and after them exist in the buffer but must not be heard.
    cache->setWindows(48000, 96000, 144000);
    PrerenderedSingerRenderer renderer;
    EXPECT_STREQ(renderer.name(), "prerendered");
    // The base of 1000 is kept for the caller. setPosition counts from the start of the track, so
    // position 0 reads the first sample whatever the base is.
    renderer.bind(cache.get(), 3, 1000);
    EXPECT_EQ(renderer.base(), 1000);
    struct Case
    {
        std::int64_t position;
        bool played;
    };
    // The cases sit on both sides of each window edge, plus one position before the track.
    const Case cases[] = {{-1, false},    {0, true},      {47999, true},  {48000, false}, {95999, false},
                          {96000, true},  {143999, true}, {144000, false}, {199999, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.position);
        renderer.setPosition(c.position);
        // The second element is a guard: a render of one sample must leave it at -1.
        float out[2] = {-1.0f, -1.0f};
        test::AllocationScope scope;
        renderer.render(out, 1, VoiceControl{});
        EXPECT_EQ(scope.allocations(), 0u);
        EXPECT_EQ(out[0], c.played ? static_cast<float>(c.position + 1) : 0.0f);
        EXPECT_EQ(out[1], -1.0f);
        EXPECT_EQ(renderer.position(), c.position + 1);
    }

    // A fully rendered cache (default windows) plays its whole length and nothing past it; the
    // count is not limited to a renderer block.
    auto full = rampCache(150);
    renderer.bind(full.get(), 3, 0);
    // The position was left at 200000 by the cases above. A reset returns it to 0, and the 77
    // passed in does not become the position.
    renderer.reset(77);
    EXPECT_EQ(renderer.position(), 0);
    std::vector<float> out(200, -1.0f);
    renderer.render(out.data(), 200, VoiceControl{});
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[149], 150.0f);
    EXPECT_EQ(out[150], 0.0f);
    EXPECT_EQ(out[199], 0.0f);
    // 200 samples were asked of a track of 150, so the position is now past its end. Moving back
    // inside the track ends the idle state.
    EXPECT_TRUE(renderer.isIdle());
    renderer.setPosition(10);
    EXPECT_FALSE(renderer.isIdle());

    // A slot without a track binds no buffer, is idle and plays silence.
    renderer.bind(full.get(), 4, 0);
    EXPECT_FALSE(renderer.hasBuffer());
    EXPECT_TRUE(renderer.isIdle());
    renderer.setPosition(0);
    renderer.render(out.data(), 4, VoiceControl{});
    EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 0.0f);
}

TEST(PhraseCache, WritesAreCutToTheSlotAndCopiesKeepTheWindows)
{
    auto cache = rampCache(10);
    const float in[5] = {9, 9, 9, 9, 9};
    // Indices 7, 8 and 9 are written and the other two samples are dropped.
    cache->writeSamples(3, 7, in, 5);
    // With a start of -2 the third sample alone lands in the slot, at index 0, so index 1 keeps
    // its 2.
    cache->writeSamples(3, -2, in, 3);
    // 96 is one past the last slot, so this write is ignored.
    cache->writeSamples(96, 0, in, 5);
    EXPECT_EQ(cache->readSample(3, 0), 9.0f);
    EXPECT_EQ(cache->readSample(3, 1), 2.0f);
    EXPECT_EQ(cache->readSample(3, 6), 7.0f);
    EXPECT_EQ(cache->readSample(3, 9), 9.0f);
    EXPECT_EQ(cache->readSample(3, 10), 0.0f);
    EXPECT_EQ(cache->readSample(-1, 0), 0.0f);
    // Playable are 0 to 3 and 6 to 7; each end mark is the first index that is not.
    cache->setWindows(4, 6, 8);
    EXPECT_TRUE(cache->playable(3, 3));
    EXPECT_FALSE(cache->playable(3, 4));
    EXPECT_TRUE(cache->playable(3, 7));
    EXPECT_FALSE(cache->playable(3, 8));
    // The window marks are atomics, which have no copy of their own, so the cache's copy has to
    // carry each value over.
    const PhraseCache copy = *cache;
    EXPECT_EQ(copy.readyEnd.load(), 4);
    EXPECT_EQ(copy.secondStart.load(), 6);
    EXPECT_EQ(copy.secondEnd.load(), 8);
    EXPECT_EQ(copy.slots[3], cache->slots[3]);
    // A new cache counts as fully ready through its first window. The second is empty, as its
    // start is kAllReady and its end 0.
    const PhraseCache fresh;
    EXPECT_EQ(fresh.key, 0u);
    EXPECT_EQ(fresh.readyEnd.load(), PhraseCache::kAllReady);
    EXPECT_EQ(fresh.secondStart.load(), PhraseCache::kAllReady);
    EXPECT_EQ(fresh.secondEnd.load(), 0);
    EXPECT_EQ(fresh.source, "engine");
}

// An engine with a learned performance and a cache made for it.
struct CacheRig
{
    EngineHarness h;
    // The key that fits the rig's performance, settings and bank as they are after construction.
    std::uint64_t key = 0;

    explicit CacheRig(bool positionMatch, bool onlyPrerendered = false)
    {
        h.engine->acceptsPositionMatch = positionMatch;
        h.engine->preRenderedOnly = onlyPrerendered;
        h.settings.source = 1; // CAPTURED
        auto perf = std::make_unique<CapturedPerformance>();
        // The host start is what the position match compares a cache's start with.
        perf->hostStart = 96000;
        perf->analysis.length = 48000;
        h.engine->setPerformance(std::move(perf));
        h.step();
        // The key is taken after a step and from the engine's own performance and bank, so it
        // describes what the engine really holds.
        key = prerenderKey(*h.engine->performance(), h.settings, h.engine->bank());
    }

    void install(std::uint64_t cacheKey, double rate, std::int64_t start, const char* source = "engine",
                 std::int64_t offset = 0)
    {
        auto cache = std::make_shared<PhraseCache>();
        cache->key = cacheKey;
        cache->sampleRate = rate;
        cache->startOffset = start;
        cache->source = source;
        // Slot 0 is the one slot with a track; the others stay empty, which the hand-off test
        // relies on.
        cache->slots[0].assign(1000, 0.5f);
        h.engine->setPhraseCache(cache, offset);
        h.step();
    }
};

TEST(EnginePhrases, ValidityAndPlayDecision)
{
    struct Case
    {
        const char* name;
        bool positionSwitch;
        bool keyRight;
        // 0 gives the cache a key of 0 whatever keyRight says; any other value leaves the choice
        // to keyRight.
        std::uint64_t zeroKey;
        double rate;
        std::int64_t start;
        const char* source;
        std::uint8_t quality;
        std::uint8_t lyricSource;
        bool playing;
        // Valid means that key and rate fit. Play also depends on transport, lyric source, quality
        // and cache source, and with the switch on it can be true for a cache that is not valid.
        bool valid;
        bool play;
    };
    const Case cases[] = {
        {"matching key", false, true, 1, 48000.0, 0, "engine", 0, 1, true, true, true},
        {"key 0 never matches", true, true, 0, 48000.0, 96000, "engine", 0, 1, true, false, false},
        {"rate 0.3 Hz away", false, true, 1, 48000.3, 0, "engine", 0, 1, true, true, true},
        {"rate 0.5 Hz away", false, true, 1, 48000.5, 0, "engine", 0, 1, true, false, false},
        {"rate 44100", false, true, 1, 44100.0, 0, "engine", 0, 1, true, false, false},
        {"studio cache at LIVE quality", false, true, 1, 48000.0, 0, "studio", 0, 1, true, true, false},
        {"studio cache at STUDIO quality", false, true, 1, 48000.0, 0, "studio", 1, 1, true, true, true},
        {"engine cache at STUDIO quality", false, true, 1, 48000.0, 0, "engine", 1, 1, true, true, true},
        {"host stopped", false, true, 1, 48000.0, 0, "engine", 0, 1, false, true, false},
        {"LIVE INPUT", false, true, 1, 48000.0, 0, "engine", 0, 0, true, true, false},
        {"STEP", false, true, 1, 48000.0, 0, "engine", 0, 2, true, true, false},
        {"wrong key", false, false, 1, 48000.0, 0, "engine", 0, 1, true, false, false},
        {"wrong key at the take's host start, no switch", false, false, 1, 48000.0, 96000, "engine", 0, 1, true, false, false},
        {"wrong key at the take's host start, switch on", true, false, 1, 48000.0, 96000, "engine", 0, 1, true, false, true},
        {"wrong key elsewhere, switch on", true, false, 1, 48000.0, 95999, "engine", 0, 1, true, false, false},
        {"position match needs the rate too", true, false, 1, 44100.0, 96000, "engine", 0, 1, true, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CacheRig rig(c.positionSwitch);
        // Quality and source change after the rig took its key, yet the rows with the right key
        // stay valid at each value used. Neither therefore enters the key.
        rig.h.settings.quality = c.quality;
        rig.h.settings.source = c.lyricSource;
        rig.h.playhead.isPlaying = c.playing ? 1 : 0;
        const std::uint64_t key = c.zeroKey == 0 ? 0 : (c.keyRight ? rig.key : rig.key + 1);
        rig.install(key, c.rate, c.start, c.source);
        EXPECT_EQ(rig.h.engine->phrasesValid(), c.valid);
        EXPECT_EQ(Access::usePrerendered(*rig.h.engine), c.play);
    }
}

TEST(EnginePhrases, PreRenderedOnlyDoesNotEnableThePositionMatch)
{
    // These are the values of the table row that plays by position, but with that switch off and
    // preRenderedOnly on instead.
    CacheRig rig(false, true);
    rig.install(rig.key + 1, 48000.0, 96000);
    EXPECT_FALSE(Access::usePrerendered(*rig.h.engine));
}

TEST(EnginePhrases, HandOffOffsetMovesTheTracksAndCountsForThePositionMatch)
{
    CacheRig rig(true);
    // The cache starts at 90000 and the offset moves it to 96000, the take's host start. The key
    // is wrong, so playback can come from the position match alone.
    rig.install(rig.key + 1, 48000.0, 90000, "engine", 6000);
    EXPECT_EQ(Access::prerendered(*rig.h.engine, 0).base(), 96000);
    EXPECT_TRUE(Access::prerendered(*rig.h.engine, 0).hasBuffer());
    EXPECT_FALSE(Access::prerendered(*rig.h.engine, 1).hasBuffer());
    EXPECT_TRUE(Access::usePrerendered(*rig.h.engine));
    // The host time of the step's first sample.
    EXPECT_EQ(Access::hostStepPosition(*rig.h.engine), rig.h.playhead.timeSamples - Access::stepSize(*rig.h.engine));
}

TEST(EnginePhrases, NullCacheDropsPrerenderedPlayback)
{
    CacheRig rig(false);
    rig.install(rig.key, 48000.0, 0);
    ASSERT_TRUE(Access::usePrerendered(*rig.h.engine));
    // Null is not stored as such: an empty cache with key 0 takes its place, so the pointer read
    // below is never null and the key can match nothing.
    rig.h.engine->adoptPhraseCache(nullptr);
    rig.h.step();
    EXPECT_FALSE(rig.h.engine->phrasesValid());
    EXPECT_FALSE(Access::usePrerendered(*rig.h.engine));
    ASSERT_NE(Access::phraseCache(*rig.h.engine), nullptr);
    EXPECT_EQ(Access::phraseCache(*rig.h.engine)->key, 0u);
    EXPECT_FALSE(Access::prerendered(*rig.h.engine, 0).hasBuffer());
    // A settings change that enters the key invalidates; one that does not keeps it.
    rig.install(rig.key, 48000.0, 0);
    // The cache stays installed through both changes below. The step compares its key with the
    // current settings, so no new install is needed for a change to count.
    rig.h.settings.roomSize += 0.1f;
    rig.h.step();
    EXPECT_TRUE(rig.h.engine->phrasesValid());
    rig.h.settings.human += 0.1f;
    rig.h.step();
    EXPECT_FALSE(rig.h.engine->phrasesValid());
}

} // namespace
} // namespace torvalune
