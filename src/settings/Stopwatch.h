#pragma once

#include <chrono>

namespace torvalune {

// Seconds on the steady clock since start: the stage times and progress figures of the offline
// jobs. Not for the audio thread's timing (it has none).
inline double secondsSince(std::chrono::steady_clock::time_point start) noexcept
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace torvalune
