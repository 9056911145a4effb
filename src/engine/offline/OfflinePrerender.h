#pragma once

#include "analysis/CapturedPerformance.h"
#include "banks/SingerSourceBank.h"
#include "engine/core/ChoirEngine.h"
#include "engine/prerender/PhraseCache.h"
#include "settings/ChoirSettings.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torvalune {

// One MIDI event of an offline render; the engine uses the low 8 bits of kind, note and velocity.
struct OfflineMidiEvent
{
    double time = 0.0; // seconds from the job's start
    std::int32_t kind = 0;
    std::int32_t note = 0;
    std::int32_t velocity = 0;
};

// The settings defaults without the dry lead in the main mix ("drylevel" -60 dB, "blend" 1).
ChoirSettings offlineDefaultSettings() noexcept;

// An offline render request. Copyable (the callables are copied).
struct OfflineJob
{
    std::vector<float> lead;      // mono, at the render's rate, from the job's start
    std::vector<float> sideChain; // the same timeline; empty = no side-chain input
    ChoirSettings settings = offlineDefaultSettings();
    std::vector<OfflineMidiEvent> events;
    double lengthSeconds = 0.0;   // not above 0: the lead's length plus tailSeconds
    double tailSeconds = 2.5;
    std::int32_t blockSize = 256; // samples per process call and the engine's largest block
    bool playing = true;          // the transport's position-valid and playing flags
    std::int64_t startOffset = 0; // host samples of the job's first sample
    double bpm = 0.0;             // not above 0: no tempo given
    double ppqOffset = 0.0;       // quarter notes at the job's first sample
    double ppqBarStart = 0.0;
    std::int32_t timeSigNumerator = 4;
    std::int32_t timeSigDenominator = 4;
    // Before every block with its start time in seconds; may change the block's settings, and the
    // changes stay for later blocks.
    std::function<void(double seconds, ChoirSettings& settings)> settingsAt;
    // After every block with the seconds rendered so far.
    std::function<void(double seconds)> progress;
    bool keepStems = true;
    // Polled after every block; once it reads true the render stops and hands back no cache.
    // Null: never cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Threads besides the caller's that render the voices of each step (the result keeps its
    // bits); 0 for a job that already runs beside others.
    std::int32_t voiceThreads = 0;
};

// Contiguous audio of a voice's capture (its consonant and breath noise), from start.
struct PrerenderChunk
{
    std::int64_t start = 0; // samples after the job's start offset
    std::vector<float> samples;
};

struct PhraseMark
{
    double seconds = 0.0; // on the job's timeline, the engine's latency removed
    std::uint8_t phoneme = 0;
};

// One rendered singer slot; one row per engine step.
struct PrerenderSlot
{
    std::int32_t slot = -1; // -1: never written
    std::int32_t section = 0;
    std::string singerName; // empty when the engine holds no bank
    double rowsPerSecond = 0.0;
    std::vector<float> pitchHz;           // sounding frequency while the envelope is above 0.01, else 0
    std::vector<float> level;             // the voice's envelope
    std::vector<std::uint8_t> phoneme;
    std::vector<float> lag;               // samples the voice reads the lead late
    std::vector<std::uint8_t> consonant;  // 1: consonant noise while the voice is not sounding
    std::vector<PrerenderChunk> chunks;   // the capture where it is not silent
    std::vector<PhraseMark> marks;        // every phoneme event the slot received
};

// What an offline render hands back; owned by the caller, move-only.
struct PrerenderResult
{
    std::unique_ptr<PhraseCache> cache;
    double sampleRate = 48000.0;
    std::array<std::vector<float>, ChoirEngine::kChannelCount> stems; // latency-compensated, L long
    std::vector<PrerenderSlot> slots;
};

// Samples an offline render covers at a rate (by truncation), before the engine's latency.
std::int64_t prerenderLength(const OfflineJob& job, double sampleRate) noexcept;

// The transport of the block starting M samples into the job: the job's flags, host time
// M + startOffset and, with a tempo, the beat position from ppqOffset; without one 120 BPM in
// 4/4, position 0, tempo not valid.
PlayheadInfo prerenderPlayhead(const OfflineJob& job, std::int64_t M, double sampleRate) noexcept;

// The next events of a time-sorted list (from next on) whose sample time (rounded) lies before
// M + n, as the block's MIDI events with offsets clamped to 0 .. n - 1; advances next.
void blockMidiEvents(const std::vector<OfflineMidiEvent>& sorted, std::size_t& next, std::int64_t M,
                     std::int32_t n, double sampleRate, std::vector<MidiEvent>& out);

// The per-slot writer installed as the engine's slotSink: the dry voice into the cache's slot
// buffer (bufferLength samples, indexed host position - startOffset), the step's row and the
// voice's capture as chunks. Runs inside the engine's process.
ChoirEngine::SlotSink prerenderSlotSink(PrerenderResult& result, const OfflineJob& job, ChoirEngine& engine,
                                        std::int64_t bufferLength, double rowsPerSecond);

// The block loop: resets the engine, renders the job's length plus the latency block by block,
// and fills the result's sample rate and (with keepStems) its 14 stems. Stops after the block in
// which the job's cancel flag is seen set.
void runPrerender(PrerenderResult& result, ChoirEngine& engine, const OfflineJob& job);

// Renders a whole performance offline with a private engine: per-slot tracks in a phrase cache
// keyed for the performance, settings and bank, the slots' rows, chunks and marks, and the stems.
// Takes both pointers over; a null bank renders with the development bank, a null performance
// with an empty one. A cancelled job gives a result without a cache. Only the slots of the set (null: all) are rendered. Synchronous; the same job
// gives bit-identical results.
PrerenderResult prerenderPhrases(const OfflineJob& job, double sampleRate, std::shared_ptr<const SingerSourceBank> bank,
                                 std::unique_ptr<CapturedPerformance> performance, bool slotsOnly,
                                 const std::bitset<kSlotCount>* slots);

} // namespace torvalune
