#pragma once

#include "engine/stage/StageKernels.h"
#include "engine/voice/units/NoiseSources.h"
#include "engine/voice/units/RecordedUnits.h"
#include "engine/voice/units/SingerRenderer.h"

#include <array>
#include <cstdint>

namespace torvalune {

struct BankUnit;
struct SingerSource;

enum class UnitRenderMode : std::uint8_t
{
    Hybrid = 0,        // recorded units with the parametric path as fallback
    Synthetic = 1,     // parametric only; no recorded unit of any kind is used
    RecordedUnits = 2, // recorded units whenever the singer has them, however far their pitch
};

// state += (x - state) x coefficient.
struct OnePole
{
    float state = 0.0f;
    float coefficient = 1.0f;
};

// The live singer renderer. It sings one bank singer either parametrically (a glottal pulse with
// aspiration through two tilt filters and five cascade formant resonators) or, for a sampled
// singer, from pitch-synchronous grains of its recorded vowel units, and adds consonant, breath and
// frication noise on top.
//
// Copyable and fixed-size: nothing is allocated after construction. One thread at a time; every
// operation but prepare is audio-thread safe (no allocation, no lock). All random choices come
// from one xorshift32 stream seeded by reset, so one seed gives one sound.
class UnitRenderer final : public ISingerRenderer
{
public:
    static constexpr std::int32_t kUnitPlayerCount = 4;
    static constexpr std::int32_t kGrainCount = 40;
    static constexpr std::int32_t kRecordedRowCount = 11; // recorded vowel rows 0..10
    static constexpr std::int32_t kIdleSaturation = 1 << 30;

    // The mode is fixed for the renderer's life; the system's renderers are all Hybrid.
    explicit UnitRenderer(UnitRenderMode renderMode = UnitRenderMode::Hybrid) noexcept;

    const char* name() const noexcept override;
    void prepare(double fs) override;
    void reset(std::uint64_t seed) noexcept override;
    void setSinger(const SingerSource* source) noexcept override;
    void startConsonant(std::uint8_t noiseType, float level, float durationScale, float holdMs,
                        std::int32_t variant) noexcept override;
    void releaseConsonants() noexcept override;
    void render(float* out, std::int32_t n, const VoiceControl& control) noexcept override;
    bool isIdle() const noexcept override { return silentSamples > idleLimit; }
    void clearIdle() noexcept override { silentSamples = 0; }

    // Targets of the two frication sources (S and SH bands), each limited to [0, 2]; builds the
    // sources for the bound singer first when it changed. Audio thread.
    void setFricationLevels(float sLevel, float shLevel) noexcept;
    bool consonantSounding() const noexcept;

    // Read-outs for the stage snapshot and the voice's capture.
    // The bank index of the recorded unit being played, -1 none.
    std::int32_t currentUnitIndex() const noexcept;
    // 12 log2(sung pitch / unit pitch) of that unit in its last block; 0 without a pitched unit.
    float currentUnitDistance() const noexcept { return unitDistance; }
    // Blocks sung from recorded units since prepare, by pitch distance class 0..3 of the unit.
    const std::array<std::int32_t, 4>& unitMatchCounts() const noexcept { return matchCounts; }
    // The consonant players' own output of the last render (those sent into the tract excluded);
    // zeros past its n and after a render that stopped early.
    const std::array<float, kMaxBlock>& consonantOutput() const noexcept { return consonantCapture; }

    // SplitMix64 output for seed + salt.
    static std::uint64_t split(std::uint64_t seed, std::uint64_t salt) noexcept;
    // One draw of the renderer's stream (xorshift32 with shifts 13, 17, 5), in [-1, 1].
    float draw() noexcept { return drawFrom(rng); }
    // The same draw on a local copy of the stream, for the per-sample loops.
    static float drawFrom(std::uint32_t& state) noexcept
    {
        std::uint32_t x = state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        state = x;
        return static_cast<float>(static_cast<std::int32_t>(x)) * 4.656612873077392578125e-10f; // 2^-31
    }
    float draw01() noexcept { return 0.5f * draw() + 0.5f; }

    // Formant synthesis.
    void updateFormants(std::int32_t n, const VoiceControl& control) noexcept;
    void renderParametric(float* out, std::int32_t n, const VoiceControl& control) noexcept;
    // Loudness of the first harmonics of f0 through the source tilt and the current resonators.
    float harmonicPower(float f0, float corner1, float corner2) const noexcept;

    // Recorded-unit playback.
    // The rows, shares, cutoff and gain of a block; remembered while the vowel inputs, the singer and
    // the remembered row stay the same.
    UnitPlan planUnits(const VoiceControl& control) noexcept;
    UnitPlan designPlan(const VoiceControl& control) noexcept;
    void addVowelWeight(std::int32_t row, float weight) noexcept;
    void renderUnits(float* out, std::int32_t n, const VoiceControl& control) noexcept;
    void startUnitPlayer(UnitPlayer& player, const BankUnit* unit, bool onset, float startGain, float target) noexcept;
    void spawnGrain(UnitPlayer& player, const VoiceControl& control, float period, float lateness) noexcept;

    // Noise.
    SvfCoefficients svfCoefficients(float centre, float q) const noexcept;
    float onePoleCoefficient(float frequency) const noexcept;
    void renderConsonants(float* out, float* tract, std::int32_t n) noexcept;
    void buildFrication() noexcept;
    // Adds into out[0 .. n-1]; n at most kMaxBlock.
    void renderFrication(float* out, std::int32_t n) noexcept;

    // The state below is public so that tests and the engine's read-outs can inspect it; only the
    // renderer writes it.

    // y = b0 x + a1 y1 + a2 y2, with a2 = -r^2.
    struct Resonator
    {
        float b0 = 1.0f, a1 = 0.0f, a2 = 0.0f;
        float y1 = 0.0f, y2 = 0.0f;
    };

    double sampleRate = 48000.0;
    UnitRenderMode mode = UnitRenderMode::Hybrid;
    const SingerSource* singer = nullptr; // not owned
    std::uint32_t rng = 0x12345678u;
    float glottalPhase = 0.0f;
    float periodJitter = 1.0f;
    float ampJitter = 1.0f;
    // F1..F5 Hz, BW1..BW5 Hz, gain dB.
    std::array<float, 11> formants = {600.0f, 1200.0f, 2500.0f, 3300.0f, 3900.0f, 80.0f,
                                      90.0f,  120.0f,  150.0f,  200.0f,  0.0f};
    bool formantsSet = false; // false: the next formant update jumps
    std::array<Resonator, 5> resonators{};
    OnePole tilt1, tilt2, aspirationLowpass, excitationLowpass;
    float level = 0.0f; // voiced level reached so far
    float dcX = 0.0f;
    float dcY = 0.0f;
    float harmonicReference = 1e-9f;
    float loudnessNorm = 1.0f;

    std::array<UnitPlayer, kUnitPlayerCount> unitPlayers{};
    std::array<Grain, kGrainCount> grains{};
    std::int32_t grainSpan = 0; // grains from this index on are all inactive
    // The instruction-set path of the grain window; tests set the narrower ones.
    StageKernelPath kernelPath = stageKernelPathInUse();
    float grainCountdown = 0.0f;
    const BankUnit* currentUnit = nullptr;
    std::array<const BankUnit*, kRecordedRowCount> unitCache{};
    std::array<float, kRecordedRowCount> unitCachePitch{};
    std::int32_t lastUnitRow = 2;
    std::uint32_t unitVariant = 0;
    float rateFactor = 1.0f;
    OnePole toneLowpass, lowpass1, lowpass2;
    float lowpassMix = 0.0f;
    float cutoff = 20000.0f;
    float unitGain = 1.0f;
    bool unitTooFar = false;
    std::array<float, kRecordedRowCount> planWeights{}; // scratch of planUnits

    std::array<FricationSource, 2> frication{};
    const SingerSource* fricationSinger = nullptr; // the singer the sources were built for
    std::array<ConsonantPlayer, 2> consonants{};
    std::array<float, kMaxBlock> tractNoise{};

    std::int32_t silentSamples = kIdleSaturation;
    std::int32_t idleLimit = 4800;

    float unitDistance = 0.0f;
    std::array<std::int32_t, 4> matchCounts{};
    std::array<float, kMaxBlock> consonantCapture{};

    // The per-block designs are pure functions of their inputs. This remembers the last inputs
    // and results so that a steady note skips the transcendental work; prepare clears it.
    struct DesignCache
    {
        const SingerSource* mixSinger = nullptr;
        std::array<float, 3> mixWeights{};
        std::array<std::uint8_t, 3> mixRows{};
        std::array<float, 4> mixScales{}; // formantScale, f1Scale, f2Scale, f3Scale
        std::array<float, 11> mixTargets{};
        bool mixValid = false;
        std::int32_t glideSamples = -1;
        float glideMs = 0.0f;
        float glide = 0.0f;
        std::array<float, 5> resonatorHz{};
        std::array<float, 5> resonatorBandwidth{};
        bool resonatorsValid = false;
        bool resonatorsChanged = true;
        float tilt = -1.0f;
        float corner1 = 0.0f, corner2 = 0.0f, tiltCoefficient1 = 0.0f, tiltCoefficient2 = 0.0f;
        float powerPitch = -1.0f;
        float powerCorner1 = 0.0f, powerCorner2 = 0.0f, loudness = 1.0f;
        float gainDb = -1e30f;
        float recipeGain = 1.0f;
        float effort = -1.0f;
        float effortGain = 1.0f;
        // The recorded-unit path's: its level gain for an effort and singer level, the
        // smoothing share of a block of so many samples, and the vowel low-passes for a cutoff.
        bool unitGainValid = false;
        float unitEffort = 0.0f, unitLevelDb = 0.0f, unitGain = 1.0f;
        std::int32_t smoothingSamples = -1;
        float smoothing = 0.0f;
        bool lowpassValid = false;
        float lowpassCutoff = 0.0f, lowpassCoefficient1 = 1.0f, lowpassCoefficient2 = 1.0f;
        // The pitch distance of the unit sung, and its class, for the unit, its pitch and the sung pitch.
        bool distanceValid = false;
        const BankUnit* distanceUnit = nullptr;
        float distancePitch = 0.0f, distanceUnitPitch = 0.0f, distance = 0.0f;
        std::int32_t distanceClass = 0;
        // planUnits: its inputs (the vowel rows and weights, the remembered row before) and results.
        bool planValid = false;
        const SingerSource* planSinger = nullptr;
        std::array<float, 3> planWeights{};
        std::array<std::uint8_t, 3> planRows{};
        std::int32_t planRowBefore = 0, planRowAfter = 0;
        UnitPlan plan{};
        // renderFrication: the level's attack and release coefficients at a sample rate.
        double fricationRate = 0.0;
        float fricationAttack = 0.0f, fricationRelease = 0.0f;
    };
    DesignCache design{};

private:
    // White noise through the band filter, with the dry share added, then high-passed.
    static float noiseSample(std::uint32_t& random, const SvfCoefficients& band, float& ic1, float& ic2,
                             float& highPassState, float highPassCoefficient, float dryMix) noexcept
    {
        const float r = drawFrom(random);
        const float t = r - ic2;
        const float bandOut = band.a1 * ic1 + band.a2 * t;
        const float low = ic2 + band.a2 * ic1 + band.a3 * t;
        ic1 = 2.0f * bandOut - ic1;
        ic2 = 2.0f * low - ic2;
        const float s = band.k * bandOut + dryMix * r;
        highPassState += (s - highPassState) * highPassCoefficient;
        return s - highPassState;
    }
    void freeUnitPlayers() noexcept;
    void stopGrains() noexcept;
};

} // namespace torvalune
