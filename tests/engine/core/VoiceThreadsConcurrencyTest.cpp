#include "engine/core/EngineHarness.h"
#include "engine/core/VoiceWorkers.h"
#include "engine/offline/OfflinePrerender.h"

#include "banks/DevelopmentBank.h"

#include <atomic>
#include <cmath>

namespace torvalune {
namespace {

using test::Channels;
using test::EngineHarness;

// Every entry's task runs once per run, and consume sees the entries in ascending order, each
// after its task: across many runs of changing length, so that a late worker of one run would
// be caught claiming an entry of the next.
TEST(VoiceWorkersConcurrency, EachEntryRunsOnceAndIsConsumedInOrder)
{
    struct Record
    {
        std::array<std::atomic<int>, 96> runs{};
        std::array<int, 96> value{};
    } record;
    VoiceWorkers workers(3, 96, [](void* context, std::int32_t i) noexcept {
        auto& r = *static_cast<Record*>(context);
        r.runs[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
        r.value[static_cast<std::size_t>(i)] = i * 7 + 1;
    }, &record);
    ASSERT_EQ(workers.threadCount(), 3);
    for (int run = 0; run < 2000; ++run)
    {
        const std::int32_t count = (run * 37) % 97;
        std::int32_t expected = 0;
        bool inOrder = true;
        workers.run(count, [&](std::int32_t i) {
            inOrder = inOrder && i == expected++ && record.value[static_cast<std::size_t>(i)] == i * 7 + 1;
            record.value[static_cast<std::size_t>(i)] = 0;
        });
        ASSERT_TRUE(inOrder) << "run " << run;
        ASSERT_EQ(expected, count);
        for (std::int32_t i = 0; i < 96; ++i)
            ASSERT_EQ(record.runs[static_cast<std::size_t>(i)].exchange(0), i < count ? 1 : 0) << "run " << run << " entry " << i;
    }
}

// 96 singers following a sung lead: all 14 channels with voice threads carry the same bits as
// with none, for whole steps per call and for calls shorter than a step (voices spread over
// calls), singing unit voices or playing a cache on some slots. The harness also checks that
// the thread in process neither allocates nor locks.
TEST(VoiceThreadsConcurrency, AnEngineWithVoiceThreadsGivesTheBitsOfOneThread)
{
    struct Case
    {
        const char* name;
        std::int32_t maxBlock;
        std::int32_t threads;
        bool cache;
    };
    const Case cases[] = {
        {"whole steps", 512, 3, false},
        {"calls shorter than a step", 48, 2, false},
        {"a cache on some slots", 256, 3, true},
    };
    const std::vector<float> lead = test::testLead(48000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::array<Channels, 2> out;
        for (int threaded = 0; threaded < 2; ++threaded)
        {
            EngineHarness h(48000.0, c.maxBlock);
            h.engine->setBank(makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed));
            for (auto& section : h.settings.sections)
            {
                section.enabled = true;
                section.people = 24;
            }
            h.engine->setVoiceThreads(threaded != 0 ? c.threads : 0);
            ASSERT_EQ(h.engine->voiceThreads(), threaded != 0 ? c.threads : 0);
            if (c.cache)
            {
                h.engine->acceptsPositionMatch = true;
                const std::uint64_t key = h.learnPerformance();
                std::vector<test::Impulse> impulses;
                for (int slot = 0; slot < kSlotCount; slot += 5)
                    impulses.push_back({slot, 2000 + 97 * slot, 0.25f});
                h.engine->setPhraseCache(test::impulseCache(key, 0, 48000, impulses), 0);
                h.engine->resetEngine();
                h.playhead.timeSamples = 0;
            }
            out[static_cast<std::size_t>(threaded)] = h.run(lead, c.maxBlock);
        }
        double energy = 0.0;
        for (float v : out[0][2])
            energy += static_cast<double>(v) * v;
        EXPECT_GT(energy, 1e-6) << "the sopranos sang nothing";
        for (std::size_t ch = 0; ch < out[0].size(); ++ch)
            EXPECT_TRUE(out[0][ch] == out[1][ch]) << "channel " << ch;
    }
}

// The offline pre-render with voice threads: the same slot tracks, rows, marks and chunks.
TEST(VoiceThreadsConcurrency, APrerenderWithVoiceThreadsGivesTheSameResult)
{
    OfflineJob job;
    job.lead = test::testLead(36000);
    job.blockSize = 256;
    job.settings.source = 0;
    for (auto& section : job.settings.sections)
    {
        section.enabled = true;
        section.people = 24;
    }
    const std::shared_ptr<const SingerSourceBank> bank = makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed);
    const PrerenderResult one = prerenderPhrases(job, 48000.0, bank, nullptr, true, nullptr);
    job.voiceThreads = 3;
    const PrerenderResult two = prerenderPhrases(job, 48000.0, bank, nullptr, true, nullptr);
    ASSERT_NE(one.cache, nullptr);
    ASSERT_NE(two.cache, nullptr);
    EXPECT_GT(one.slots.size(), 40u);
    EXPECT_TRUE(one.cache->slots == two.cache->slots);
    EXPECT_TRUE(one.stems == two.stems);
    ASSERT_EQ(one.slots.size(), two.slots.size());
    for (std::size_t i = 0; i < one.slots.size(); ++i)
    {
        const PrerenderSlot& a = one.slots[i];
        const PrerenderSlot& b = two.slots[i];
        EXPECT_EQ(a.slot, b.slot);
        EXPECT_TRUE(a.pitchHz == b.pitchHz && a.level == b.level && a.phoneme == b.phoneme && a.lag == b.lag
                    && a.consonant == b.consonant)
            << "rows of slot " << a.slot;
        ASSERT_EQ(a.marks.size(), b.marks.size());
        for (std::size_t m = 0; m < a.marks.size(); ++m)
            EXPECT_TRUE(a.marks[m].seconds == b.marks[m].seconds && a.marks[m].phoneme == b.marks[m].phoneme);
        ASSERT_EQ(a.chunks.size(), b.chunks.size());
        for (std::size_t k = 0; k < a.chunks.size(); ++k)
            EXPECT_TRUE(a.chunks[k].start == b.chunks[k].start && a.chunks[k].samples == b.chunks[k].samples);
    }
}

} // namespace
} // namespace torvalune
