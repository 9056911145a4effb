/*
 * Checks the parser that takes one figure out of meminfo text, and the hook that replaces the
 * system's figure. The parser cases are literal strings and so do not depend on the machine, while
 * the second test reads the real system before and after installing a source of its own.
 */
#include "platform/AvailableMemory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace torvalune::platform {
namespace {

TEST(AvailableMemory, ReadsTheMemAvailableLineInBytes)
{
    struct Case
    {
        std::string_view text;
        std::optional<std::uint64_t> bytes;
    };
    // The figure is in kB and is scaled by 1024, so 16000000 kB must give 16384000000 bytes. A
    // reading of 0 is a valid answer and stays distinct from nullopt.
    const Case cases[] = {
        {"MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:   16000000 kB\nBuffers: 1 kB\n",
         16000000ull * 1024},
        {"MemAvailable:\t0 kB", 0},                      // last line without a newline
        {"MemFree:  100 kB\nSwapTotal: 5 kB\n", std::nullopt}, // old kernels have no such line
        {"MemAvailable:   kB\n", std::nullopt},
        {"XMemAvailable: 5 kB\n", std::nullopt},
        {"MemAvailable: 99999999999999999999999 kB\n", std::nullopt}, // does not wrap around
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseMemAvailable(c.text), c.bytes) << c.text;
}

TEST(AvailableMemory, ASourceReplacesTheSystemFigureUntilRestored)
{
    const auto system = availableMemoryBytes();
    ASSERT_TRUE(system.has_value()); // this system has /proc/meminfo
    EXPECT_GT(*system, 0u);
    setAvailableMemorySource([] { return std::optional<std::uint64_t>(12345); });
    EXPECT_EQ(availableMemoryBytes(), 12345u);
    // An empty source brings back the system reading; without this, the fixed figure would stay
    // installed after the test.
    setAvailableMemorySource({});
    EXPECT_TRUE(availableMemoryBytes().has_value());
}

} // namespace
} // namespace torvalune::platform
