/*
 * Turns the core count into worker counts, leaving some cores unused on larger machines; each call
 * without an argument asks the library again.
 */
#include "studio/pool/ParallelFor.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace torvalune::studio {
namespace {

// Asked again at every call: nothing is cached.
int hardwareConcurrency()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::min<unsigned>(cores, std::numeric_limits<int>::max()));
}

} // namespace

int studioWorkerCount(int hardwareConcurrency)
{
    // An unknown count of 0 gives -1, raised to 1; 8 cores give 3.
    return std::clamp(hardwareConcurrency / 2 - 1, 1, 3);
}

int studioFastWorkerCount(int hardwareConcurrency)
{
    const int base = studioWorkerCount(hardwareConcurrency);
    // The lower bound is at most 3, so it stays below 6 as clamp requires.
    return std::clamp(hardwareConcurrency - 2, base, 6);
}

int studioWorkerCount()
{
    return studioWorkerCount(hardwareConcurrency());
}

int studioFastWorkerCount()
{
    return studioFastWorkerCount(hardwareConcurrency());
}

} // namespace torvalune::studio
