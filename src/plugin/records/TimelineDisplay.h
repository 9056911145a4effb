#pragma once

#include "analysis/partwriter/ArrangedTake.h"
#include "analysis/records/VocalAnalysis.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// The learned vocal's timeline for the editor. The processor's own copy keeps segments empty; the
// editor's copy (TorvaluneProcessor::snapshotTimeline) carries the segments of the chosen take.
// Written and copied under the processor's state lock.
struct TimelineDisplay
{
    std::vector<TakeSegment> segments;
    std::vector<SungNote> notes;
    double sampleRate = 48000.0;
    std::int64_t lengthSamples = 0;
    juce::String wordsText;
    std::int32_t take = 0;                    // the take whose segments are in segments
    std::array<std::int32_t, 4> takeValues{}; // one count per arranged take
};

} // namespace torvalune
