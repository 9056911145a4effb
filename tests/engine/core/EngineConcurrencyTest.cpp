#include "engine/core/EngineHarness.h"
#include "engine/prerender/PrerenderedSingerRenderer.h"

#include "banks/DevelopmentBank.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace torvalune {
namespace {

float trackValue(std::int64_t p) { return 1.0f + static_cast<float>(p % 997); }

// Everything that may run at once: three publishers, the thread in process, a reclaimer, and a
// maker that keeps rendering into a published cache while the audio thread plays it. Run under
// ThreadSanitizer by the concurrency label; in other builds it still checks the audio side.
TEST(EngineConcurrency, HandOffsReclaimAndAStreamedCacheWhileProcessing)
{
    auto engine = std::make_unique<ChoirEngine>();
    engine->prepare(48000.0, 128);
    const std::shared_ptr<const SingerSourceBank> banks[2] = {makeDevelopmentBank(2, 1), makeDevelopmentBank(2, 2)};

    constexpr std::int64_t kLength = 48000;
    auto streamed = std::make_shared<PhraseCache>();
    streamed->slots[0].assign(static_cast<std::size_t>(kLength), 0.0f); // final size before publication
    streamed->setWindows(0, PhraseCache::kAllReady, 0);
    engine->setPhraseCache(streamed, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i, published.fetch_add(1))
            engine->setBank(banks[i % 2]);
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i, published.fetch_add(1))
        {
            auto perf = std::make_unique<CapturedPerformance>();
            perf->hostStart = i;
            perf->analysis.frames.resize(8);
            engine->setPerformance(std::move(perf));
            engine->setSingerOffset(i % 96, 0.1f, 0.2f);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i, published.fetch_add(1))
        {
            if (i % 2 == 0)
                engine->setPhraseCache(streamed, i);
            else
                engine->adoptPhraseCache(std::make_unique<PhraseCache>());
        }
    });
    threads.emplace_back([&] {
        while (!stop.load())
            engine->reclaimRetired();
    });
    threads.emplace_back([&] {
        // The maker: samples first, then the window that publishes them; the first window from the
        // start, a second one from the middle.
        std::vector<float> chunk(480);
        for (std::int64_t at = 0; at < kLength / 2 && !stop.load(); at += 480)
        {
            for (std::int64_t second : {at, kLength / 2 + at})
            {
                for (std::size_t i = 0; i < chunk.size(); ++i)
                    chunk[i] = trackValue(second + static_cast<std::int64_t>(i));
                streamed->writeSamples(0, second, chunk.data(), static_cast<std::int64_t>(chunk.size()));
            }
            streamed->setWindows(at + 480, kLength / 2, kLength / 2 + at + 480);
            std::this_thread::yield();
        }
    });

    PrerenderedSingerRenderer player;
    player.bind(streamed.get(), 0, 0);
    ChoirSettings settings;
    settings.source = 1;
    PlayheadInfo playhead;
    playhead.positionValid = playhead.isPlaying = 1;
    std::vector<float> lead(128, 0.01f), out(64);
    std::int64_t played = 0;
    bool wrong = false;
    std::size_t allocations = 0;
    std::size_t lockCount = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until || published.load() < 300)
    {
        test::AllocationScope scope;
        test::LockScope locks;
        engine->process(lead.data(), nullptr, nullptr, 128, &settings, nullptr, 0, playhead);
        playhead.timeSamples += 128;
        const std::int64_t from = player.position() % kLength;
        player.setPosition(from);
        player.render(out.data(), 64, VoiceControl{});
        for (std::int64_t i = 0; i < 64; ++i)
        {
            if (out[static_cast<std::size_t>(i)] != 0.0f)
            {
                ++played;
                wrong = wrong || out[static_cast<std::size_t>(i)] != trackValue(from + i);
            }
        }
        allocations += scope.allocations() + scope.deallocations();
        lockCount += locks.locks();
    }
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(lockCount, 0u);
    EXPECT_FALSE(wrong) << "a sample inside a published window was read before it was written";
    EXPECT_GT(played, 0);
    engine.reset(); // every box of every slot freed here (LeakSanitizer in the sanitizer build)
}

} // namespace
} // namespace torvalune
