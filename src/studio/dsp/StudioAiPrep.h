#pragma once

#include "ai/AiPrep.h"
#include "studio/dsp/SlotFinishParams.h"

#include <cstdint>
#include <vector>

namespace torvalune {
struct PrerenderSlot;
}

namespace torvalune::studio {

// The studio's AI singing request of one part: what the AI singers read (the base) plus what the
// studio's own stages need. One per prepared part, owned by the render's list of preparations.
struct StudioAiPrep : AiPrep
{
    SlotFinishParams finish;
    std::vector<std::uint8_t> quiet; // per 10 ms frame: 1 = the AI singer need not sing here
    std::vector<double> guideRms;    // RMS of the guide every 10 ms
    std::uint64_t guideSamples = 0;  // the guide's length at the render rate
    bool leadWords = false;          // content from the lead's words
    bool vowelSung = false;          // content from the vowel table
    bool breathQuiet = false;        // the breath pass applies (breaths on and the guide record has levels)
    // The part's gated copy of its guide record, or null. The render owns the gated records for
    // its whole duration, so this stays valid after the preparation is dropped.
    const PrerenderSlot* gatedRecord = nullptr;
    double leadShift = 0.0;          // seconds added to every lead time the part reads
    double vowelPhase = 0.0;         // vowel-table row position at content frame 0
    const float* vowelRows = nullptr; // first row of the chosen vowel, vowelRowCount x 768 floats
    std::int32_t vowelRowCount = 0;
};

} // namespace torvalune::studio
