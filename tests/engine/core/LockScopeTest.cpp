#include "support/LockCounter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace torvalune {
namespace {

// The audio-thread checks rely on the lock counter seeing the locks of this thread only.
TEST(LockScope, CountsTheCallingThreadsMutexLocks)
{
    if (!test::LockScope::available())
        GTEST_SKIP() << "lock counting is off under ThreadSanitizer";
    std::mutex mutex;
    test::LockScope locks;
    {
        std::lock_guard<std::mutex> guard(mutex);
    }
    EXPECT_EQ(locks.locks(), 1u);
    std::thread other([&] { std::lock_guard<std::mutex> guard(mutex); });
    other.join();
    EXPECT_EQ(locks.locks(), 1u);
}

} // namespace
} // namespace torvalune
