#pragma once

#include "analysis/CapturedPerformance.h"
#include "banks/SingerSourceBank.h"
#include "studio/StudioJob.h"
#include "studio/StudioResult.h"
#include "studio/StudioVoices.h"

#include <memory>

namespace torvalune::studio {

// The whole offline STUDIO render of a learned performance: guides of every slot from the
// engine's offline pre-render, the lead's content, the guide analysis, the singer choice and one
// STUDIO voice per part, into a phrase cache named "studio" with the guide cache's key, rate and
// start offset. Blocks the calling thread for the whole render; the calling thread runs the
// stages, the guide shards are clamp(threads, 1, 6) threads, every other loop the pool.
//
// Errors come back as text with null phrases and no singers; exceptions of any stage or thread
// are caught and reported as "the choir could not be rendered (<reason>)". `progress` may be
// null; its cancel flag is polled between stages, inside the guide render and by the part jobs.
// The same inputs and thread count give a bit-identical cache.
StudioResult renderStudio(const StudioVoices& voices, const StudioJob& job,
                          std::unique_ptr<CapturedPerformance> performance,
                          std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress);

} // namespace torvalune::studio
