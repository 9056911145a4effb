#pragma once

#include "analysis/records/AnalysisFrame.h"
#include "engine/voice/SingerIdentity.h"
#include "engine/voice/VoiceEvent.h"
#include "engine/voice/VoiceStepControl.h"
#include "engine/voice/filters/BiquadCascade.h"
#include "engine/voice/revoicing/VoiceDsp.h"
#include "engine/voice/units/UnitRenderer.h"

#include <array>
#include <cstdint>

namespace torvalune {

struct SingerSource;

// The frame a voice reads at an engine sample: the ring's nearest frame, or the neutral frame
// (no pitch, clarity and level 0, formants 600/1200/2500 Hz, rows 2/2/2, weights 1/0/0) without
// a ring. Audio thread.
const AnalysisFrame& voiceFrameAt(const LeadFrameRing* frames, std::int64_t sample) noexcept;

// One of the engine's 96 singers: turns its queue of timed events, the step control and the lead
// into the singer's dry mono signal, a few samples per call. It keeps its own pitch, level,
// vowel, frication and breath cycle, shaped by its identity, and sings through its renderer.
//
// With the lead input rings in the step control the voice re-voices the live lead through its
// VoiceDsp instead, and the renderer only adds consonant noises.
//
// The renderer is held by value; the type is a parameter so tests can watch its calls. The
// engine's voices use the unit renderer (SingerVoice). Move-only: a move takes the VoiceDsp's
// buffers and copies the rest.
//
// Threads: prepare allocates and runs off the audio thread; everything else runs on the engine's
// thread (the audio thread live) and neither allocates nor locks. The state is public for the
// stage snapshot and the tests; only the voice and the engine (sharedLag) write it.
template <class Renderer = UnitRenderer>
class BasicSingerVoice
{
public:
    static constexpr std::int32_t kQueueCapacity = 64;
    static constexpr std::int32_t kMaxBlock = 64;
    static constexpr std::int32_t kCaptureCapacity = 1024;
    static constexpr std::int32_t kRowCount = 11;

    BasicSingerVoice() noexcept { resetState(); }

    BasicSingerVoice(BasicSingerVoice&&) noexcept = default;
    BasicSingerVoice& operator=(BasicSingerVoice&&) noexcept = default;

    // Stores the rate, prepares the renderer and the VoiceDsp and resets. Allocates.
    void prepare(double rate);
    // Copies the identity, binds the renderer to the singer (null: silent) and resets.
    void setSinger(const SingerIdentity& singer, const SingerSource* source) noexcept;
    // False, and nothing stored, when 64 events wait; otherwise inserted after every event not
    // later than it (equal times keep arrival order). Audio thread.
    bool queueEvent(const VoiceEvent& event) noexcept;
    // Writes n samples (1..64) into out, replacing them. Audio thread.
    void render(float* out, std::int32_t n, const VoiceStepControl& control) noexcept;
    // The control part of render only (events, pitch, vibrato, envelope, breath cycle) for engines
    // whose heard singers all come pre-rendered: no renderer call, zeros out. Audio thread.
    void renderControl(float* out, std::int32_t n, const VoiceStepControl& control) noexcept;
    void resetState() noexcept;
    // Releases everything within 60 ms and empties the queue; pitch, vibrato and breath state stay.
    void releaseAll() noexcept;
    // Nothing queued, nothing sounding, renderer idle, VoiceDsp silent past its idle limit,
    // breath cycle at rest. After a control-only render renderer and VoiceDsp count as idle.
    bool isIdle() const noexcept;
    void applyEvent(const VoiceEvent& event, const VoiceStepControl& control) noexcept;

    // The capture (offline pre-rendering): while on, every render appends its renderer's
    // consonant and breath output (zeros where the renderer did not run), dropping what does not
    // fit in 1024 samples. The reader empties it.
    bool captureOn = false;
    std::array<float, kCaptureCapacity> capture{};
    std::int32_t captureCount = 0;

    double sampleRate = 48000.0;
    SingerIdentity identity{};
    Renderer renderer{};
    VoiceDsp dsp{};

    std::array<VoiceEvent, kQueueCapacity> events{};
    std::int32_t eventCount = 0;

    std::uint8_t phoneme = 0;
    float voicingTarget = 0.0f;
    std::int32_t forcedVowel = -1;
    std::array<float, 3> vowelWeights{1.0f, 0.0f, 0.0f};
    std::array<std::uint8_t, 3> vowelRows{2, 2, 2};
    std::array<float, kRowCount> rowWeights{};
    float liveVoicing = 0.0f;
    bool unvoiced = true;
    float fricationTime = 0.0f;
    float consonantMs = 0.0f;

    float releaseMs = 90.0f;
    float attackMs = 40.0f;
    float envelope = 0.0f;
    float expression = 0.7f;
    bool sounding = false;

    float lag = 0.0f;               // samples
    std::int32_t consonantLag = 0;  // samples
    float sharedLag = 0.0f;         // samples; written by the engine

    bool noteOn = false;
    bool tiedGlide = false;
    float targetPitch = 60.0f;
    float pitch = 60.0f;
    float pitchVelocity = 0.0f;
    float pitchCents = 0.0f;
    float scoopCents = 0.0f;
    float glideMs = 70.0f;
    float overshoot = 0.0f;
    float legatoGlideMs = 70.0f;
    float vibratoRateHz = 5.5f;
    float vibratoDepthCents = 20.0f;
    float vibratoDelayMs = 280.0f;
    float levelScale = 1.0f;
    float noteAttackMs = 40.0f;
    float velocity = 1.0f;
    float noteTime = 0.0f; // seconds
    std::int32_t noteCount = 0;

    float drift = 0.0f;      // cents
    float jitter = 0.0f;
    float follow = 0.0f;
    float leadDetail = 0.0f;

    float vibratoPhase = 0.0f;
    float vibratoRate = 5.5f;
    float vibratoDepth = 0.0f;
    float rateWander = 0.0f;

    std::int32_t breathState = 0; // 0 singing, 1 fading out, 2 breathing, 3 fading in
    std::int32_t breathCount = 0;
    float singingTime = 0.0f;
    float silentTime = 0.0f;
    float breathTime = 0.0f;
    float breathGain = 1.0f;
    float nextBreath = 0.0f;

    std::uint8_t eqTone = 0;
    std::uint8_t eqVariant = 0;
    BiquadCascade eq{};
    float toneFormant = 1.0f;
    float toneBreath = 1.0f;
    float toneTilt = 0.0f;
    std::uint8_t toneClass = 1;
    float toneShout = 0.0f;
    float pitchShiftSemis = 0.0f;
    Biquad vibratoBand{};        // the re-voicing path's 5.5 Hz band of the lead's contour
    float vibratoBandRate = 0.0f; // the block rate it was designed for, Hz

    std::uint64_t noise = 1;

    float f0 = 0.0f;             // Hz, last block
    float deviationCents = 0.0f; // sounding pitch against the written note

private:
    void renderBlock(float* out, std::int32_t n, const VoiceStepControl& control) noexcept;
    void applyPhoneme(const VoiceEvent& event, const VoiceStepControl& control) noexcept;
    void startConsonant(std::uint8_t noiseType, float level, float durationScale, float holdMs,
                        std::int32_t variant) noexcept;
    void appendCapture(const float* samples, std::int32_t n) noexcept;
    float vibratoBandOf(float deviation, float blockRate) noexcept;

    // What renderBlock's steps hand each other: one per block, on its stack.
    struct BlockState
    {
        std::int32_t n = 0;
        float dt = 0.0f;                      // seconds
        float hu = 0.0f;                      // the section's human, clamped
        float lo = 0.0f;                      // the section's looseness, clamped
        bool revoice = false;                 // the lead input is re-voiced
        const AnalysisFrame* frame = nullptr; // the lead frame at the lag, from readLeadFrame on
        float loud = 0.0f;                    // 0..1, from followExpression on
        float vibrato = 0.0f;                 // cents, from advanceVibrato on
        float target = 0.0f;                  // the envelope's target, from moveEnvelope on
    };

    // The steps of renderBlock, in its order. Audio thread. Forced inline: as calls they cost an
    // idle or control-only block a quarter more instructions.
    [[gnu::always_inline]] inline void updateCoefficients(float dt) noexcept;
    [[gnu::always_inline]] inline void applyDueEvents(const VoiceStepControl& c, std::int32_t n) noexcept;
    [[gnu::always_inline]] inline void chooseToneEq(const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void readLeadFrame(BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline bool restWhenIdle(float* out, const BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void mixVowels(const BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void followLeadVowels(const AnalysisFrame& frame) noexcept;
    [[gnu::always_inline]] inline void followFrication(const BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void followExpression(BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void glidePitch(const BlockState& b) noexcept;
    [[gnu::always_inline]] inline void drawDriftAndJitter(const BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void followLeadContour(const BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void advanceVibrato(BlockState& b) noexcept;
    [[gnu::always_inline]] inline void advanceVibratoPhase(float dt) noexcept;
    [[gnu::always_inline]] inline void followLeadFinePitch(const BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void updatePitch(const BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void moveEnvelope(BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void stepBreathCycle(const BlockState& b, const VoiceStepControl& c) noexcept;
    [[gnu::always_inline]] inline void renderSynthesised(float* out, const BlockState& b, const VoiceStepControl& c) noexcept;
    void renderRevoiced(float* out, std::int32_t n, const VoiceStepControl& control) noexcept;
    [[gnu::always_inline]] inline void applyToneEq(float* out, std::int32_t n) noexcept;

    // 1 - e^(-dt / T) of the voice's smoothers for the last block length dt (seconds) and of the
    // envelope for its last time envelopeMs.
    struct BlockCoefficients
    {
        float dt = -1.0f;
        float vowel = 0.0f, voicingUp = 0.0f, voicingDown = 0.0f, expression = 0.0f;
        float follow = 0.0f, followFast = 0.0f, detail = 0.0f, shift = 0.0f;
        float envelopeMs = -1.0f;
        float envelope = 0.0f;
    };
    BlockCoefficients coefficients_{};
    bool synthesise_ = true; // false inside renderControl: the renderer neither runs nor is told
    bool controlOnlyLast_ = false;
    std::array<float, kMaxBlock> scratch_{};
};

using SingerVoice = BasicSingerVoice<UnitRenderer>;

extern template class BasicSingerVoice<UnitRenderer>;

} // namespace torvalune
