#pragma once

#include "studio/StudioJob.h"
#include "studio/StudioPart.h"
#include "studio/StudioResult.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace torvalune {
class AiSingers;
struct PhraseCache;
}

namespace torvalune::studio {

struct CopyContext;
struct CopyPlan;
struct StudioAiPrep;

// What the render hands its streaming stage after the part jobs prepared every part.
struct StreamStageInputs
{
    std::vector<StudioPart>* parts = nullptr;
    const std::vector<std::unique_ptr<StudioAiPrep>>* preps = nullptr; // per part; null where none
    std::vector<std::vector<float>>* outputs = nullptr; // STUDIO-voice audio of the parts without a preparation
    const CopyPlan* plan = nullptr;                     // with copy planning; else null
    CopyContext* copies = nullptr;
    AiSingers* ai = nullptr;
    const StudioJob* job = nullptr;
    StudioProgress* progress = nullptr;                 // may be null
    int threads = 1;
    bool profile = false;
    std::chrono::steady_clock::time_point singStart = std::chrono::steady_clock::now();
    std::vector<PartMaker>* madeBy = nullptr;           // per part; the streamed parts' entries are set
};

// The streamed stage of a render over the studio cache: published through the job's onPhrases,
// sung in rounds, and finally written part by part in place. "" or "cancelled".
std::string streamStudioStage(const StreamStageInputs& inputs, std::shared_ptr<PhraseCache> studio);

} // namespace torvalune::studio
