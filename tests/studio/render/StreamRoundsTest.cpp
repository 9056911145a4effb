// The streaming rounds over the AI singers with a stand-in model, a real chunk cache in a
// temporary folder and real pool threads; the shaping is a stand-in that keeps the audio's level.
#include "studio/render/StreamRounds.h"

#include "engine/prerender/PhraseCache.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/studio/StudioVoicesFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace torvalune::studio {
namespace {

constexpr double kRate = 48000.0;
constexpr std::int32_t kChunkFrames = 300; // hop 200 frames: 2 s

// A part of `frames` 10 ms frames sung at 220 Hz with a little vibrato, so neighbouring chunks
// differ; content frames carry the part's number.
AiPrep makePrep(std::int32_t frames, int number)
{
    AiPrep prep;
    const std::int32_t content = (frames + 1) / 2;
    prep.features.resize(static_cast<std::size_t>(content) * 768);
    for (std::int32_t u = 0; u < content; ++u)
        for (int j = 0; j < 768; ++j)
            prep.features[static_cast<std::size_t>(u) * 768 + static_cast<std::size_t>(j)] =
                0.001f * static_cast<float>(u % 50) + 0.01f * static_cast<float>(number);
    prep.pitch.resize(static_cast<std::size_t>(frames));
    for (std::int32_t i = 0; i < frames; ++i)
        prep.pitch[static_cast<std::size_t>(i)] = 220.0f + 20.0f * static_cast<float>(std::sin(0.05 * i)) + 10.0f * static_cast<float>(number);
    prep.seed = 17 + static_cast<std::uint64_t>(number);
    prep.singerRow = number % 2;
    return prep;
}

// Shaping stand-ins: the stretch is the 48 kHz audio as it is (the render runs at 48 kHz), its
// shaped version a little quieter with a gain that depends on where the stretch starts, so audio
// shaped in another stretch differs by its bits.
void shapeStretch(int, const StretchInput& s, std::vector<float>& reference, std::vector<float>& out)
{
    reference.assign(s.audio48, s.audio48 + std::min<std::size_t>(s.audio48Count, static_cast<std::size_t>(s.length)));
    reference.resize(static_cast<std::size_t>(s.length), 0.0f);
    out = reference;
    const float gain = 0.5f + 0.01f * static_cast<float>(s.start / 245760);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] *= gain * (1.0f + 0.1f * static_cast<float>(i % 7));
}

struct Fixture
{
    explicit Fixture(int aiParts, int voiceParts, std::int32_t frames, int threads = 3)
    {
        env.set("TORVALUNE_STUDIO_PROFILE", std::nullopt);
        env.set("TORVALUNE_STUDIO_PREVIEW_DUMP", std::nullopt);
        env.set("TORVALUNE_AI_DUMP_CHUNKS", std::nullopt);
        test::ReadyVoicesParts voiceParts_;
        voiceParts_.chunkFrames = kChunkFrames;
        voiceParts_.chunkCache = temp.pathFor("chunks");
        voiceParts_.sing = sing;
        voices = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)), voiceParts_);
        const int count = aiParts + voiceParts;
        preps.reserve(static_cast<std::size_t>(count));
        for (int p = 0; p < count; ++p)
        {
            preps.push_back(makePrep(frames, p));
            preps.back().cancel = &progress.cancel;
            StreamPart part;
            part.slot = 3 * p + 1;
            part.guideSamples = static_cast<std::int64_t>(frames) * 480;
            part.spectrumFrames = static_cast<std::int32_t>(part.guideSamples * 44100 / 48000 / 512 + 2);
            if (p < aiParts)
                part.prep = &preps.back();
            else
                part.output.assign(static_cast<std::size_t>(part.guideSamples), 0.25f + 0.01f * static_cast<float>(p));
            parts.push_back(std::move(part));
        }
        job.sampleRate = kRate;
        job.onPhrases = [this](std::shared_ptr<const PhraseCache> c) {
            events.push_back("phrases");
            published = std::move(c);
        };
        job.onReady = [this](double ready, double total) {
            events.push_back("ready");
            readies.push_back(ready);
            totals.push_back(total);
            progresses.push_back(progress.progress.load());
            if (afterRound)
                afterRound();
        };
        job.onPlayable = [this](double from, double to) { playables.emplace_back(from, to); };
        render.singers = voices->aiSingers.get();
        render.parts = &parts;
        render.job = &job;
        render.progress = &progress;
        render.threads = threads;
        render.hooks.shapeStretch = shapeStretch;
        render.hooks.shapePart = [](int, std::vector<float> ai) {
            for (float& x : ai)
                x *= 0.75f;
            return ai;
        };
        cache->sampleRate = kRate;
        cache->source = "studio";
    }

    // The whole part sung at once and shaped the way the final writes shape it.
    std::vector<float> wholePart(int p)
    {
        std::string error;
        std::vector<float> ai = voices->aiSingers->singPart(preps[static_cast<std::size_t>(p)], error);
        EXPECT_FALSE(ai.empty()) << error;
        return render.hooks.shapePart(p, std::move(ai));
    }

    const std::vector<float>& slotOf(int p) const { return cache->slots[static_cast<std::size_t>(parts[static_cast<std::size_t>(p)].slot)]; }

    test::ScopedEnvironment env;
    test::TempFolder temp{"torvalune-stream"};
    std::shared_ptr<test::SingModelControl> sing = std::make_shared<test::SingModelControl>();
    std::shared_ptr<StudioVoices> voices;
    std::vector<AiPrep> preps;
    std::vector<StreamPart> parts;
    StudioJob job;
    StudioProgress progress;
    StreamRender render;
    std::shared_ptr<PhraseCache> cache = std::make_shared<PhraseCache>();
    std::shared_ptr<const PhraseCache> published;
    std::vector<std::string> events;
    std::vector<double> readies, totals;
    std::vector<float> progresses;
    std::vector<std::pair<double, double>> playables;
    std::function<void()> afterRound;
};

TEST(StreamRounds, CallbacksFromTheStartAndFromTheListener)
{
    struct Case
    {
        const char* name;
        int voiceParts;
        double listener;
    };
    // 30 s parts; a listener at 20 s gives P = 3 blocks (15.36 s).
    for (const Case c : {Case{"AI parts only, listener at 20 s", 0, 20.0}, Case{"with STUDIO-voice parts", 2, 20.0},
                         Case{"listener at 9 s", 0, 9.0}})
    {
        SCOPED_TRACE(c.name);
        Fixture f(2, c.voiceParts, 3000);
        f.job.playFromSeconds = c.listener;
        f.progress.storeProgress(0.3f);
        std::vector<std::int64_t> secondEnds;
        f.afterRound = [&] { secondEnds.push_back(f.cache->secondEnd.load()); };
        ASSERT_EQ(streamStudioParts(f.render, f.cache), "");

        ASSERT_FALSE(f.events.empty());
        EXPECT_EQ(f.events.front(), "phrases");
        EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "phrases"), 1);
        EXPECT_EQ(f.published, f.cache);
        EXPECT_EQ(static_cast<int>(f.readies.size()), f.render.rounds);
        EXPECT_TRUE(std::is_sorted(f.readies.begin(), f.readies.end()));
        EXPECT_TRUE(std::is_sorted(f.progresses.begin(), f.progresses.end()));
        EXPECT_GE(f.progresses.front(), 0.4f);
        EXPECT_DOUBLE_EQ(f.readies.back(), 30.0);
        EXPECT_DOUBLE_EQ(f.totals.back(), 30.0);
        EXPECT_FLOAT_EQ(f.progress.progress.load(), 1.0f - 0.07f * static_cast<float>(c.voiceParts) / static_cast<float>(2 + c.voiceParts));
        EXPECT_DOUBLE_EQ(f.progress.readyUpToSeconds.load(), 30.0);
        EXPECT_EQ(f.cache->readyEnd.load(), 30 * 48000);
        if (c.listener < 10.0)
        {
            EXPECT_EQ(f.render.values.playFrom, 0);
            EXPECT_TRUE(f.playables.empty());
            continue;
        }
        ASSERT_EQ(f.render.values.playFrom, 737280);
        EXPECT_EQ(f.cache->secondStart.load(), 737280);
        ASSERT_EQ(f.playables.size(), f.readies.size());
        bool sawWindow = false;
        for (std::size_t r = 0; r < f.playables.size(); ++r)
        {
            const bool behind = f.readies[r] < 15.36;
            if (behind)
            {
                sawWindow = true;
                EXPECT_DOUBLE_EQ(f.playables[r].first, 15.36);
                EXPECT_GE(f.playables[r].second, 15.36);
                EXPECT_DOUBLE_EQ(f.playables[r].second, static_cast<double>(secondEnds[r]) / kRate);
            }
            else
            {
                EXPECT_EQ(f.playables[r], std::make_pair(0.0, 0.0));
            }
        }
        EXPECT_TRUE(sawWindow);
        EXPECT_GT(secondEnds.front(), 737280) << "the play-from singing was published in its first round";
    }
}

TEST(StreamRounds, NoAiPartPublishesOnceAndSingsNoRound)
{
    Fixture f(0, 3, 1000);
    f.progress.storeReadyUpTo(1.5);
    ASSERT_EQ(streamStudioParts(f.render, f.cache), "");
    EXPECT_EQ(f.events, std::vector<std::string>{"phrases"});
    EXPECT_EQ(f.render.rounds, 0);
    EXPECT_DOUBLE_EQ(f.progress.readyUpToSeconds.load(), 1.5);
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(f.slotOf(p), std::vector<float>(480000, 0.25f + 0.01f * static_cast<float>(p)));
}

// The round lines, the checkpoint every five rounds and the silent line of a failed part.
TEST(StreamRounds, ProfileLines)
{
    Fixture f(2, 0, 3000, 1);
    f.env.set("TORVALUNE_STUDIO_PROFILE", "");
    f.render.profile = true;
    f.job.playFromSeconds = 20.0;
    f.sing->failAtRun.store(1); // part 1's first chunk from the listener
    testing::internal::CaptureStdout();
    ASSERT_EQ(streamStudioParts(f.render, f.cache), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  round 1: ready to play from 15.4 to "), std::string::npos) << out;
    EXPECT_NE(out.find(", and up to 0.0, of 30.0 s ("), std::string::npos) << out;
    EXPECT_NE(out.find(": ready to play up to 30.0 of 30.0 s ("), std::string::npos) << out;
    EXPECT_NE(out.find("    slot  4: the AI singer could not sing (AI singers: stand-in model failed): silent\n"), std::string::npos) << out;
    std::size_t checkpoints = 0;
    for (std::size_t at = out.find("streaming"); at != std::string::npos; at = out.find("streaming", at + 1))
        ++checkpoints;
    EXPECT_EQ(checkpoints, static_cast<std::size_t>((f.render.rounds + 4) / 5));
    EXPECT_NE(out.find("all sung"), std::string::npos);
}

// Every published sample stays as it was published until the final writes: in particular the
// head never writes into what the play-from stream published after P.
TEST(StreamRounds, PublishedSamplesStayUntilTheFinalWrites)
{
    Fixture f(2, 0, 3000);
    f.job.playFromSeconds = 20.0;
    std::vector<std::vector<float>> seen(2);
    std::vector<std::int64_t> firstSeen(2, 0);
    bool changed = false;
    f.afterRound = [&] {
        const std::int64_t ready = std::min<std::int64_t>(f.cache->readyEnd.load(), 30 * 48000);
        const std::int64_t from = f.cache->secondStart.load();
        const std::int64_t to = f.cache->secondEnd.load();
        for (int p = 0; p < 2; ++p)
        {
            const std::vector<float>& slot = f.slotOf(p);
            std::vector<float>& kept = seen[static_cast<std::size_t>(p)];
            if (kept.empty())
                kept.assign(slot.size(), std::nanf(""));
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(slot.size()); ++i)
            {
                const bool published = i < ready || (i >= from && i < to);
                if (!published)
                    continue;
                float& k = kept[static_cast<std::size_t>(i)];
                if (std::isnan(k))
                    k = slot[static_cast<std::size_t>(i)];
                else if (std::memcmp(&k, &slot[static_cast<std::size_t>(i)], sizeof(float)) != 0)
                    changed = true;
            }
        }
    };
    ASSERT_EQ(streamStudioParts(f.render, f.cache), "");
    EXPECT_FALSE(changed) << "a round rewrote audio that was already published";
    // The play-from singing differs from the head's (it fades in), so the check above sees a
    // head that writes past P.
    EXPECT_GT(f.render.rounds, 3);
}

TEST(StreamRounds, AFailedChunkLeavesThePartSilentAndNoLongerHoldsTheReadyEnd)
{
    // One thread: runs go part 0, part 1, part 0, ... so run 4 is part 0's third chunk.
    Fixture f(2, 1, 3000, 1);
    f.sing->failAtRun.store(4);
    std::vector<std::int64_t> readyEnds;
    f.afterRound = [&] { readyEnds.push_back(f.cache->readyEnd.load()); };
    std::vector<float> beforeFinal;
    f.job.onReady = [&, inner = f.job.onReady](double ready, double total) {
        inner(ready, total);
        if (f.render.heads[1].chunker->done())
            beforeFinal = f.slotOf(0);
    };
    ASSERT_EQ(streamStudioParts(f.render, f.cache), "");
    ASSERT_TRUE(f.render.heads.empty()); // freed after the final writes

    // Part 0 wrote its first two chunks' worth (less the hold-back) and nothing after.
    ASSERT_FALSE(beforeFinal.empty());
    const auto lastWritten = std::find_if(beforeFinal.rbegin(), beforeFinal.rend(), [](float x) { return x != 0.0f; });
    const auto written = static_cast<std::int64_t>(beforeFinal.rend() - lastWritten);
    EXPECT_GT(written, 0);
    EXPECT_LE(written, 2 * 200 * 480 + 48000);
    // Its ready end followed the healthy part after the failure.
    EXPECT_EQ(readyEnds.back(), 30 * 48000);
    EXPECT_GT(readyEnds[2], written);

    EXPECT_EQ(f.slotOf(0), std::vector<float>(30 * 48000, 0.0f));
    EXPECT_EQ(f.render.madeBy[0], PartMaker::silent);
    EXPECT_EQ(f.render.madeBy[1], PartMaker::aiSinger);
    EXPECT_EQ(f.render.madeBy[2], PartMaker::studioVoice);
}

// After the final writes every sung part is what the same part sung and shaped whole gives, bit
// for bit: from the audio the rounds kept, or, beyond the kept budget, from the chunk cache. The
// final pass sings no chunk with the model either way.
TEST(StreamRounds, FinalWritesEqualTheWholePartsSungAtOnce)
{
    struct Case
    {
        const char* name;
        double listener;
        std::uint64_t keptBytes;
        bool shortPart;       // part 1 ends (12 s) before P (15.36 s)
        int chunksFromCache;  // read by the final pass
    };
    constexpr std::uint64_t kOnePart = 7'000'000; // a 30 s part with P keeps 3400 frames x 480 floats
    for (const Case c : {Case{"from the start, kept", 0.0, kKeptSungBytes, false, 0},
                         Case{"with a listener, kept", 20.0, kKeptSungBytes, false, 0},
                         Case{"with a listener, one part kept", 20.0, kOnePart, false, 15},
                         Case{"with a listener, nothing kept", 20.0, 0, false, 2 * 15},
                         Case{"a part ending before P, kept", 20.0, kKeptSungBytes, true, 0},
                         Case{"a part ending before P, nothing kept", 20.0, 0, true, 15 + 6}})
    {
        SCOPED_TRACE(c.name);
        Fixture f(2, 1, 3000);
        f.job.playFromSeconds = c.listener;
        f.render.keptSungBytes = c.keptBytes;
        if (c.shortPart)
        {
            f.preps[1] = makePrep(1200, 1);
            f.preps[1].cancel = &f.progress.cancel;
            f.parts[1].guideSamples = 1200 * 480;
        }
        AiChunkCounters afterRounds;
        f.job.onReady = [&, inner = f.job.onReady](double ready, double total) {
            inner(ready, total);
            afterRounds = f.voices->aiSingers->chunkCounters();
        };
        ASSERT_EQ(streamStudioParts(f.render, f.cache), "");
        const AiChunkCounters after = f.voices->aiSingers->chunkCounters();
        EXPECT_EQ(after.sung, afterRounds.sung) << "the final pass sang chunks again";
        EXPECT_EQ(after.fromCache - afterRounds.fromCache, c.chunksFromCache);
        EXPECT_EQ(f.render.chunksSung.load(), afterRounds.sung + afterRounds.fromCache);
        for (int p = 0; p < 2; ++p)
            EXPECT_EQ(f.slotOf(p), f.wholePart(p)) << "part " << p;
    }
}

// Copies read their source's pending audio as it is sung (a stand-in reader without a time map)
// and are made whole from the source's kept audio after the rounds.
TEST(StreamRounds, CopiesFollowTheirSourcesAndAreMadeWholeAfterTheRounds)
{
    for (const double listener : {0.0, 20.0})
    {
        SCOPED_TRACE(listener);
        Fixture f(3, 0, 3000);
        f.job.playFromSeconds = listener;
        f.parts[0].keepRaw = true;
        f.parts[2].copySource = 0;
        int prepared = 0;
        f.render.hooks.prepareCopy = [&](int p) { prepared += p == 2 ? 1 : 100; };
        f.render.hooks.readableCopySamples = [](int, bool, std::int64_t produced) {
            return std::max<std::int64_t>(0, produced - 16) / 480 * 480;
        };
        bool readPastSource = false;
        f.render.hooks.readCopy = [&](int, const PartStream& s, const PartStream*, std::int64_t from, std::int64_t to) {
            std::vector<float> out(static_cast<std::size_t>(to - from), 0.0f);
            for (std::int64_t m = from; m < to; ++m)
            {
                const std::int64_t i = m - s.base;
                if (i < 0 || i >= static_cast<std::int64_t>(s.pending.size()))
                    readPastSource = true;
                else
                    out[static_cast<std::size_t>(m - from)] = s.pending[static_cast<std::size_t>(i)];
            }
            return out;
        };
        f.render.hooks.makeCopy = [&](int p, const std::vector<std::vector<float>>& raw, PartMaker& madeBy) {
            madeBy = PartMaker::copy;
            return f.render.hooks.shapePart(p, raw[static_cast<std::size_t>(f.parts[static_cast<std::size_t>(p)].copySource)]);
        };
        std::vector<float> copyProgress;
        f.afterRound = [&] { copyProgress.push_back(static_cast<float>(f.render.copySamplesMade.load())); };
        ASSERT_EQ(streamStudioParts(f.render, f.cache), "");
        EXPECT_EQ(prepared, 1);
        EXPECT_FALSE(readPastSource) << "a copy read audio its source had not made or had dropped";
        EXPECT_EQ(f.render.copySamplesPlanned, 3000 * 480);
        EXPECT_TRUE(std::is_sorted(copyProgress.begin(), copyProgress.end()));
        EXPECT_EQ(f.render.madeBy[2], PartMaker::copy);
        EXPECT_EQ(f.slotOf(2), f.wholePart(0));
        EXPECT_EQ(f.slotOf(0), f.wholePart(0));
    }
}

TEST(StreamRounds, CancelStopsAfterTheCurrentRoundAndKeepsTheWindows)
{
    Fixture f(2, 0, 3000);
    f.job.playFromSeconds = 20.0;
    std::int64_t ready = -1, secondEnd = -1;
    std::vector<std::vector<float>> slots;
    f.afterRound = [&] {
        if (f.render.rounds != 2)
            return;
        f.progress.cancel.store(true);
        ready = f.cache->readyEnd.load();
        secondEnd = f.cache->secondEnd.load();
        slots = {f.slotOf(0), f.slotOf(1)};
    };
    EXPECT_EQ(streamStudioParts(f.render, f.cache), "cancelled");
    EXPECT_EQ(f.render.rounds, 2);
    EXPECT_EQ(f.cache->readyEnd.load(), ready);
    EXPECT_EQ(f.cache->secondEnd.load(), secondEnd);
    EXPECT_EQ(f.cache->secondStart.load(), 737280);
    EXPECT_EQ(f.render.partsWritten.load(), 0);
    EXPECT_EQ(f.slotOf(0), slots[0]);
    EXPECT_EQ(f.slotOf(1), slots[1]);
}

// Pending audio stays within the context whatever the part's length.
TEST(StreamRounds, PendingAudioStaysBounded)
{
    Fixture f(1, 0, 12000); // 120 s
    std::size_t largest = 0;
    f.afterRound = [&] { largest = std::max(largest, f.render.heads[0].pending.size()); };
    ASSERT_EQ(streamStudioParts(f.render, f.cache), "");
    // 12 s of context rounded down to a block, one block, one chunk and the hold-back.
    EXPECT_LE(largest, static_cast<std::size_t>((12.0 + 5.12 + 3.0 + 0.25) * 48000));
}

} // namespace
} // namespace torvalune::studio
