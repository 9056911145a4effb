#include "studio/render/StudioRender.h"

#include "analysis/fixtures/SyntheticVoice.h"
#include "banks/DevelopmentBank.h"
#include "engine/prerender/PhraseCache.h"
#include "studio/pool/ParallelFor.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/ai/SyntheticContent.h"
#include "support/studio/StudioProfileFiles.h"
#include "support/studio/ToneGuides.h"
#include "support/studio/StudioVoicesFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>

namespace torvalune::studio {
namespace {

constexpr double kRate = 48000.0;

// About three seconds of sung vowels at two pitches with a pause.
std::vector<float> shortLead()
{
    test::SyntheticVoice voice(kRate);
    voice.silence(0.2);
    voice.vowel(1.1, 220.0, 700.0, 1200.0, 2600.0, 0.4);
    voice.silence(0.2);
    voice.vowel(1.1, 246.94, 500.0, 1500.0, 2500.0, 0.4);
    voice.silence(0.4);
    return voice.samples();
}

// A render takes ownership of the performance, so each one needs its own. Learning it again from
// the same lead must give the same result for the repeat test to hold.
std::unique_ptr<CapturedPerformance> learned(const std::vector<float>& lead)
{
    TakeOptions options;
    options.typedLyrics = "la la";
    return performanceFromAudio(lead.data(), static_cast<int>(lead.size()), kRate, options);
}

StudioJob smallChoirJob(const std::vector<float>& lead)
{
    StudioJob job;
    job.lead = lead;
    job.sampleRate = kRate;
    // 2 s at 48 kHz; it must come back unchanged as the cache's startOffset.
    job.leadStart = 96000;
    job.threads = 3;
    job.settings.people = 4;
    return job;
}

// A guide render without the engine: every `every`-th slot of the set (every fifth: each shard
// of six has some) gets a 220 Hz tone as long as the job and a record saying so; counts its
// calls.
struct StandInGuides
{
    // Shared with the functions that render() hands out, so a count made on a shard's thread can
    // be read here afterwards. Atomic because shards run at the same time.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::function<void(const OfflineJob&)> during; // runs inside each call
    // 24 gives four parts (0, 24, 48, 72); 5 gives twenty (0 to 95).
    int every = 24;

    GuideRender render() const
    {
        // Everything is captured by copy, so changes to during or every count only if made before
        // render() is called.
        return [calls = calls, during = during, every = every](const OfflineJob& job, double rate,
                                                std::shared_ptr<const SingerSourceBank>,
                                                std::unique_ptr<CapturedPerformance>, bool,
                                                const std::bitset<kSlotCount>* slots) {
            calls->fetch_add(1);
            // Runs on the shard's thread, before any sound is made, so an exception thrown here
            // leaves that shard without a result.
            if (during)
                during(job);
            PrerenderResult result = test::emptyGuideResult(job, rate);
            result.cache->key = 0x1234;
            const auto n = static_cast<std::size_t>(prerenderLength(job, rate));
            for (int slot = 0; slot < kSlotCount; ++slot)
            {
                // Slots are picked by their number in the whole choir, not by their place in the
                // shard, so the set of parts is the same however the slots are split.
                if ((slots != nullptr && !slots->test(static_cast<std::size_t>(slot))) || slot % every != 0)
                    continue;
                test::addToneSlot(result, slot, n, rate);
            }
            return result;
        };
    }
};

std::string smallProfile()
{
    return test::fullProfileFileBytes({{"Ada", "man", 52.0f, ""}, {"Bea", "woman", 67.0f, ""}, {"Cleo", "woman", 62.0f, ""}});
}

// Voices over the counting stand-in network, and a job that brings its lead content.
struct StandInRender
{
    // The folder goes away when the lambda ends, so the profile must be loaded by then. EXPECT is
    // used because ASSERT cannot leave a function that returns a value.
    std::shared_ptr<StudioVoices> voices = [] {
        auto v = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)));
        const test::TempFolder temp("torvalune-render-profile");
        std::string error;
        EXPECT_TRUE(v->timbreProfile.load(temp.write("profiles.cvw", smallProfile()).string(), error)) << error;
        return v;
    }();
    std::vector<float> lead = std::vector<float>(static_cast<std::size_t>(kRate / 4), 0.1f);
    std::vector<float> content = std::vector<float>(50 * kContentFrameSize, 0.0f);
    // The lead is copied but the content is only pointed to, so content has to be declared before
    // the job and outlive it. Clearing job.lead in a test leaves the member lead as it was.
    StudioJob job = [this] {
        StudioJob j;
        j.lead = lead;
        j.threads = 2;
        j.leadContent = &content;
        j.leadContentFrames = 50;
        return j;
    }();
    StandInGuides guides;

    // The guides are turned into a function here, at the last moment, so a test's changes to them
    // take effect. The performance can be passed as null to test that check.
    StudioResult render(StudioProgress* progress = nullptr, std::unique_ptr<CapturedPerformance> performance =
                                                                std::make_unique<CapturedPerformance>())
    {
        return renderStudioWith(*voices, job, std::move(performance), nullptr, progress, guides.render());
    }
};

TEST(StudioRender, SmallChoirOnTheRealEngineIsCompleteAndRepeats)
{
    auto voices = std::make_shared<StudioVoices>();
    std::string error;
    const test::TempFolder temp("torvalune-render");
    ASSERT_TRUE(voices->contentEncoder.load(test::syntheticContentPath(), error)) << error;
    ASSERT_TRUE(voices->timbreProfile.load(temp.write("profiles.cvw", smallProfile()).string(), error)) << error;
    const std::vector<float> lead = shortLead();
    const StudioJob job = smallChoirJob(lead);
    const std::shared_ptr<const SingerSourceBank> bank = makeDevelopmentBank(2, 0x6b2f94d3);

    StudioProgress progress;
    const StudioResult one = renderStudio(*voices, job, learned(lead), bank, &progress);
    ASSERT_EQ(one.error, "");
    ASSERT_NE(one.phrases, nullptr);
    EXPECT_EQ(progress.progress.load(), 1.0f);
    const PhraseCache& cache = *one.phrases;
    EXPECT_EQ(cache.source, "studio");
    EXPECT_EQ(cache.sampleRate, kRate);
    EXPECT_EQ(cache.startOffset, 96000);
    EXPECT_NE(cache.key, 0u);
    // Nothing is streamed, so the cache is marked ready as a whole. The second range starts at
    // kAllReady and ends at 0, which makes it empty.
    EXPECT_EQ(cache.readyEnd.load(), PhraseCache::kAllReady);
    EXPECT_EQ(cache.secondStart.load(), PhraseCache::kAllReady);
    EXPECT_EQ(cache.secondEnd.load(), 0);
    EXPECT_GT(one.guideSeconds, 0.0);
    EXPECT_GT(one.contentSeconds, 0.0);
    // Holds only while guides and content are timed one after the other; if they overlapped, their
    // sum could exceed the total.
    EXPECT_GE(one.totalSeconds, one.guideSeconds + one.contentSeconds);

    // The guide render alone, with the job's settings as the render makes them: its key and its
    // non-empty slots are the studio cache's.
    OfflineJob guideJob;
    // These values have to mirror what the render sets for its guides. If the render changes one
    // of them, this copy must change too, or the keys may no longer agree.
    guideJob.settings = job.settings;
    guideJob.settings.dryLevelDb = -60.0f;
    guideJob.settings.blend = 1.0f;
    guideJob.lead = lead;
    guideJob.startOffset = job.leadStart;
    guideJob.tailSeconds = 1.0;
    guideJob.keepStems = false;
    const PrerenderResult guides = prerenderPhrases(guideJob, kRate, bank, learned(lead), true, nullptr);
    ASSERT_NE(guides.cache, nullptr);
    EXPECT_EQ(cache.key, guides.cache->key);
    std::vector<int> guideSlots, studioSlots, singerSlots;
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        if (!guides.cache->slots[static_cast<std::size_t>(slot)].empty())
            guideSlots.push_back(slot);
        if (!cache.slots[static_cast<std::size_t>(slot)].empty())
        {
            studioSlots.push_back(slot);
            EXPECT_EQ(cache.slots[static_cast<std::size_t>(slot)].size(),
                      guides.cache->slots[static_cast<std::size_t>(slot)].size());
        }
    }
    for (const SlotSinger& singer : one.singers)
    {
        singerSlots.push_back(singer.slot);
        EXPECT_FALSE(singer.singer.empty());
        EXPECT_EQ(singer.tract, 1.0f);
    }
    // Three empty lists would also be equal, so at least one slot has to sound.
    ASSERT_FALSE(guideSlots.empty());
    EXPECT_EQ(studioSlots, guideSlots);
    // guideSlots is built in rising order, so this also checks that the singers are listed by
    // slot, one for each filled slot.
    EXPECT_EQ(singerSlots, guideSlots);

    // Passes no progress, which is allowed, and must match sample for sample although three
    // threads share the work.
    const StudioResult two = renderStudio(*voices, job, learned(lead), bank, nullptr);
    ASSERT_NE(two.phrases, nullptr);
    EXPECT_EQ(two.phrases->key, cache.key);
    for (int slot = 0; slot < kSlotCount; ++slot)
        EXPECT_EQ(two.phrases->slots[static_cast<std::size_t>(slot)], cache.slots[static_cast<std::size_t>(slot)])
            << "slot " << slot;
}

TEST(StudioRender, ErrorsAndWhatTheyKeep)
{
    const test::TempFolder temp("torvalune-render-errors");
    const std::string dumpFolder = (temp.path() / "dump").string();
    // A folder cannot be made below a plain file, which makes the dump fail whatever rights the
    // test runs with.
    const std::string blocked = temp.write("file", "x").string() + "/dump"; // below a plain file
    struct Case
    {
        const char* name;
        std::function<void(StandInRender&, StudioProgress&, test::ScopedEnvironment&)> setUp;
        bool withPerformance;
        std::string error;
        // Tells how far the render got: false means that it stopped before the guides were run.
        bool guideTimed;
    };
    const std::vector<Case> cases = {
        {"voices not ready (checked first)",
         [](StandInRender& f, StudioProgress&, test::ScopedEnvironment&) {
             // Both the voices and the lead are wrong here; the message shows which check comes
             // first.
             f.voices = std::make_shared<StudioVoices>();
             f.job.lead.clear();
         },
         true, "the STUDIO voice files are not installed", false},
        {"empty lead", [](StandInRender& f, StudioProgress&, test::ScopedEnvironment&) { f.job.lead.clear(); }, true,
         "nothing captured to render", false},
        {"no performance", [](StandInRender&, StudioProgress&, test::ScopedEnvironment&) {}, false,
         "nothing captured to render", false},
        {"lead shorter than one content frame",
         [](StandInRender& f, StudioProgress&, test::ScopedEnvironment&) {
             // 200 samples are about 4 ms. The ready-made content is dropped so that the lead has
             // to go through the encoder, which comes after the guides; hence guideTimed is true.
             f.job.lead.assign(200, 0.1f);
             f.job.leadContent = nullptr;
         },
         true, "the lead is too short", true},
        {"cancel during the guides",
         [](StandInRender& f, StudioProgress& p, test::ScopedEnvironment&) {
             // Every shard calls this, so the flag may be set more than once. The progress object
             // lives in the loop body below and outlasts the render.
             f.guides.during = [&p](const OfflineJob& job) {
                 // The shard's job carries the render's flag.
                 EXPECT_EQ(job.cancel, &p.cancel);
                 p.cancel.store(true);
             };
         },
         true, "cancelled", true},
        {"dump only without a dump folder runs on",
         [](StandInRender&, StudioProgress&, test::ScopedEnvironment& env) {
             env.set("TORVALUNE_STUDIO_DUMP", std::nullopt);
             env.set("TORVALUNE_STUDIO_DUMP_ONLY", "1");
         },
         true, "", true},
        {"dump with dump only",
         [dumpFolder](StandInRender&, StudioProgress&, test::ScopedEnvironment& env) {
             // The render stops on purpose once the dump is written, and reports that through
             // error, so phrases is null although nothing failed.
             env.set("TORVALUNE_STUDIO_DUMP", dumpFolder);
             env.set("TORVALUNE_STUDIO_DUMP_ONLY", "1");
         },
         true, "dump only", true},
        {"a dump folder that cannot be made runs on",
         [blocked](StandInRender&, StudioProgress&, test::ScopedEnvironment& env) {
             // The dump is only an aid: its filesystem_error must not cost the user the choir.
             env.set("TORVALUNE_STUDIO_DUMP", blocked);
             env.set("TORVALUNE_STUDIO_DUMP_ONLY", std::nullopt);
         },
         true, "", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a new fixture, progress and environment, so a cancel flag or variable set
        // by one does not reach the next.
        StandInRender f;
        StudioProgress progress;
        test::ScopedEnvironment env;
        c.setUp(f, progress, env);
        const StudioResult result =
            f.render(&progress, c.withPerformance ? std::make_unique<CapturedPerformance>() : nullptr);
        EXPECT_EQ(result.error, c.error);
        // Phrases and error exclude each other: the cache is null exactly when there is an error
        // text.
        EXPECT_EQ(result.phrases == nullptr, !c.error.empty());
        if (!c.error.empty())
        {
            EXPECT_TRUE(result.singers.empty());
        }
        EXPECT_EQ(result.guideSeconds > 0.0, c.guideTimed);
        // The encoder step was reached and timed even though it gave up.
        if (c.error == "the lead is too short")
        {
            EXPECT_GT(result.contentSeconds, 0.0);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(dumpFolder + "/parts.json"));
    EXPECT_FALSE(std::filesystem::exists(dumpFolder + "/guide_00.wav"));
}

// Exceptions on the started threads come back as the render's error, never through terminate.
TEST(StudioRender, ExceptionsOfShardsPoolBodiesAndTheEncoderBecomeErrors)
{
    struct Case
    {
        const char* name;
        std::function<void(StandInRender&)> setUp;
        std::string error;
    };
    // The text in brackets is the exception's own message, except for bad_alloc, which gets fixed
    // words.
    const std::vector<Case> cases = {
        {"a shard throws",
         [](StandInRender& f) { f.guides.during = [](const OfflineJob&) { throw std::runtime_error("shard failed"); }; },
         "the choir could not be rendered (shard failed)"},
        {"an allocation fails in a shard",
         [](StandInRender& f) { f.guides.during = [](const OfflineJob&) { throw std::bad_alloc(); }; },
         "the choir could not be rendered (not enough memory)"},
        {"the content encoder misses a weight",
         [](StandInRender& f) {
             // The load succeeds although a weight is missing; the gap shows only when the network
             // runs. ASSERT works in this lambda because it returns nothing, but it leaves only
             // the lambda.
             const test::TempFolder temp("torvalune-render-weight");
             std::string error;
             f.voices = std::make_shared<StudioVoices>();
             ASSERT_TRUE(f.voices->contentEncoder.load(temp.write("content.cvw", test::contentFileBytes()).string(), error));
             ASSERT_TRUE(f.voices->timbreProfile.load(temp.write("profiles.cvw", smallProfile()).string(), error));
             // With content in the job the encoder would not run and the missing weight would go
             // unnoticed.
             f.job.leadContent = nullptr;
         },
         "the choir could not be rendered (missing weight"},
        {"the profile misses a weight in a part job",
         [](StandInRender& f) {
             // Part jobs run the profile's envelope on the pool; this profile has no "counts".
             f.voices = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)));
         },
         "the choir could not be rendered (missing weight counts)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StandInRender f;
        c.setUp(f);
        const StudioResult result = f.render();
        // rfind from position 0 asks whether the result starts with the expected text. That is why
        // the encoder case can stop before the weight's name.
        EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
        EXPECT_EQ(result.phrases, nullptr);
        EXPECT_TRUE(result.singers.empty());
        // The total time is filled in on failures too.
        EXPECT_GT(result.totalSeconds, 0.0);
    }
}

TEST(StudioRender, ThreadCountsGiveTheShards)
{
    struct Case
    {
        int threads;
        int shards;
    };
    // Eight threads still give six shards, the most there are; 0 falls back to the worker count. A
    // job with fewer threads gets one shard for each.
    for (const Case c : {Case{8, 6}, Case{1, 1}, Case{4, 4}, Case{0, std::clamp(studioWorkerCount(), 1, 6)}})
    {
        SCOPED_TRACE(c.threads);
        StandInRender f;
        // With the default of 24 only four slots would sound, too few to give each of six shards a
        // part.
        f.guides.every = 5;
        f.job.threads = c.threads;
        EXPECT_EQ(renderThreadCount(f.job), c.threads > 0 ? c.threads : studioWorkerCount());
        const StudioResult result = f.render();
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(f.guides.calls->load(), c.shards);
        // Every sounding slot of every shard came back as a part, in slot order.
        ASSERT_EQ(result.singers.size(), 20u);
        // Checks the merge: slots must rise 0, 5, 10 up to 95, whichever shard finished first.
        for (int p = 0; p < 20; ++p)
            EXPECT_EQ(result.singers[static_cast<std::size_t>(p)].slot, 5 * p);
    }
}

} // namespace
} // namespace torvalune::studio
