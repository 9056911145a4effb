#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace torvalune {

// What the vocal analyser measured around one hop. Frame k describes the audio around sample
// k x hop. The record is also the persisted format of the saved state's frame array: 72 bytes,
// little-endian, packed back to back in the order below, so neither fields nor their order may
// change. The defaults are the frame used whenever a frame vector grows.
struct AnalysisFrame
{
    float f0 = 0.0f;             // Hz as detected; 0 when the hop is unvoiced
    float clarity = 0.0f;        // 0..1 pitch clarity; 0 when unvoiced
    float rms = 0.0f;            // RMS of the high-passed input over the four hops around the frame
    float loudness = 0.0f;       // 0..1 above the level gate's reference; 0 when the gate is closed
    float pitchDeviation = 0.0f; // cents from the held note, -200..200; 0 when no note is held
    float f1 = 600.0f;           // Hz, smoothed and divided by the speaker's formant scale
    float f2 = 1200.0f;          // Hz
    float f3 = 2500.0f;          // Hz
    float vowelWeights[3] = {1.0f, 0.0f, 0.0f}; // of the three best vowel rows, best first, sum 1
    std::uint8_t vowelRows[3] = {2, 2, 2};      // vowel rows 0..10, best first (0..17 when stamped from lyrics)
    std::uint8_t phoneme = 0;    // id of the last phoneme the phoneme tracker emitted
    float airRms = 0.0f;         // RMS of the 5 kHz high-pass band over the same four hops
    float presenceRms = 0.0f;    // RMS of the 3 kHz band-pass band over the same four hops
    float vibratoRate = 0.0f;    // Hz; 0 when none
    float vibratoDepth = 0.0f;   // cents
    std::int16_t note = -1;      // held MIDI note, -1 when none
    std::int16_t tuningOffset = 0; // reference tuning in hundredths of a cent, -10000..10000
    std::int32_t eventIndex = -1;  // index of the last phoneme event emitted, -1 when none
};

// Size of one persisted frame record, recorded beside the array ("frameSize").
inline constexpr std::int32_t kAnalysisFrameSize = 72;

static_assert(sizeof(AnalysisFrame) == kAnalysisFrameSize, "the persisted frame layout is 72 bytes");
static_assert(std::is_trivially_copyable_v<AnalysisFrame>);
static_assert(offsetof(AnalysisFrame, vowelWeights) == 32);
static_assert(offsetof(AnalysisFrame, vowelRows) == 44);
static_assert(offsetof(AnalysisFrame, phoneme) == 47);
static_assert(offsetof(AnalysisFrame, airRms) == 48);
static_assert(offsetof(AnalysisFrame, note) == 64);
static_assert(offsetof(AnalysisFrame, tuningOffset) == 66);
static_assert(offsetof(AnalysisFrame, eventIndex) == 68);

// The frames as their raw 72-byte records, back to back, with no header and no count.
std::vector<std::uint8_t> frameArrayBytes(std::span<const AnalysisFrame> frames);

// Reads a persisted frame array. Accepted only when recordSize is 72 and the byte count is a
// positive multiple of 72; then frames holds byte count / 72 records and true is returned.
// Otherwise frames is left unchanged and false is returned. Fields that index tables are
// clamped on the way in: vowel rows to the formant table's 0..17 (frames stamped from lyrics
// may hold the approximant and nasal rows), the phoneme id to 0..40.
bool readFrameArray(std::span<const std::uint8_t> bytes, std::int32_t recordSize,
                    std::vector<AnalysisFrame>& frames);

} // namespace torvalune
