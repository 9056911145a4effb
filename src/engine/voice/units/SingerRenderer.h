#pragma once

#include <cstdint>

namespace torvalune {

struct SingerSource;

// The per-block synthesis targets a singer voice hands to its renderer. Passed by reference and
// only read; a renderer keeps no pointer to it.
struct VoiceControl
{
    float f0 = 0.0f;          // target fundamental, Hz
    float level = 0.0f;       // linear level of the voiced sound, 0..1.5; 0 = noise only
    float effort = 0.5f;      // 0..1; below about 0.12 the voiced pulse fades into whisper
    float breathiness = 0.0f; // about 0..1: glottal opening, aspiration, formant bandwidth
    float brightness = 0.0f;  // extra spectral tilt of the source
    float vowelWeights[3] = {1.0f, 0.0f, 0.0f}; // a weight <= 0 leaves its row out
    std::uint8_t vowelRows[3] = {2, 2, 2};      // vowel-formant rows; above 17 reads as 17
    float formantScale = 1.0f; // on all five formants (1 = the singer's own)
    float f1Scale = 1.0f;
    float f2Scale = 1.0f;
    float f3Scale = 1.0f;
    float gain = 1.0f;         // linear output gain of the voiced sound
    float glideMs = 18.0f;     // formant glide time constant to a new vowel, ms (2 at least)
};

// The one interface through which a singer's sound is produced: the unit renderer sings live, the
// pre-rendered renderer plays a slot of a phrase cache. A renderer belongs to one voice and is used
// by one thread at a time; it takes no lock and has no atomics of its own.
//
// Audio thread: everything except prepare runs there for up to 96 voices per block and must not
// allocate; a renderer's storage is fixed when it is constructed.
class ISingerRenderer
{
public:
    // The most samples one render call writes.
    static constexpr std::int32_t kMaxBlock = 64;

    virtual ~ISingerRenderer() = default;

    // A constant label of the implementation, for display and diagnostics.
    virtual const char* name() const noexcept = 0;

    // Sample-rate dependent set-up; before the first render and on every rate change, never
    // during a render.
    virtual void prepare(double sampleRate) = 0;

    // Drops all sounding state and derives the renderer's random streams from the seed, so one
    // seed gives one sound. The singer binding survives.
    virtual void reset(std::uint64_t seed) noexcept = 0;

    // Binds the singer whose recipes and recorded units are used; null makes render write zeros.
    // The singer is immutable and outlives the binding.
    virtual void setSinger(const SingerSource* singer) noexcept = 0;

    // Starts one noise burst: noise type 1..10 (10 a breath; 0 does nothing), level, a stretch of
    // the recipe's release and hold, the longest sustain in ms (negative: the default), and the
    // unit variant (-1 any).
    virtual void startConsonant(std::uint8_t noiseType, float level, float durationScale,
                                float holdMs, std::int32_t variant) noexcept = 0;

    // Sends every sustained consonant noise into its release.
    virtual void releaseConsonants() noexcept = 0;

    // Overwrites out[0 .. n-1] (does not mix). The voices call it with at most kMaxBlock
    // samples; a unit renderer cuts a larger n to kMaxBlock and leaves the rest of out alone.
    virtual void render(float* out, std::int32_t n, const VoiceControl& control) noexcept = 0;

    // Nothing left to sound: the voice may skip render and write silence itself.
    virtual bool isIdle() const noexcept = 0;

    // Restarts the silence count so the next render runs in full.
    virtual void clearIdle() noexcept = 0;
};

} // namespace torvalune
