#pragma once

#include "ai/AiPrep.h"
#include "ai/AiSingers.h"
#include "studio/StudioJob.h"
#include "studio/StudioResult.h"
#include "studio/render/PartStream.h"
#include "studio/render/StreamLayout.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torvalune {
struct PhraseCache;
}

namespace torvalune::studio {

struct StudioPart;

// What the rounds know of one part of the render (one per part, in part order).
struct StreamPart
{
    std::int32_t slot = -1;
    std::int64_t guideSamples = 0;   // the part's length at the render rate
    std::int32_t spectrumFrames = 0; // frames of its f0 and spectra (512 samples at 44.1 kHz)
    const AiPrep* prep = nullptr;    // null: the STUDIO voice made the part (in `output`)
    std::int32_t copySource = -1;    // the plan's source when the part is a planned copy
    std::int32_t copyAlternative = -1;
    bool keepRaw = false;            // a copy reads this part's 48 kHz audio after the rounds
    bool breathQuiet = false;        // the breath pass runs over its stretches
    std::vector<float> output;       // STUDIO-voice audio of a part without `prep`; moved into its slot
};

// One stretch of a part for the shaping, sliced from block k of the stream on.
struct StretchInput
{
    const float* audio48 = nullptr;   // the stream's 48 kHz audio from block k
    std::size_t audio48Count = 0;
    std::int64_t start = 0;           // render sample of the stretch's first sample (k x block)
    std::int64_t length = 0;          // render samples of the stretch
    std::int32_t firstFrame = 0;      // first spectrum frame (441 k)
    std::int32_t frames = 0;          // spectrum frames of the stretch
    std::size_t firstLevelFrame = 0;  // first 10 ms guide level of the stretch
};

// The shaping and copy reading the rounds use, given by the render (stand-ins in tests). Each may
// be called from several pool threads at once, for different parts.
struct StreamHooks
{
    // Shapes one stretch: `reference` gets the converted, length-fitted, level-matched audio
    // before spectral changes and `out` the shaped audio, both `length` samples at the render rate.
    std::function<void(int part, const StretchInput& stretch, std::vector<float>& reference, std::vector<float>& out)>
        shapeStretch;
    // The breath pass over shaped audio whose first sample is render sample `offset` of the part.
    std::function<void(int part, std::vector<float>& audio, std::int64_t offset)> breathPass;
    // The whole chain over a whole part's 48 kHz audio.
    std::function<std::vector<float>(int part, std::vector<float> ai48)> shapePart;
    // Sets up a planned copy's reading before the rounds (its sources not sung yet).
    std::function<void(int part)> prepareCopy;
    // How many 48 kHz samples of the copy its source (or alternative) allows once that has made
    // `produced` samples.
    std::function<std::int64_t(int part, bool alternative, std::int64_t produced)> readableCopySamples;
    // The copy's 48 kHz samples [from, to) read from the source's (and alternative's) pending audio.
    std::function<std::vector<float>(int part, const PartStream& source, const PartStream* alternative,
                                     std::int64_t from, std::int64_t to)>
        readCopy;
    // A copy made whole after the rounds from its sources' 48 kHz audio (rawAi), or sung itself
    // when they have none; empty when neither works. `madeBy` says which.
    std::function<std::vector<float>(int part, const std::vector<std::vector<float>>& rawAi, PartMaker& madeBy)>
        makeCopy;
};

// Bytes of sung 48 kHz audio a render keeps from its rounds, so that the final writes of those
// parts need not sing them again from the chunk cache; parts beyond it are sung again.
inline constexpr std::uint64_t kKeptSungBytes = std::uint64_t{1} << 30;

// The streaming rounds of one render: made by the driver after the part jobs prepared every part,
// used on the driver's thread only (round items run on the pool through it).
struct StreamRender
{
    AiSingers* singers = nullptr;
    std::vector<StreamPart>* parts = nullptr;
    const StudioJob* job = nullptr;
    StudioProgress* progress = nullptr; // may be null
    int threads = 1;
    bool profile = false;
    std::chrono::steady_clock::time_point singStart = std::chrono::steady_clock::now();
    const std::vector<StudioPart>* studioParts = nullptr; // for the preview dump; may be null
    std::uint64_t keptSungBytes = kKeptSungBytes;
    StreamHooks hooks;

    // Filled by the lay-out and the rounds.
    std::shared_ptr<PhraseCache> cache;
    StreamValues values;
    std::vector<PartStream> heads;
    std::vector<PartStream> plays;
    std::vector<char> listedCopy;       // per part: a copy made from its sources in the rounds
    std::vector<std::int32_t> copyList; // those parts, in part order
    std::int32_t chunksPlanned = 0;
    std::int64_t copySamplesPlanned = 0;
    std::atomic<std::int32_t> chunksSung{0};
    std::atomic<std::int64_t> copySamplesMade{0};
    std::atomic<std::int32_t> partsWritten{0};
    std::int32_t rounds = 0;
    std::vector<std::vector<float>> rawAi; // per part, only where keepRaw
    std::vector<PartMaker> madeBy;         // per part, after the final writes

    bool cancelled() const;
};

// Lays out `cache` (AI parts zero-filled at their length, other parts take their output), publishes
// it with nothing ready through the job's onPhrases, then makes the streams, P and the chunk totals.
void layOutStream(StreamRender& render, std::shared_ptr<PhraseCache> cache);

// One round: sings one chunk of every stream on the work list, extends the copies and moves the
// windows. False (nothing done) when the work list is empty.
bool runStreamRound(StreamRender& render);

// Rounds until the work list is empty or the render is cancelled (then after the current round).
void runStreamRounds(StreamRender& render);

// The round items (pool threads; each touches only its own part's streams and cache slot).
void streamChunkStep(StreamRender& render, int part, bool playFrom);
void extendCopyInRound(StreamRender& render, int part);
void finishNewStretch(StreamRender& render, PartStream& stream, int part);
void roundProgress(StreamRender& render);

// The final writes, each through writePartToCache.
void finishSungPart(StreamRender& render, int part);
void finishCopyPart(StreamRender& render, int part);
// The audio is cut or padded to the slot's length; empty audio leaves the part silent (with the
// profile line naming `error`, else the preparation's error).
void writePartToCache(StreamRender& render, int part, std::vector<float> audio, const std::string& error);

// The whole streamed stage of the render: lay-out and publication, the rounds, the cancel check,
// the preview dump, ready end = total, the "all sung" checkpoint and the final writes. Returns ""
// or "cancelled" (no final write runs then, and the published windows stay as last stored).
std::string streamStudioParts(StreamRender& render, std::shared_ptr<PhraseCache> cache);

// Stores progress only when it is above the stored value, so that stages computing their own
// figures never move the bar back.
void raiseStudioProgress(StudioProgress* progress, double value);

} // namespace torvalune::studio
