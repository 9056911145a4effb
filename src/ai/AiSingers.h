#pragma once

#include "ai/AiModel.h"
#include "ai/AiPrep.h"
#include "ai/VoiceFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torvalune {

// The chunk counters read together, counted from the singers' creation (one per process).
struct AiChunkCounters
{
    std::int32_t sung = 0;
    std::int32_t fromCache = 0;
    std::int32_t quiet = 0;
};

// Bytes available to the user on the volume of `folder`; false when the query fails.
using FreeSpaceQuery = std::function<bool(const std::string& folder, std::uint64_t& available)>;

// A "sing" voice model with the singer data of "aisingers.cvw": sings fixed chunks of c 10 ms
// frames (48 kHz audio) from content features, pitch, a singer row and two excitation signals,
// whole parts chunk by chunk through an on-disk cache of sung chunks. Loaded once before it is
// shared; afterwards every member may be called from any thread. Model runs are serialised by
// the singers' own mutex; everything else of a chunk runs on the caller's thread.
class AiSingers
{
public:
    struct State;

    static std::unique_ptr<AiSingers> create();
    AiSingers();
    ~AiSingers();
    AiSingers(const AiSingers&) = delete;
    AiSingers& operator=(const AiSingers&) = delete;

    bool isLoaded() const;
    std::int32_t chunkFrames() const;

    // The position of `id` among the singer ids (exact, case-sensitive), -1 when absent.
    std::int32_t singerIndex(const std::string& id) const;

    // One model run on caller-owned buffers: phone c x 768, pitch c, speaker 256, noise 192 x c,
    // sine c x 480; `out` receives c x 480 floats. Fails (changing nothing the caller relies on)
    // without a model, when the run fails or when the model gives fewer than c x 480 values.
    bool runChunk(const float* phone, const std::int32_t* pitch, const float* speaker, const float* noise,
                  const float* sine, float* out, std::string& error) const;

    // The whole part, pitch.size() x 480 samples at 48 kHz; empty on failure with `error` set, and
    // empty without an error for a part without content frames.
    std::vector<float> singPart(const AiPrep& part, std::string& error);

    // Creates the folder (with its parents); a folder that cannot be made (or "") means no cache.
    // The limit in bytes is kept either way.
    void setChunkCache(const std::string& folder, std::uint64_t limit);
    bool hasChunkCache() const;
    AiChunkCounters chunkCounters() const;

    // Holds the cache within its limit, least recently used chunks first, and removes temporary
    // files older than an hour. Only files named like cache entries are counted or removed, so
    // the folder may be shared with other files. Call after a render's chunks are done.
    void pruneChunkCache();

    // Test seam: the free-space query of the cache's volume (the file system's by default). Set
    // before the singers are shared, like the cache folder.
    void setFreeSpaceQuery(FreeSpaceQuery query);

    // Read-only once loaded.
    const VoiceFile& voiceFile() const;
    std::int32_t bank() const;                  // retrieval rows per singer, 0 without banks
    std::int32_t singerCount() const;
    const std::string& modelFingerprint() const; // 16 lower-case hex digits
    const std::string& cacheFolder() const;
    std::uint64_t cacheLimit() const;

    std::unique_ptr<State> state;
};

// Reads aiFolder + "/aisingers.cvw", checks its singers, "speakers" and "banks" (before the model
// file is opened), then loads aiFolder + "/sing.onnx". False with `error` set on failure; the
// singers keep no model then.
bool loadAiSingers(AiSingers& singers, const std::string& aiFolder, std::string& error);

// The same from an already read voice file and a given model (the studio's tests use stand-in
// models); `aiFolder` names the file in error texts.
bool loadAiSingers(AiSingers& singers, VoiceFile file, std::unique_ptr<studio::AiModel> model,
                   const std::string& aiFolder, std::string& error);

// One frame's f0 (Hz; a float f0 widens exactly) on the model's 1..255 pitch scale, 1 for unvoiced
// frames, in double precision with half-way values rounded to even.
std::int32_t coarsePitch(double f0);

// The chunk's "noise" input: 192 x c normal values seeded by the chunk's first frame and the
// part seed.
std::vector<float> chunkNoise(std::int32_t chunkStart, std::uint64_t partSeed, std::int32_t c);

// The chunk's "sine" input: c x 480 samples, a 0.1 sine at each voiced frame's f0 (continuous in
// phase from phase 0) plus noise of gain 0.003, Gaussian noise of gain 1/30 in unvoiced frames.
std::vector<float> sineExcitation(const float* f0, std::int32_t c, std::uint64_t seed);

// Pulls each of `count` 768-float frames toward the 8 nearest stored frames of the singer:
// frame = rate x (inverse-distance weighted mean) + (1 - rate) x frame. Does nothing when the rate
// is <= 0, the singers have no banks, or the singer index is outside the bank table. Reads only
// shared read-only data; any number of threads may call it at once.
void retrieveSingerFeatures(const AiSingers& singers, float* frames, std::int32_t count, std::int32_t singer,
                            float rate);

// Cuts one part into chunks of c frames starting every max(c - 100, 1) frames, sings each
// (or takes it from the cache, or skips it when the part is quiet there) and hands the joined
// audio out chunk by chunk. One thread at a time per chunker; the AiPrep must outlive it.
class AiPartChunker
{
public:
    struct State;

    // startFrame 0 sings from the part's beginning; a later start (a multiple of the hop) begins
    // there, with a fade-in on its first chunk.
    static std::unique_ptr<AiPartChunker> create(AiSingers& singers, const AiPrep& part, std::int32_t startFrame);
    AiPartChunker();
    ~AiPartChunker();
    AiPartChunker(const AiPartChunker&) = delete;
    AiPartChunker& operator=(const AiPartChunker&) = delete;

    // Sings or skips the next chunk and appends its finished samples to `out`. False with `error`
    // set ("cancelled", a model failure): nothing is appended and the same chunk is tried again by
    // the next call.
    bool singNext(std::vector<float>& out, std::string& error);

    bool done() const;
    // Chunks still to come; 0 once done.
    std::int32_t chunkCount() const;
    // Samples handed out, counted from the part's start (a later start position included).
    std::int64_t samplesOut() const;

    // Content frame u (768 floats) after singer-feature retrieval, made 512 at a time on demand;
    // null outside the part's content frames.
    const float* contentFrames(std::int32_t u);

    std::unique_ptr<State> state;
};

} // namespace torvalune
