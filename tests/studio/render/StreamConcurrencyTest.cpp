// A streamed render played while it is made: the engine set up like the processor's live engine
// plays the published cache on a second thread while the rounds and the final writes write it.
// Run under ThreadSanitizer by the concurrency label.
#include "studio/render/StreamRounds.h"

#include "analysis/CapturedPerformance.h"
#include "banks/DevelopmentBank.h"
#include "engine/core/ChoirEngine.h"
#include "engine/prerender/PhraseCache.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/studio/StudioVoicesFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace torvalune::studio {
namespace {

// Features hold 768 values for every two pitch frames, rounded up, so 2000 frames need 1000 rows.
// The number shifts content, pitch and seed, which keeps the two sung parts distinct.
AiPrep sungPart(std::int32_t frames, int number)
{
    AiPrep prep;
    prep.features.assign(static_cast<std::size_t>((frames + 1) / 2) * 768, 0.01f * static_cast<float>(number + 1));
    prep.pitch.assign(static_cast<std::size_t>(frames), 200.0f + 30.0f * static_cast<float>(number));
    prep.seed = 5 + static_cast<std::uint64_t>(number);
    return prep;
}

TEST(StreamConcurrency, TheLiveEnginePlaysTheCacheWhileTheRoundsAndFinalWritesRun)
{
    test::ScopedEnvironment env;
    // Cleared so that values set in the shell running the tests cannot reach the render.
    env.set("TORVALUNE_STUDIO_PROFILE", std::nullopt);
    env.set("TORVALUNE_STUDIO_PREVIEW_DUMP", std::nullopt);
    const test::TempFolder temp("torvalune-stream-live");
    test::ReadyVoicesParts voiceParts;
    voiceParts.chunkFrames = 300;
    voiceParts.chunkCache = temp.pathFor("chunks");
    const auto voices =
        test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)), voiceParts);

    constexpr std::int32_t kFrames = 2000; // 20 s; the listener at 18 s gives P at 15.36 s
    constexpr std::int64_t kStart = 96000;
    // The parts below point into this vector, so it must not grow or go away while the render
    // runs.
    std::vector<AiPrep> preps = {sungPart(kFrames, 0), sungPart(kFrames, 1)};
    std::vector<StreamPart> parts(3);
    // Parts 0 and 1 are sung during the rounds; part 2 has no prep and brings its finished audio
    // along.
    for (int p = 0; p < 3; ++p)
    {
        StreamPart& part = parts[static_cast<std::size_t>(p)];
        part.slot = 10 * p;
        part.guideSamples = kFrames * 480;
        // 960000 samples at 48 kHz are 882000 at 44.1 kHz, which is 1722 whole steps of 512, plus
        // 2.
        part.spectrumFrames = static_cast<std::int32_t>(part.guideSamples * 44100 / 48000 / 512 + 2);
        if (p < 2)
            part.prep = &preps[static_cast<std::size_t>(p)];
        else
            part.output.assign(static_cast<std::size_t>(part.guideSamples), 0.1f);
    }

    auto engine = std::make_unique<ChoirEngine>();
    engine->acceptsPositionMatch = true;
    engine->preRenderedOnly = true;
    engine->prepare(48000.0, 128);
    engine->setBank(makeDevelopmentBank(2, 1));
    auto performance = std::make_unique<CapturedPerformance>();
    // The same start is given to the cache and added to the playhead, so all three count from one
    // origin.
    performance->hostStart = kStart;
    engine->setPerformance(std::move(performance));

    StudioJob job;
    job.playFromSeconds = 18.0;
    // Runs while the audio thread may already be inside process, so handing over the cache is
    // itself part of what is tested.
    job.onPhrases = [&](std::shared_ptr<const PhraseCache> cache) { engine->setPhraseCache(std::move(cache), 0); };
    StudioProgress progress;
    StreamRender render;
    render.singers = voices->aiSingers.get();
    // The render keeps plain pointers to the parts, job and progress, which therefore have to
    // outlive the call.
    render.parts = &parts;
    render.job = &job;
    render.progress = &progress;
    render.threads = 3;
    // Copies what audio there is and pads with zeros up to the stretch's length. It captures
    // nothing, so calls from several pool threads share no state through it.
    render.hooks.shapeStretch = [](int, const StretchInput& s, std::vector<float>& reference, std::vector<float>& out) {
        reference.assign(s.audio48, s.audio48 + std::min<std::size_t>(s.audio48Count, static_cast<std::size_t>(s.length)));
        reference.resize(static_cast<std::size_t>(s.length), 0.0f);
        out = reference;
    };
    render.hooks.shapePart = [](int, std::vector<float> ai) { return ai; };
    auto cache = std::make_shared<PhraseCache>();
    cache->key = 1;
    cache->startOffset = kStart;
    cache->source = "studio";

    // The player goes on until the render has returned and at least 50 blocks are done, so a quick
    // render still gets played.
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    // A plain double is enough: only the audio thread touches it until the join, and the test
    // reads it afterwards.
    double heard = 0.0;
    std::thread audio([&] {
        ChoirSettings settings;
        settings.source = 1;
        settings.quality = 1;
        std::vector<std::vector<float>> channels(ChoirEngine::kChannelCount, std::vector<float>(128));
        std::vector<float*> outputs;
        for (auto& channel : channels)
            outputs.push_back(channel.data());
        const std::vector<float> lead(128, 0.0f);
        PlayheadInfo playhead;
        playhead.positionValid = playhead.isPlaying = 1;
        // Loops over the choir so that both windows and the final audio are played.
        for (std::int64_t i = 0; !stop.load() || blocks.load() < 50; ++i, blocks.fetch_add(1))
        {
            // Each block jumps 128 x 97 = 12416 samples, about 0.26 s. Block 60 is the first
            // beyond P (744960 against 737280), and block 78 wraps to the beginning, so positions
            // stay inside the 960000 samples.
            playhead.timeSamples = kStart + (i * 128 * 97) % (kFrames * 480);
            engine->process(lead.data(), nullptr, outputs.data(), 128, &settings, nullptr, 0, playhead);
            // Absolute values keep positive and negative samples from cancelling out.
            for (const float x : channels[0])
                heard += std::fabs(x);
        }
    });
    // Nothing between starting the thread and joining it may leave the test early, since
    // destroying a joinable std::thread ends the process. The checks therefore wait until after
    // the join.
    const std::string error = streamStudioParts(render, cache);
    stop.store(true);
    audio.join();
    EXPECT_EQ(error, "");
    // At least three rounds, so the cache was extended repeatedly while the other thread was
    // playing.
    EXPECT_GT(render.rounds, 2);
    EXPECT_GT(heard, 0.0);
    EXPECT_EQ(cache->slots[0].size(), static_cast<std::size_t>(kFrames * 480));
    // Only possible after the join, because the audio thread uses the engine through a reference.
    engine.reset();
}

} // namespace
} // namespace torvalune::studio
