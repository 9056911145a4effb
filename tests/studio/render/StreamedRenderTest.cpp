// Whole renders that stream, against the same renders without streaming: the AI singers over a
// stand-in model with a real chunk cache, stand-in guides, the real shaping and copies.
#include "studio/render/StudioRender.h"

#include "engine/prerender/PhraseCache.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/studio/StudioProfileFiles.h"
#include "support/studio/StudioVoicesFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

namespace torvalune::studio {
namespace {

constexpr double kRate = 48000.0;

// Every twelfth slot (two parts per section) gets a tone of its section's pitch as long as the
// job, with a record that says it is sung throughout.
GuideRender toneGuides()
{
    // The bank and the performance are ignored, so a render can pass a null bank and an empty
    // performance. The returned function keeps no state between calls, so several threads may run
    // it at once.
    return [](const OfflineJob& job, double rate, std::shared_ptr<const SingerSourceBank>,
              std::unique_ptr<CapturedPerformance>, bool, const std::bitset<kSlotCount>* slots) {
        PrerenderResult result;
        result.cache = std::make_unique<PhraseCache>();
        result.cache->key = 0x77;
        result.cache->sampleRate = rate;
        result.cache->startOffset = job.startOffset;
        const auto n = static_cast<std::size_t>(prerenderLength(job, rate));
        for (int slot = 0; slot < kSlotCount; slot += 12)
        {
            // A null set means every slot. With a set, only its slots are made, so calls with
            // disjoint sets add up to the same eight parts as one call without a set.
            if (slots != nullptr && !slots->test(static_cast<std::size_t>(slot)))
                continue;
            // slot / 24 is an integer division, so both parts of a section share a pitch: slots 0
            // and 12 give 330 Hz, 24 and 36 give 165 Hz, 48 and 60 give 110 Hz, 72 and 84 give
            // 82.5 Hz.
            const double hz = 330.0 / (1.0 + slot / 24);
            std::vector<float>& buffer = result.cache->slots[static_cast<std::size_t>(slot)];
            buffer.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                buffer[i] = 0.2f * static_cast<float>(std::sin(2.0 * 3.14159265 * hz * static_cast<double>(i) / rate));
            PrerenderSlot record;
            record.slot = slot;
            record.rowsPerSecond = 100.0;
            // 480 samples are 10 ms at 48 kHz, which fits rowsPerSecond only at that rate. The
            // extra row covers a last partial one and keeps short jobs from having no rows: 624000
            // samples give 1301.
            const auto rows = n / 480 + 1;
            record.pitchHz.assign(rows, static_cast<float>(hz));
            record.level.assign(rows, 0.5f);
            record.phoneme.assign(rows, 2);
            result.slots.push_back(std::move(record));
        }
        return result;
    };
}

// One set of voices, one job and the environment that both read. The job holds a pointer to
// content and callbacks that capture this, so the object has to stay where it was built. Tests
// change the job or the voices before calling render.
struct StreamedRender
{
    explicit StreamedRender(std::vector<std::string> aiSingers = {"Ada", "Bea", "Cleo"})
    {
        // Unset first, so that variables of the shell that runs the tests cannot change what is
        // sung, copied or written.
        for (const char* name : {"TORVALUNE_STUDIO_PROFILE", "TORVALUNE_STUDIO_NO_STREAM", "TORVALUNE_STUDIO_PREVIEW_DUMP",
                                 "TORVALUNE_STUDIO_AI_PARTS", "TORVALUNE_STUDIO_AI_SUNG", "TORVALUNE_STUDIO_DUMP",
                                 "TORVALUNE_STUDIO_EXCLUDE_SINGERS", "TORVALUNE_AI_DUMP_CHUNKS"})
            env.set(name, std::nullopt);
        // Has to follow the loop, which unsets the same variable.
        env.set("TORVALUNE_STUDIO_EXCLUDE_SINGERS", "-");
        test::ReadyVoicesParts parts;
        parts.chunkFrames = 600; // hop 5 s
        parts.chunkCache = temp.pathFor("chunks");
        parts.singers = std::move(aiSingers);
        voices = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)), parts);
        std::string error;
        // The profile holds all three singers even when aiSingers names fewer, which is how a part
        // can go to a singer the AI singers lack.
        EXPECT_TRUE(voices->timbreProfile.load(
            temp.write("profiles.cvw", test::fullProfileFileBytes({{"Ada", "man", 52.0f, ""}, {"Bea", "woman", 67.0f, ""},
                                                                   {"Cleo", "woman", 62.0f, ""}}))
                .string(),
            error))
            << error;
        // 576000 samples. With one second of tail this makes the 13 s choir that the tests count
        // on.
        job.lead.assign(static_cast<std::size_t>(12 * kRate), 0.1f);
        job.sampleRate = kRate;
        job.threads = 3;
        job.leadStart = 4800;
        // 600 frames for 12 s are 50 frames a second. A test that shortens the lead has to lower
        // leadContentFrames at the same rate.
        content.assign(600 * kContentFrameSize, 0.0f);
        job.leadContent = &content;
        job.leadContentFrames = 600;
        job.playFromSeconds = 12.0; // P = 10.24 s of a 13 s choir
        // Keeps the very cache that was handed out, not a copy, so that a test can compare its
        // address with the final one.
        job.onPhrases = [this](std::shared_ptr<const PhraseCache> cache) {
            ++publications;
            published = std::move(cache);
        };
        // Each call overwrites the counters, so after a render they show the state at the last
        // ready report. The voices are looked up at call time, so replacing them in a test is
        // fine.
        job.onReady = [this](double, double) { afterRounds = voices->aiSingers->chunkCounters(); };
    }

    StudioResult render(bool stream, StudioProgress* progress = nullptr)
    {
        // The variable works by being present: an empty value already turns streaming off, so
        // streaming needs it unset. It is written on each call because one fixture renders both
        // ways.
        env.set("TORVALUNE_STUDIO_NO_STREAM", stream ? std::nullopt : std::optional<std::string>(""));
        StudioProgress own;
        return renderStudioWith(*voices, job, std::make_unique<CapturedPerformance>(), nullptr,
                                progress != nullptr ? progress : &own, toneGuides());
    }

    // The order of the members matters. They are destroyed from the bottom up, so the job goes
    // before the content it points to, and the voices go before the folder that holds their chunk
    // cache.
    test::ScopedEnvironment env;
    test::TempFolder temp{"torvalune-streamed-render"};
    std::shared_ptr<StudioVoices> voices;
    std::vector<float> content;
    StudioJob job;
    int publications = 0;
    std::shared_ptr<const PhraseCache> published;
    AiChunkCounters afterRounds;
};

TEST(StreamedRender, FinalCacheEqualsTheRenderWithoutStreaming)
{
    for (const int aiSung : {0, 4})
    {
        SCOPED_TRACE(aiSung == 0 ? "every part sung" : "copies planned");
        StreamedRender f;
        f.job.aiSungParts = aiSung;
        const StudioResult streamed = f.render(true);
        ASSERT_EQ(streamed.error, "");
        EXPECT_EQ(f.publications, 1);
        // The cache published early is the object the render returns, so a listener that holds it
        // sees the later samples without a second publication.
        EXPECT_EQ(f.published, streamed.phrases);
        // Read before the plain render below, which uses the same voices and could move the
        // counters.
        const AiChunkCounters after = f.voices->aiSingers->chunkCounters();
        EXPECT_GT(f.afterRounds.sung, 0);
        EXPECT_EQ(after.sung, f.afterRounds.sung) << "the final pass sang chunks the rounds had sung";
        EXPECT_EQ(after.fromCache, f.afterRounds.fromCache) << "the final pass read chunks the rounds kept";

        // A render that does not stream writes no preview, whatever the variable says.
        f.env.set("TORVALUNE_STUDIO_PREVIEW_DUMP", f.temp.pathFor("preview"));
        const StudioResult plain = f.render(false);
        ASSERT_EQ(plain.error, "");
        EXPECT_FALSE(std::filesystem::exists(f.temp.pathFor("preview")));
        EXPECT_EQ(f.publications, 1);
        ASSERT_EQ(streamed.singers.size(), 8u);
        int copies = 0;
        for (std::size_t i = 0; i < streamed.singers.size(); ++i)
        {
            EXPECT_EQ(streamed.singers[i].madeBy, plain.singers[i].madeBy);
            copies += streamed.singers[i].madeBy == PartMaker::copy ? 1 : 0;
        }
        // With aiSungParts at 0 there must be no copies; with 4 there must be some, otherwise the
        // second round would only repeat the first.
        EXPECT_EQ(copies > 0, aiSung > 0);
        // Compared sample for sample without a tolerance: streaming may change when samples
        // arrive, not their values.
        for (int slot = 0; slot < kSlotCount; ++slot)
            EXPECT_EQ(streamed.phrases->slots[static_cast<std::size_t>(slot)], plain.phrases->slots[static_cast<std::size_t>(slot)])
                << "slot " << slot;
        // A streamed cache ends with a real sample position, 624000, which is the 12 s lead plus 1
        // s of tail.
        EXPECT_EQ(streamed.phrases->readyEnd.load(), 13 * 48000);
        // 491520 samples are 10.24 s at 48 kHz, the P of the fixture's job.
        EXPECT_EQ(streamed.phrases->secondStart.load(), 491520) << "the rounds sang from the listener too";
    }
}

// The parts whose singer the AI singers do not have are made by the STUDIO voice while the others
// are prepared; watched from another thread, progress never moves back.
TEST(StreamedRender, ProgressNeverMovesBackWithStudioVoiceParts)
{
    for (const int aiSung : {0, 4})
    {
        SCOPED_TRACE(aiSung == 0 ? "every part sung" : "copies planned");
        // Cleo is in the profile but not among the AI singers, so her parts fall to the STUDIO
        // voice.
        StreamedRender f({"Ada", "Bea"});
        f.job.aiSungParts = aiSung;
        f.job.playFromSeconds = 0.0;
        // 4 s of lead go with 200 content frames, again 50 a second. The content buffer keeps its
        // 600 frames and only the count is lowered.
        f.job.lead.resize(static_cast<std::size_t>(4 * kRate));
        f.job.leadContentFrames = 200;
        StudioProgress progress;
        std::atomic<bool> stop{false};
        // A plain bool is enough: only the watching thread touches it until join, and join orders
        // its last write before the read below.
        bool fell = false;
        std::thread watch([&] {
            float last = 0.0f;
            while (!stop.load())
            {
                const float now = progress.progress.load();
                fell = fell || now < last;
                last = now;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        const StudioResult result = f.render(true, &progress);
        // The watcher loops until this is set, so join would never return without it. Both come
        // before the first ASSERT, because a failed ASSERT leaves the function and destroying a
        // thread that is still joinable ends the program.
        stop.store(true);
        watch.join();
        ASSERT_EQ(result.error, "");
        EXPECT_FALSE(fell);
        EXPECT_EQ(progress.progress.load(), 1.0f);
        int voiceParts = 0;
        for (const SlotSinger& singer : result.singers)
            voiceParts += singer.madeBy == PartMaker::studioVoice ? 1 : 0;
        // Both bounds are needed: at least one part by the STUDIO voice and at least one of the
        // eight by another maker, or the two kinds of work would not run side by side.
        EXPECT_GT(voiceParts, 0);
        EXPECT_LT(voiceParts, 8);
    }
}

TEST(StreamedRender, AFailingAiSingerLeavesItsPartSilentAndSaysSo)
{
    StreamedRender f;
    f.job.playFromSeconds = 0.0;
    // Failing from the first run on: every AI part fails on its first chunk.
    f.env.set("TORVALUNE_STUDIO_PREVIEW_DUMP", f.temp.pathFor("preview"));
    test::ReadyVoicesParts parts;
    parts.chunkFrames = 600;
    // All three are named so that no part falls to the STUDIO voice, which would not be silent.
    parts.singers = {"Ada", "Bea", "Cleo"};
    parts.chunkCache = f.temp.pathFor("other-chunks");
    parts.sing->nonFinite.store(true);
    // Taken out before f.voices is assigned, since that assignment lets go of the old voices and
    // the profile with them.
    auto profile = std::move(f.voices->timbreProfile);
    f.voices = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)), parts);
    f.voices->timbreProfile = std::move(profile);
    const StudioResult result = f.render(true);
    // A part that fails does not fail the render; it shows only in madeBy and in the samples.
    ASSERT_EQ(result.error, "");
    // Without parts the loop below would pass without checking anything.
    ASSERT_FALSE(result.singers.empty());
    for (const SlotSinger& singer : result.singers)
    {
        EXPECT_EQ(singer.madeBy, PartMaker::silent) << "slot " << singer.slot;
        const std::vector<float>& slot = result.phrases->slots[static_cast<std::size_t>(singer.slot)];
        // Compares with zeros of the slot's own length, so every sample has to be exactly zero.
        EXPECT_EQ(slot, std::vector<float>(slot.size(), 0.0f));
    }
    EXPECT_TRUE(std::filesystem::exists(f.temp.pathFor("preview") + "/slot_00.wav"));
}

} // namespace
} // namespace torvalune::studio
