/*
 * Supplies the render stages with environment lookups, seeds, identifier numbers, a slot check and
 * memory checkpoints. Only the checkpoints keep state: a process-wide largest value, updated
 * atomically so that concurrent calls need no lock. A checkpoint reads the memory, raises that
 * value, then prints both.
 */
#include "studio/render/StudioHelpers.h"

#include "engine/prerender/PhraseCache.h"
#include "platform/Environment.h"
#include "settings/HashCombine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace torvalune::studio {
namespace {

// The largest resident memory any checkpoint of the process has seen.
std::atomic<std::uint64_t> largestCheckpointBytes{0};

void raiseLargest(std::uint64_t bytes)
{
    std::uint64_t seen = largestCheckpointBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this value is stored or another
    // thread has stored one at least as large.
    while (bytes > seen && !largestCheckpointBytes.compare_exchange_weak(seen, bytes, std::memory_order_relaxed))
    {
    }
}

constexpr double kBytesPerGigabyte = 1024.0 * 1024.0 * 1024.0;

} // namespace

bool present(const char* name)
{
    return platform::environmentVariable(name).has_value();
}

std::string valueOf(const char* name)
{
    const auto value = platform::environmentVariable(name);
    // Unset and set-to-empty both give ""; present() tells them apart.
    return value ? *value : std::string();
}

std::uint64_t splitmixSeed(std::uint64_t x)
{
    return mix64(x) | 1u;
}

int childIdNumber(const std::string& singerId)
{
    // Index 6 is skipped: "child_a042" gives 42, while the nine-character "child_a42" gives 10.
    if (singerId.size() <= 9 || singerId.compare(0, 6, "child_") != 0)
        return 10;
    // strtoll reads like atol but reports overflow instead of leaving it undefined.
    const long long value = std::strtoll(singerId.c_str() + 7, nullptr, 10);
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

bool slotHasAudio(const PhraseCache& cache, int slot)
{
    // A negative slot wraps to a huge unsigned value, so one bound check rejects both ends before
    // the slot is indexed.
    const auto index = static_cast<unsigned>(slot);
    return index < cache.slots.size() && !cache.slots[index].empty();
}

std::uint64_t residentMemoryBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") == 0)
        {
            // "VmRSS:    123456 kB"
            const unsigned long long kilobytes = std::strtoull(line.c_str() + 6, nullptr, 10);
            // 123456 kB gives 126418944 bytes.
            return static_cast<std::uint64_t>(kilobytes) * 1024u;
        }
    }
    return 0;
}

void studioCheckpoint(const char* name)
{
    if (!platform::environmentVariable("TORVALUNE_STUDIO_PROFILE"))
        return;
    const std::uint64_t now = residentMemoryBytes();
    // Raised before it is read back, so the printed largest is never below the current value.
    raiseLargest(now);
    const std::uint64_t largest = largestCheckpointBytes.load(std::memory_order_relaxed);
    std::printf("  memory %-28s %.2f GB (most so far %.2f GB)\n", name != nullptr ? name : "",
                static_cast<double>(now) / kBytesPerGigabyte, static_cast<double>(largest) / kBytesPerGigabyte);
    std::fflush(stdout);
}

} // namespace torvalune::studio
