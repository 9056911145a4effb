/*
 * Finds how much memory new allocations may take, from an installed source or, while there is
 * none, from the kernel's own text. A query copies the source under the lock and calls it after
 * the lock is released; the default route reads the whole file and parses it. Failure on that
 * route ends as nullopt, never as zero.
 */
#include "platform/AvailableMemory.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace torvalune::platform {
namespace {

std::mutex& sourceLock()
{
    static std::mutex lock;
    return lock;
}

AvailableMemorySource& replacedSource()
{
    static AvailableMemorySource source;
    return source;
}

std::optional<std::uint64_t> readMeminfo()
{
    std::ifstream file("/proc/meminfo");
    if (!file)
        return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return parseMemAvailable(text);
}

} // namespace

std::optional<std::uint64_t> parseMemAvailable(std::string_view meminfo)
{
    constexpr std::string_view label = "MemAvailable:";
    std::size_t at = 0;
    while (at < meminfo.size())
    {
        // A last line without a newline makes find return npos; the minimum turns that into the
        // text's end, and the next start then lies past it and stops the loop.
        const auto end = std::min(meminfo.find('\n', at), meminfo.size());
        const auto line = meminfo.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, label.size()) != label)
            continue;
        std::size_t i = label.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i == line.size() || line[i] < '0' || line[i] > '9')
            return std::nullopt;
        std::uint64_t kilobytes = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        {
            // Checked before the digit is added, so neither this step nor the final conversion to
            // bytes can wrap. The limit is 1801439850948197: ten times that plus 9 is
            // 18014398509481979, which still fits after multiplying by 1024.
            if (kilobytes > (UINT64_MAX / 1024 - 9) / 10)
                return std::nullopt;
            kilobytes = kilobytes * 10 + static_cast<std::uint64_t>(line[i] - '0');
        }
        return kilobytes * 1024;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> availableMemoryBytes()
{
    AvailableMemorySource source;
    {
        const std::lock_guard lock(sourceLock());
        source = replacedSource();
    }
    return source ? source() : readMeminfo();
}

void setAvailableMemorySource(AvailableMemorySource source)
{
    const std::lock_guard lock(sourceLock());
    replacedSource() = std::move(source);
}

} // namespace torvalune::platform
