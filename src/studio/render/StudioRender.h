#pragma once

#include "studio/RenderStudio.h"
#include "studio/slots/GuideShards.h"

namespace torvalune::studio {

// renderStudio with the guide shards' offline render put in (prerenderPhrases when empty), so
// tests can drive the stages and their fault handling with a stand-in shard.
StudioResult renderStudioWith(const StudioVoices& voices, const StudioJob& job,
                              std::unique_ptr<CapturedPerformance> performance,
                              std::shared_ptr<const SingerSourceBank> bank, StudioProgress* progress,
                              const GuideRender& guideRender);

// The number of guide shards of a render on `threads` threads: clamp(threads, 1, 6).
int guideShardCount(int threads);

} // namespace torvalune::studio
