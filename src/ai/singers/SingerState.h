#pragma once

#include "ai/AiSingers.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace torvalune {

// Frames of 10 ms per chunk overlap, samples per 10 ms frame at 48 kHz, and content floats.
inline constexpr std::int32_t kChunkOverlapFrames = 100;
inline constexpr std::int32_t kSamplesPerFrame = 480;
inline constexpr std::int32_t kSpeakerSize = 256;
inline constexpr std::int32_t kNoiseRows = 192;
inline constexpr std::int32_t kRetrievalRows = 8;
inline constexpr std::int32_t kContentBlockFrames = 512;

struct AiSingers::State
{
    std::unique_ptr<studio::AiModel> model;
    std::int32_t chunkFrames = 0;
    VoiceFile voiceFile;
    std::vector<std::string> singerNames;
    std::int32_t bank = 0;
    mutable std::mutex mutex; // serialises chunk runs
    std::string modelFingerprint;
    std::string cacheFolder;
    std::uint64_t cacheLimit = 0;
    std::atomic<std::int32_t> sungChunks{0};
    std::atomic<std::int32_t> cachedChunks{0};
    std::atomic<std::int32_t> quietChunks{0};
    FreeSpaceQuery freeSpace;
};

struct AiPartChunker::State
{
    AiSingers* singers = nullptr;
    const AiPrep* part = nullptr;
    std::int32_t frames = 0;
    std::int32_t c = 0;
    std::int32_t contentFrameCount = 0;
    std::int32_t position = 0;
    std::int64_t samplesOut = 0;
    const float* speaker = nullptr; // null when the part's singer has no row
    std::vector<float> sum;
    std::vector<float> weight;
    std::vector<float> phone;
    std::vector<float> noise;
    std::vector<float> audio;
    std::vector<float> chunkF0;
    std::vector<std::int32_t> coarse;
    std::map<std::int32_t, std::vector<float>> contentBlocks;
    double identitySeconds = 0;
    double inputSeconds = 0;
    double modelSeconds = 0;
};

// The cache's chunk key: SHA-256 over the fingerprint, c and the chunk's exact inputs, as 64
// lower-case hex digits.
std::string chunkKey(const std::string& fingerprint, std::int32_t c, const float* phone, const std::int32_t* pitch,
                     const float* speaker, const float* noise, const float* sine);

// Reads a cached chunk of `count` floats into `audio`; true only when the entry is a regular file
// of at least that many floats (the rest is not read) and every one is finite. Renews the file's last-write time on a hit.
bool readCachedChunk(const std::string& path, float* audio, std::size_t count);

// Writes the chunk under a temporary name of this thread and renames it onto `path`; failures
// only mean the chunk is not cached.
void writeCachedChunk(const std::string& path, const float* audio, std::size_t count);

// Writes the next chunk dump when TORVALUNE_AI_DUMP_CHUNKS names a folder and fewer than 8 were
// written by this process. Never throws.
void dumpChunk(std::int32_t c, const float* phone, const std::int32_t* pitch, const float* speaker,
               const float* noise, const float* sine, const float* audio);

// True for "<64 lower-case hex>.f32"; the temporary variant adds ".tmp-<digits>".
bool isChunkFileName(const std::string& name);
bool isChunkTempFileName(const std::string& name);

} // namespace torvalune

namespace torvalune {

// True when the query succeeds and reports more than 4 GiB available in `folder`'s volume.
bool chunkCacheHasRoom(const FreeSpaceQuery& query, const std::string& folder);

} // namespace torvalune
