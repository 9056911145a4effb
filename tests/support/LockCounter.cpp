/*
 * Counts mutex locks by defining pthread_mutex_lock for the test program. The definition raises a
 * thread-local count while that thread's flag is set, then calls the real function found through
 * dlsym. LockScope sets the flag and reports how far the count has moved since it began.
 */
#include "support/LockCounter.h"

#if defined(__SANITIZE_THREAD__)
#define TORVALUNE_LOCK_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TORVALUNE_LOCK_COUNTING 0
#endif
#endif
#ifndef TORVALUNE_LOCK_COUNTING
#define TORVALUNE_LOCK_COUNTING 1
#endif

#if TORVALUNE_LOCK_COUNTING
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#endif

namespace {

thread_local bool counting = false;
thread_local std::size_t lockCount = 0;

#if TORVALUNE_LOCK_COUNTING
using LockFunction = int (*)(pthread_mutex_t*);

LockFunction realLock = nullptr;

LockFunction findRealLock() noexcept
{
    auto found = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (found == nullptr)
        std::abort();
    return found;
}

// Looked up before main, so the first counted lock does not run dlsym.
[[maybe_unused]] const bool lookedUp = (realLock = findRealLock(), true);
#endif

} // namespace

#if TORVALUNE_LOCK_COUNTING
// Replaces the C library's function for the whole test program; forwards to it.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (counting)
        ++lockCount;
    // Another static initialiser may lock a mutex before lookedUp has run, so the pointer can
    // still be null here.
    if (realLock == nullptr)
        realLock = findRealLock();
    return realLock(mutex);
}
#endif

namespace torvalune::test {

LockScope::LockScope() noexcept : wasCounting_(counting), locksAtStart_(lockCount)
{
    counting = true;
}

LockScope::~LockScope()
{
    // Restoring the old flag lets scopes nest: when an inner one ends, the outer one goes on
    // counting.
    counting = wasCounting_;
}

std::size_t LockScope::locks() const noexcept
{
    return lockCount - locksAtStart_;
}

bool LockScope::available() noexcept
{
    return TORVALUNE_LOCK_COUNTING != 0;
}

} // namespace torvalune::test
