#include "engine/handoff/SeqlockSnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace torvalune {
namespace {

// Every word holds the number of the step that wrote it, so a copy mixing two steps shows.
struct StepRecord
{
    std::uint32_t words[509] = {};
};

// One writer publishing as fast as it can, several readers copying all the time: every copy that
// passed the counter check holds a single step, and each reader's steps never go back. Run under
// ThreadSanitizer by the concurrency label.
TEST(SnapshotConcurrency, CheckedCopiesNeverMixTwoSteps)
{
    SeqlockSnapshot<StepRecord> snapshot;
    constexpr std::uint32_t kSteps = 20000;
    std::atomic<bool> done{false};
    constexpr int kReaders = 4;
    std::vector<std::uint64_t> checked(kReaders, 0);
    std::vector<std::uint64_t> mixed(kReaders, 0);
    std::vector<std::uint64_t> backwards(kReaders, 0);

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            StepRecord copy;
            std::uint32_t last = 0;
            while (!done.load(std::memory_order_acquire))
            {
                if (!snapshot.read(copy))
                    continue; // the last-chance copy may be torn; nothing to check
                ++checked[static_cast<std::size_t>(r)];
                for (const std::uint32_t w : copy.words)
                    if (w != copy.words[0])
                    {
                        ++mixed[static_cast<std::size_t>(r)];
                        break;
                    }
                if (copy.words[0] < last)
                    ++backwards[static_cast<std::size_t>(r)];
                last = copy.words[0];
            }
        });

    StepRecord record;
    for (std::uint32_t step = 1; step <= kSteps; ++step)
    {
        for (std::uint32_t& w : record.words)
            w = step;
        snapshot.publish(record);
        if (step % 16 == 0)
            std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers)
        t.join();

    std::uint64_t total = 0;
    for (int r = 0; r < kReaders; ++r)
    {
        total += checked[static_cast<std::size_t>(r)];
        EXPECT_EQ(mixed[static_cast<std::size_t>(r)], 0u) << "reader " << r;
        EXPECT_EQ(backwards[static_cast<std::size_t>(r)], 0u) << "reader " << r;
    }

    EXPECT_GT(total, 0u) << "no read passed the check while the writer ran";

    // With the writer stopped every read succeeds at once with the last step.
    StepRecord last;
    EXPECT_TRUE(snapshot.read(last));
    for (const std::uint32_t w : last.words)
        ASSERT_EQ(w, kSteps);
    EXPECT_EQ(snapshot.sequence(), static_cast<std::int32_t>(2 * kSteps));
}

} // namespace
} // namespace torvalune
