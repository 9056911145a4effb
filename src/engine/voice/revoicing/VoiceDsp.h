#pragma once

#include "engine/voice/filters/BiquadCascade.h"
#include "engine/voice/filters/FormantFilterBank.h"
#include "engine/voice/revoicing/LeadInput.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace torvalune {

// What a singer voice asks of its re-voicing path for one block.
struct RevoiceControl
{
    float f0 = 220.0f;            // target fundamental, Hz
    float glideRate = 0.0f;       // how fast the note glide moves f0, semitones per second
    float voicedGain = 0.0f;      // of the re-voiced lead
    float consonantGain = 0.0f;   // of the lead's unvoiced grains
    float formantRatio = 1.0f;    // formant shift of the lead's grains (limited to 0.7..1.45)
    float lagSamples = 0.0f;      // the voice reads the lead this late (at least -0.01 x rate)
    float periodJitter = 0.0f;    // relative random variation of the grain period
    float airLevel = 0.0f;        // breath noise shaped by the voice's own signal
    std::uint8_t isDroneSection = 0;
    std::uint8_t singOn = 0;      // sing-on vowel kind, 0 none (1 AAH, 2 OOH, 3 OH, 4 MM)
    std::uint8_t voiceClass = 0;  // 0 woman, 1 man, 2 child
    float filterFormantRatio = 1.0f; // the formant ratio without the voice-class term (sing-on bank)
    float holdSeconds = 0.16f;    // how long the voice holds the last voiced lead through a gap
    float holdGain = 0.4f;        // and how loud
};

// Re-voices the live lead as one singer: Hann-windowed two-period grains of the lead (no longer
// than two of the singer's periods) placed at the singer's own period (pitch-synchronous
// overlap-add) at the period the note glide will have reached by the grain's centre, each
// resampled by the formant ratio and without its DC term (shifted up, mixed with the neighbouring
// lead period by how near the part has reached it); for large shifts (or a sing-on vowel) the
// grains are whitened by order-24 linear prediction and re-coloured by the grain's own envelope
// through a gliding lattice or by the formant bank. The lead's unvoiced sounds pass as unshifted
// grains; short unvoiced gaps are held by looping the last voiced periods; air replaces the highs
// lost to a large downward shift; a breath layer and six tone sections finish it. A high-pass an
// octave under the singer's pitch keeps the voiced sum free of rumble.
//
// Only grainStore and scratch are heap memory, sized in prepare. The state is public for the
// owning voice and the tests; the owner writes only through the functions.
//
// Threads: construction, prepare and destruction off the audio thread (prepare allocates);
// reset, setVoiceTone and process on the engine's thread, allocating and locking nothing.
struct VoiceDsp
{
    static constexpr int kGrainCount = 16;
    static constexpr int kPlayerCount = 8;
    static constexpr int kOrder = 24;
    static constexpr std::int32_t kSilenceSaturation = 1 << 30;
    static constexpr std::int64_t kSearchMarks = 16376; // marks searched back from the newest

    struct Grain
    {
        bool active = false;
        bool voicedBus = false;
        double position = 0.0; // lead sample index, fractional
        double step = 1.0;     // lead samples per output sample
        float phase = 0.0f;    // 0..1 through the window
        float phaseStep = 0.0f;
        float gain = 0.0f;
        float offset = 0.0f;   // the lead's window-weighted mean over the grain, taken off its samples
        float blend = 0.0f;    // the share of the neighbouring lead period mixed in (0..0.5)
        double other = 0.0;    // that period's grain, lead samples from this one
    };

    struct Player
    {
        bool active = false;
        std::int32_t length = 0;
        std::int32_t index = 0;
        float gain = 0.0f;
    };

    double sampleRate = 48000.0;
    std::int32_t idleLimit = 4800;
    std::int32_t silentCount = kSilenceSaturation;

    std::array<Grain, kGrainCount> grains{};
    float countdown = 0.0f; // samples until the next grain
    std::int64_t markCursor = 0;
    bool cursorValid = false;

    std::array<Player, kPlayerCount> players{};
    std::vector<float> grainStore; // kPlayerCount x slotLen; slot k belongs to player k
    std::vector<float> scratch;    // slotLen
    std::int32_t slotLen = 0;      // ceil(2 x rate / 35) + 8: two periods at 35 Hz

    std::array<float, kOrder + 1> latticeK{};     // reflection coefficients 1..24
    std::array<float, kOrder + 1> latticeStepK{}; // per-sample increments while gliding
    std::array<float, kOrder + 1> latticeB{};     // filter states 0..24
    std::int32_t latticeSteps = 0;
    bool lpcMode = false;
    bool playersIdle = true;

    FormantFilterBank bank;
    bool bankMode = false;
    float bankPower = 0.0f; // the loudness the bank's output should have
    float targetPower = 0.0f;
    float actualPower = 0.0f;
    float matchGain = 1.0f;
    float bankRamp = 1.0f;
    double lastBankTime = -1e18;

    std::int64_t loopStart = -1;
    std::int64_t loopEnd = -1;
    double loopPos = 0.0;
    float loopDir = -1.0f;
    double lastGoodTime = -1e18;
    float holdGain = 1.0f;

    // Takes off the voiced sum what lies an octave or more below the voice's fundamental: the
    // slow remainder of the grains' DC terms, which overlapped grains would leave as rumble.
    BiquadSection subSonic{};
    float subSonicHz = 0.0f; // its corner; 0 = not designed yet

    float airCutoff = 0.0f; // Hz; 0 = air off
    std::array<BiquadSection, 2> airLow{};
    std::array<BiquadSection, 2> airHigh{};
    std::array<BiquadSection, 2> airNoiseHigh{};
    float airHighPower = 0.0f;
    float airNoisePower = 0.0f;
    float airMix = 0.0f;
    std::uint32_t airNoise = 1;

    // peak 1, peak 2, the 950 Hz chest peak, the 1800 Hz tilt shelf, the 3300 Hz and 9500 Hz
    // child peaks, in the order they run.
    std::array<BiquadSection, 6> tone{};
    BiquadSection breathHigh{}; // 2500 Hz
    BiquadSection breathLow{};  // 7500 Hz
    float breathEnv = 0.0f;
    std::uint32_t breathNoise = 1;
    std::uint64_t jitter = 1;

    float pitchShiftSemis = 0.0f; // 12 log2(lead period / new period) of the last voiced grain
    float formantRatio = 1.0f;    // the last clamped ratio

    float breathAttack = 0.0f;
    float breathRelease = 0.0f;
    float airPowerCoefficient = 0.0f;
    float airMixCoefficient = 0.0f;
    float bankPowerCoefficient = 0.0f;
    std::array<double, kOrder + 1> lagWindow{}; // Gaussian lag window of the autocorrelation (60 Hz)

    VoiceDsp() = default;
    VoiceDsp(VoiceDsp&&) noexcept = default;
    VoiceDsp& operator=(VoiceDsp&&) noexcept = default;
    VoiceDsp(const VoiceDsp&) = delete;
    VoiceDsp& operator=(const VoiceDsp&) = delete;

    // Sizes the buffers and designs the resting filters for a rate, then reset(1). Allocates.
    void prepare(double rate);

    // Silence, no grains, the three noise streams seeded from seed. Audio thread safe.
    void reset(std::uint64_t seed) noexcept;

    // Designs the six tone sections of a singer: two peaks drawn from hash, the tilt shelf
    // (dB, -10..10), the child peaks for voice class 2 and the chest peak (0..1). Audio thread safe.
    void setVoiceTone(std::uint64_t hash, float tiltDb, std::uint8_t voiceClass, float chest) noexcept;

    // Writes n samples at engine position `position` re-voiced from lead (null: none), which the
    // voice reads frameLag samples late. Audio thread.
    void process(float* out, int n, std::int64_t position, std::int32_t frameLag, const LeadInput* lead,
                 const RevoiceControl& control) noexcept;

    // Silent for longer than the idle limit, so the voice may skip it.
    bool isIdle() const noexcept { return silentCount > idleLimit; }

    // The lead at a fractional sample position by Catmull-Rom interpolation; 0 outside the part
    // of the raw ring that holds written samples.
    static float readLeadCubic(const LeadInput& lead, double position) noexcept
    {
        if (!std::isfinite(position) || lead.raw.empty())
            return 0.0f;
        const double fl = std::floor(position);
        if (fl < 1.0 || fl + 2.0 >= static_cast<double>(lead.written)
            || fl - 1.0 <= static_cast<double>(lead.written - LeadInput::kRingSize))
            return 0.0f;
        const auto i = static_cast<std::int64_t>(fl);
        const auto f = static_cast<float>(position - fl);
        return catmullRom(lead.rawAt(i - 1), lead.rawAt(i), lead.rawAt(i + 1), lead.rawAt(i + 2), f);
    }

    // (1 - blend) of the lead at position, by the cubic, and blend of it `other` samples on,
    // linearly: the mixed-in period weighs half at most, and a second cubic would cost as much
    // as the grain's own read. 0 where either read leaves the written part of the ring.
    static float readLeadPair(const LeadInput& lead, double position, double other, float blend) noexcept
    {
        if (!std::isfinite(position) || lead.raw.empty())
            return 0.0f;
        const double fl = std::floor(position);
        const double q = position + other;
        const double ql = std::floor(q);
        if (std::min(fl, ql) < 1.0 || std::max(fl, ql) + 2.0 >= static_cast<double>(lead.written)
            || std::min(fl, ql) - 1.0 <= static_cast<double>(lead.written - LeadInput::kRingSize))
            return 0.0f;
        const auto i = static_cast<std::int64_t>(fl);
        const auto j = static_cast<std::int64_t>(ql);
        const float near = catmullRom(lead.rawAt(i - 1), lead.rawAt(i), lead.rawAt(i + 1), lead.rawAt(i + 2),
                                      static_cast<float>(position - fl));
        const float y0 = lead.rawAt(j);
        const float far = y0 + static_cast<float>(q - ql) * (lead.rawAt(j + 1) - y0);
        return near + blend * (far - near);
    }

    // The Catmull-Rom cubic through y1 (f = 0) and y2 (f = 1).
    static float catmullRom(float y0, float y1, float y2, float y3, float f) noexcept
    {
        return y1 + 0.5f * f * ((y2 - y0) + f * ((2.0f * y0 - 5.0f * y1 + 4.0f * y2 - y3) + f * (3.0f * (y1 - y2) + y3 - y0)));
    }

    // Places the next grains at time (fraction frac past it); returns the period until the next.
    float nextGrain(double time, float frac, std::int32_t frameLag, const LeadInput& lead,
                    const RevoiceControl& c) noexcept;

    // Analyses a voiced grain by linear prediction and starts a player on its residual. With
    // blend > 1 the grain is the mean of that many lead periods, back from m by the whole-sample
    // offsets (negative, deepest last) in earlier.
    void spawnFormantGrain(const LeadInput& lead, const PitchMark& m, float L, float P, float ratio, float frac,
                           float gain, std::uint8_t singOn, const std::array<std::int64_t, 2>& earlier = {},
                           int blend = 1) noexcept;

    // One sample through the all-pole lattice, gliding its coefficients. Audio thread.
    float latticeStep(float x) noexcept;

private:
    float* slot(int player) noexcept { return grainStore.data() + static_cast<std::size_t>(player) * static_cast<std::size_t>(slotLen); }
    void designAir(float cutoff) noexcept;
    void flushStates() noexcept;
};

} // namespace torvalune
