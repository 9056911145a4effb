#pragma once

#include <cstddef>

namespace torvalune::test {

// Counts the heap allocations and frees made by the calling thread while a scope is alive, so a
// test can require that audio-thread code allocates nothing. Other threads are not counted.
//
//   AllocationScope scope;
//   engine.process(block);
//   EXPECT_EQ(scope.allocations(), 0u);
class AllocationScope
{
public:
    AllocationScope() noexcept;
    ~AllocationScope();

    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    std::size_t allocations() const noexcept;
    std::size_t deallocations() const noexcept;

private:
    bool wasCounting_;
    std::size_t allocationsAtStart_;
    std::size_t deallocationsAtStart_;
};

} // namespace torvalune::test
