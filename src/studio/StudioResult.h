#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvalune {
struct PhraseCache;
}

namespace torvalune::studio {

// How a part of a finished render was made. A part whose AI singer failed says so here: it is
// either sung again by the STUDIO voice or, when streamed, left silent.
enum class PartMaker : std::int8_t
{
    aiSinger,    // sung by its AI singer
    copy,        // read from another sung part
    studioVoice, // made by the STUDIO voice (no AI singers, or the AI singer failed)
    silent,      // left silent: its AI singer failed while the part was streamed
};

// Who sings one part of a finished render. Every part has an entry, whether its AI singer sang
// it, it was copied, or the STUDIO voice made it.
struct SlotSinger
{
    std::int32_t slot = 0; // 0..95
    std::string singer;    // the AI singer's name as the timbre profile lists it
    float tract = 1.0f;    // vocal-tract factor of the part; 1.0 unless it is a child's
    PartMaker madeBy = PartMaker::studioVoice;
};

// The outcome of a render, returned by value. A failed render has null phrases, a non-empty
// error and no singers.
struct StudioResult
{
    std::shared_ptr<PhraseCache> phrases; // the finished cache named "studio"; null on failure
    std::string error;                    // "" on success
    double guideSeconds = 0.0;            // from the call's start to the end of the guide stage
    double contentSeconds = 0.0;          // of the lead-content stage
    double singSeconds = 0.0;             // from the end of the lead-content stage to the end
    double totalSeconds = 0.0;            // from the call's start to its end
    std::vector<SlotSinger> singers;      // one per part, in part order; only on success
};

} // namespace torvalune::studio
