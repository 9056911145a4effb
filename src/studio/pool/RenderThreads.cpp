/*
 * An explicit thread count in the job wins; otherwise a stopped host selects the larger worker
 * count.
 */
#include "studio/StudioJob.h"
#include "studio/pool/ParallelFor.h"

namespace torvalune::studio {

int renderThreadCount(const StudioJob& job)
{
    if (job.threads >= 1)
        return job.threads;
    if (job.hostStopped != nullptr && job.hostStopped->load())
        return studioFastWorkerCount();
    return studioWorkerCount();
}

} // namespace torvalune::studio
