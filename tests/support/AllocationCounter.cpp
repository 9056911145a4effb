/*
 * Replaces the global operator new and delete of the program it is linked into and counts their
 * calls per thread while an AllocationScope is alive. The operators all go through allocate,
 * allocateAligned and release. The totals only grow; a scope notes them at its start and reports
 * the difference, so scopes can be nested. A scope has to be read and ended on the thread that
 * made it.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

// Constant initial values mean that these are ready for the first operator new, however early it
// comes.
thread_local bool counting = false;
thread_local std::size_t allocationCount = 0;
thread_local std::size_t deallocationCount = 0;

void* allocate(std::size_t size)
{
    if (counting)
        ++allocationCount;
    // operator new must return a non-null pointer even for size 0, but malloc(0) may return null,
    // which allocateOrThrow would take for a failure.
    if (size == 0)
        size = 1;
    return std::malloc(size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (counting)
        ++allocationCount;
    const auto align = static_cast<std::size_t>(alignment);
    if (size == 0)
        size = align;
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64
    // = 128.
    size = (size + align - 1) / align * align;
    return std::aligned_alloc(align, size);
}

void release(void* p) noexcept
{
    // Deleting null is allowed and frees nothing, so it is not counted.
    if (p == nullptr)
        return;
    if (counting)
        ++deallocationCount;
    // free takes memory from both malloc and aligned_alloc, so one release serves every form of
    // delete.
    std::free(p);
}

void* allocateOrThrow(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
// The nothrow forms pass the null of a failed allocation on to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned(size, a); }

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace torvalune::test {

AllocationScope::AllocationScope() noexcept
    : wasCounting_(counting), allocationsAtStart_(allocationCount), deallocationsAtStart_(deallocationCount)
{
    counting = true;
}

AllocationScope::~AllocationScope()
{
    // Puts back the earlier state instead of false, so that the end of an inner scope does not
    // stop an outer one from counting.
    counting = wasCounting_;
}

std::size_t AllocationScope::allocations() const noexcept
{
    return allocationCount - allocationsAtStart_;
}

// Counts what this thread freed during the scope, including blocks allocated before it began, so
// it can exceed allocations().
std::size_t AllocationScope::deallocations() const noexcept
{
    return deallocationCount - deallocationsAtStart_;
}

} // namespace torvalune::test
