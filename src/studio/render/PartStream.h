#pragma once

#include "ai/AiSingers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvalune::studio {

// One line of singing of a streamed part: from the part's start (the head) or from the play-from
// start (the play-from stream). Touched by one round item at a time, between rounds by the
// render's calling thread only.
struct PartStream
{
    std::unique_ptr<AiPartChunker> chunker; // null for copy parts
    std::vector<float> pending;   // AI or copy audio at 48 kHz not yet dropped
    std::int64_t base = 0;        // 48 kHz sample index of pending[0]
    std::int64_t finished = 0;    // render-rate samples already written into the studio cache
    std::int64_t firstBlock = 0;  // first 5.12 s block of this stream
    std::int64_t produced = 0;    // 48 kHz samples made so far (copy parts; sung parts ask the chunker)
    double energyRef = 0.0;       // running energies of the level match
    double energyOut = 0.0;
    bool failed = false;          // the AI singer failed, or a source failed
    std::string error;            // why it failed
    bool done = false;            // no more audio will come
    bool keep = false;            // sung audio is kept for the part's final write
    std::vector<float> sung;      // with keep: every 48 kHz sample the chunker handed out

    // Samples of the part made so far at 48 kHz, counted from the part's start.
    std::int64_t made() const { return chunker != nullptr ? chunker->samplesOut() : produced; }
    bool complete() const { return chunker != nullptr ? chunker->done() : done; }
    // Has singing left that a round step can do.
    bool canSing() const { return chunker != nullptr && !failed && !chunker->done(); }
};

} // namespace torvalune::studio
