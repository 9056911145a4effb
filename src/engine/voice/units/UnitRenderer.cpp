/*
 * Drives one voice a block at a time, mixing its sources into a single output buffer. prepare
 * derives the filter coefficients from the sample rate and ends in reset, which clears the running
 * state and draws the voice's variations from a seed. render lays down consonants first, then adds
 * either the recorded or the parametric voice, then frication. It also counts silent samples
 * across blocks, so that a long quiet voice returns early with a cleared buffer.
 */
#include "engine/voice/units/UnitRenderer.h"

#include "banks/SingerSourceBank.h"
#include "engine/voice/filters/VoiceMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

// Scales the top 24 bits of a split result to [0, 1). A float holds each such value exactly, so
// the cast cannot round up to 1.
constexpr double kTwoToMinus24 = 5.9604644775390625e-08;

// The neutral vowel the resonators hold until the first formant update.
constexpr std::array<float, 5> kNeutralFormantHz = {640.0f, 1190.0f, 2390.0f, 3050.0f, 3500.0f};
constexpr std::array<float, 5> kNeutralBandwidthHz = {70.0f, 90.0f, 130.0f, 170.0f, 220.0f};

} // namespace

UnitRenderer::UnitRenderer(UnitRenderMode renderMode) noexcept : mode(renderMode) {}

const char* UnitRenderer::name() const noexcept
{
    switch (mode)
    {
    case UnitRenderMode::Synthetic:
        return "synthetic";
    case UnitRenderMode::RecordedUnits:
        return "recorded units";
    default:
        return "hybrid (recorded units + parametric)";
    }
}

// SplitMix64's mixing step, with unsigned wraparound intended. Different salts give one seed
// separate values, but only the sum counts: seed 1 with salt 2 equals seed 2 with salt 1.
std::uint64_t UnitRenderer::split(std::uint64_t seed, std::uint64_t salt) noexcept
{
    std::uint64_t z = seed + salt + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Ends with reset(1), so a caller wanting another seed must call reset afterwards.
void UnitRenderer::prepare(double fs)
{
    // 0.12 seconds in samples, 5760 at 48 kHz.
    idleLimit = static_cast<std::int32_t>(fs * 0.12);
    sampleRate = fs;
    aspirationLowpass.coefficient = onePoleCoefficient(1800.0f);
    excitationLowpass.coefficient = onePoleCoefficient(4200.0f);
    toneLowpass.coefficient = onePoleCoefficient(2500.0f);
    lowpass1.coefficient = onePoleCoefficient(500.0f);
    lowpass2.coefficient = onePoleCoefficient(800.0f);

    for (std::size_t k = 0; k < resonators.size(); ++k)
    {
        // The bandwidth sets the pole radius, which stays below 1 for a decaying response: 70 Hz
        // at 48 kHz gives about 0.9954. With feedback added as a1 y1 + a2 y2, b0 makes the gain at
        // 0 Hz one.
        const double r = std::exp(-std::numbers::pi * kNeutralBandwidthHz[k] / fs);
        const double a2 = -r * r;
        const double a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * kNeutralFormantHz[k] / fs);
        resonators[k].b0 = static_cast<float>(1.0 - a1 - a2);
        resonators[k].a1 = static_cast<float>(a1);
        resonators[k].a2 = static_cast<float>(a2);
    }
    design = DesignCache{};
    harmonicReference = harmonicPower(220.0f, 1400.0f, 5900.0f);
    // Written as a negated test so that NaN is replaced too.
    if (!(harmonicReference > 1e-9f))
        harmonicReference = 1e-9f;
    matchCounts = {};
    reset(1);
}

void UnitRenderer::freeUnitPlayers() noexcept
{
    for (UnitPlayer& p : unitPlayers)
        p = UnitPlayer{};
}

void UnitRenderer::stopGrains() noexcept
{
    for (Grain& g : grains)
        g.active = false;
    // Must fall to zero with the flags, since render takes a positive span as proof of an active
    // grain.
    grainSpan = 0;
}

void UnitRenderer::reset(std::uint64_t seed) noexcept
{
    // The forced low bit keeps the generator's state from being zero.
    rng = static_cast<std::uint32_t>(split(seed, 0)) | 1u;
    glottalPhase = static_cast<float>(static_cast<double>(split(seed, 0x63) >> 40) * kTwoToMinus24);
    periodJitter = ampJitter = 1.0f;
    formantsSet = false;
    for (Resonator& r : resonators)
        r.y1 = r.y2 = 0.0f;
    for (OnePole* p : {&tilt1, &tilt2, &aspirationLowpass, &excitationLowpass, &toneLowpass, &lowpass1, &lowpass2})
        p->state = 0.0f;
    level = dcX = dcY = 0.0f;
    loudnessNorm = 1.0f;

    freeUnitPlayers();
    stopGrains();
    grainCountdown = 0.0f;
    currentUnit = nullptr;
    lastUnitRow = 2;
    lowpassMix = 0.0f;
    cutoff = 20000.0f;
    unitGain = 1.0f;
    unitTooFar = false;
    unitCache = {};
    unitCachePitch = {};
    unitDistance = 0.0f;

    const std::uint64_t z = split(seed, 0x5eed);
    unitVariant = static_cast<std::uint32_t>((z >> 51) ^ (z >> 20));
    const float u = static_cast<float>(static_cast<double>(split(seed, 0x4e01) >> 40) * kTwoToMinus24);
    // Tenors and basses read their recorded noise a little slower.
    const float k = singer != nullptr && singer->section >= 2 ? 0.93f : 1.0f;
    // u spans [0, 1), so the first factor runs from 0.94 to just under 1.06. k depends on the
    // singer, which must therefore be set before reset for its section to count here.
    rateFactor = (1.0f + 0.12f * (u - 0.5f)) * k;

    for (ConsonantPlayer& c : consonants)
        c = ConsonantPlayer{};
    for (FricationSource& f : frication)
        f = FricationSource{};
    // Null never matches the singer in render, which forces a rebuild at the next sounding
    // frication.
    fricationSinger = nullptr;

    // Starting at the ceiling lets a reset voice idle without first waiting out the limit.
    silentSamples = kIdleSaturation;
}

// Drops units, grains and caches tied to the former singer, but leaves filter states and random
// draws alone. Null is allowed and makes render output silence.
void UnitRenderer::setSinger(const SingerSource* source) noexcept
{
    singer = source;
    design.mixValid = false; // a new singer may live where an old one was
    design.planValid = false;
    design.distanceValid = false;
    currentUnit = nullptr;
    freeUnitPlayers();
    stopGrains();
    unitCache = {};
    unitCachePitch = {};
}

std::int32_t UnitRenderer::currentUnitIndex() const noexcept
{
    return currentUnit != nullptr ? currentUnit->index : -1;
}

// Audio thread.
void UnitRenderer::render(float* out, std::int32_t n, const VoiceControl& control) noexcept
{
    // Samples of out beyond kMaxBlock are left untouched, so longer runs must be split by the
    // caller.
    n = std::min(n, kMaxBlock);
    if (n <= 0)
    {
        consonantCapture.fill(0.0f);
        return;
    }
    std::fill(out, out + n, 0.0f);
    if (singer == nullptr)
    {
        consonantCapture.fill(0.0f);
        return;
    }

    const bool grainsSounding = grainSpan > 0; // the top grain of the span is always active
    const bool fricationSounding = std::any_of(frication.begin(), frication.end(), [](const FricationSource& f) {
        return f.level > 1e-5f || f.target > 1e-5f;
    });
    // A NaN control level counts as silent here. The sum is taken in 64 bits so it cannot overflow
    // before being capped.
    if (!(control.level > 1e-5f) && level <= 1e-5f && !consonantSounding() && !grainsSounding && !fricationSounding)
        silentSamples = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{silentSamples} + n, kIdleSaturation));
    else
        silentSamples = 0;
    // With a limit of 5760 and blocks of 64, the 90th silent block still renders and the 91st
    // stops.
    if (silentSamples > idleLimit)
    {
        consonantCapture.fill(0.0f);
        return;
    }

    std::fill(tractNoise.begin(), tractNoise.begin() + n, 0.0f);
    // Runs before the voice is added, so the copy below captures consonants alone.
    renderConsonants(out, tractNoise.data(), n);
    std::copy(out, out + n, consonantCapture.begin());
    std::fill(consonantCapture.begin() + n, consonantCapture.end(), 0.0f);

    // A singer without samples gets the parametric voice in every mode.
    if (singer->sampled && mode != UnitRenderMode::Synthetic)
        renderUnits(out, n, control);
    else
        renderParametric(out, n, control);

    // The flag was taken before the calls above, so any level they raise counts from the next
    // block.
    if (fricationSounding)
    {
        if (fricationSinger != singer)
            buildFrication();
        renderFrication(out, n);
    }
}

} // namespace torvalune
