#pragma once

#include <cstddef>

namespace torvalune::test {

// Counts the pthread_mutex_lock calls the calling thread makes while a scope is alive (std::mutex,
// and the runtime's own locks that go through pthread, included), so a test can require that
// audio-thread code takes no lock. Other threads are not counted.
//
// Under ThreadSanitizer, which intercepts the same function, nothing is counted and available()
// is false.
//
//   LockScope locks;
//   engine.process(block);
//   EXPECT_EQ(locks.locks(), 0u);
class LockScope
{
public:
    LockScope() noexcept;
    ~LockScope();

    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

    std::size_t locks() const noexcept;

    static bool available() noexcept;

private:
    bool wasCounting_;
    std::size_t locksAtStart_;
};

} // namespace torvalune::test
