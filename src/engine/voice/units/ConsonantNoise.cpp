#include "engine/voice/units/UnitRenderer.h"

#include "banks/SingerSourceBank.h"
#include "banks/UnitSelection.h"
#include "engine/voice/filters/VoiceMath.h"
#include "engine/voice/units/UnitKernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

constexpr std::uint8_t kBreathNoise = 10;

// What a recorded noise unit of each type is normalised to.
float targetRms(std::uint8_t noiseType) noexcept
{
    static constexpr std::array<float, 11> kRms = {0.05f,  0.125f, 0.075f, 0.035f, 0.028f, 0.04f,
                                                   0.07f,  0.055f, 0.045f, 0.07f,  0.15f};
    return noiseType < kRms.size() ? kRms[noiseType] : 0.05f;
}

} // namespace

SvfCoefficients UnitRenderer::svfCoefficients(float centre, float q) const noexcept
{
    const double fs = sampleRate;
    const double fc = centre < 10.0f ? 10.0 : std::min(static_cast<double>(centre), 0.49 * fs);
    SvfCoefficients c;
    c.g = static_cast<float>(std::tan(std::numbers::pi * fc / fs));
    c.k = 1.0f / std::max(q, 0.05f);
    c.a1 = 1.0f / (1.0f + c.g * (c.g + c.k));
    c.a2 = c.g * c.a1;
    c.a3 = c.g * c.a2;
    return c;
}

float UnitRenderer::onePoleCoefficient(float frequency) const noexcept
{
    const double fs = sampleRate;
    const double fc = frequency < 1.0f ? 1.0 : std::min(static_cast<double>(frequency), 0.49 * fs);
    return static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * fc / fs));
}

bool UnitRenderer::consonantSounding() const noexcept
{
    return consonants[0].active || consonants[1].active;
}

// Audio thread.
void UnitRenderer::startConsonant(std::uint8_t noiseType, float level, float durationScale, float holdMs,
                                  std::int32_t variant) noexcept
{
    // The recipes cover noise types 1..10; no caller asks for more.
    if (singer == nullptr || noiseType == 0 || noiseType > kBreathNoise)
        return;

    // The free player, else the quieter one (player 1 on a tie); it is taken over even if it sounds.
    ConsonantPlayer* chosen = &consonants[0];
    if (consonants[0].active && (!consonants[1].active || consonants[1].envelope <= consonants[0].envelope))
        chosen = &consonants[1];
    ConsonantPlayer& p = *chosen;

    const double fs = sampleRate;
    const ConsonantRecipe& recipe = singer->consonants[noiseType];
    p.active = true;
    p.released = false;
    p.stage = 0;
    p.envelope = 0.0f;
    p.sustained = recipe.sustained != 0;
    p.toTract = recipe.throughTract != 0;
    p.gain = level * recipe.level * (noiseType == kBreathNoise ? 1.0f : 0.28f);
    p.dryMix = recipe.whiteMix;
    p.attackStep = static_cast<float>(1.0 / std::max(recipe.attackMs * 0.001 * fs, 1.0));
    p.releaseFactor = static_cast<float>(std::exp(-1.0 / std::max(durationScale * recipe.decayMs * 0.001 * fs * 0.35, 1.0)));
    p.holdSamples = toSampleCount(durationScale * recipe.burstMs * 0.001 * fs);
    p.sustainLimit = !p.sustained ? -1 : (holdMs >= 0.0f ? toSampleCount(holdMs * 0.001 * fs) : toSampleCount(0.9 * fs));
    p.band = svfCoefficients(std::min(recipe.centreHz, static_cast<float>(0.45 * fs)), recipe.bandQ);
    p.ic1 = p.ic2 = 0.0f;
    p.highPassCoefficient = onePoleCoefficient(std::min(recipe.highPassHz, static_cast<float>(0.4 * fs)));
    p.highPassState = 0.0f;
    p.samples = nullptr;
    p.position = 0.0;
    p.rate = 1.0;
    p.direction = 1;

    if (mode != UnitRenderMode::Synthetic)
    {
        UnitRequest request;
        request.vowelRow = -1;
        request.noiseType = noiseType;
        request.pitchHz = 0.0f;
        request.level = clampFinite(level, 0.0f, 1.0f);
        request.articulation = noiseType == kBreathNoise ? 4 : 0; // breath, sustain
        request.variant = variant;
        const BankUnit* unit = singer->noiseUnitFor(request);
        const SampleData* data = unit != nullptr ? unit->sample.get() : nullptr;
        if (data != nullptr && !data->samples.empty())
        {
            p.samples = data;
            p.position = 0.0;
            p.direction = 1;
            p.rate = data->sampleRate / fs * rateFactor;
            p.gain = targetRms(noiseType) * level * 0.1f / std::max(data->rms, 1e-4f);
            p.toTract = false;
            p.attackStep = static_cast<float>(1.0 / std::max(0.003 * fs, 1.0));
            if (!p.sustained)
            {
                p.holdSamples = toSampleCount(static_cast<double>(data->samples.size()) / p.rate);
                if (holdMs >= 0.0f)
                    p.holdSamples = std::min(p.holdSamples, toSampleCount(holdMs * 0.001 * fs));
            }
        }
    }
    silentSamples = 0;
}

void UnitRenderer::releaseConsonants() noexcept
{
    for (ConsonantPlayer& p : consonants)
        if (p.active && p.sustained)
            p.released = true;
}

namespace {

// A player's envelope, sample by sample: in the attack (stage 0) it steps up by attackStep, and
// the sample on which it reaches 1 plays at exactly 1 as the first of the hold (stage 1). Each hold
// sample counts down holdSamples (a burst) or, while not released, sustainLimit (a held noise,
// unless that is -1); the one on which the count runs out, or the first once released, is the
// hold's last. In the release (stage 2) it decays by releaseFactor before each sample, and the
// player goes off, without playing it, on the sample on which it falls below 1e-4.

// Hold samples up to and including the one on which the hold ends; -1 while held without a limit.
std::int64_t holdLength(const ConsonantPlayer& p) noexcept
{
    if (!p.sustained)
        return std::max(p.holdSamples, 1);
    if (p.released)
        return 1;
    return p.sustainLimit < 0 ? -1 : std::int64_t{p.sustainLimit} + 1;
}

// The count-downs of k hold samples, k at most the hold's length.
void countHold(ConsonantPlayer& p, std::int32_t k) noexcept
{
    if (!p.sustained)
        p.holdSamples -= k;
    else if (!p.released && p.sustainLimit >= 0)
        p.sustainLimit -= k;
}

// Calls sample(i) for i from first below n until one returns true, and returns the index after
// that one, or n. Four calls to a loop turn share the loop's own count.
template <typename Sample>
[[gnu::always_inline]] inline std::int32_t runInFours(std::int32_t first, std::int32_t n, Sample&& sample) noexcept
{
    std::int32_t i = first;
    for (; i + 4 <= n; i += 4)
    {
        if (sample(i))
            return i + 1;
        if (sample(i + 1))
            return i + 2;
        if (sample(i + 2))
            return i + 3;
        if (sample(i + 3))
            return i + 4;
    }
    for (; i < n; ++i)
        if (sample(i))
            return i + 1;
    return n;
}

// A recorded unit's extent for its read positions: a read at position at runs out of the unit
// where !(at >= 0) or at + 1 >= size, as the sample loop checked it, and a held unit turns at the
// ends of its sustain region.
struct UnitBounds
{
    explicit UnitBounds(const SampleData& data) noexcept
        : size(static_cast<double>(data.samples.size())),
          limit(readLimit(size)),
          start(data.sustainStart),
          end(data.sustainEnd)
    {
    }

    // For at >= 0, at + 1 >= size exactly when at >= this, as the rounded sum grows with at: size - 1,
    // or the double below it where the rounding carries that one's sum up to size (at sizes
    // 2^k + 1). A unit of one sample has nothing to read.
    static double readLimit(double size) noexcept
    {
        if (size < 2.0)
            return 0.0;
        // The double below a positive one is the one whose bits count one less.
        const double below = std::bit_cast<double>(std::bit_cast<std::uint64_t>(size - 1.0) - 1);
        return below + 1.0 >= size ? below : size - 1.0;
    }

    double size, limit, start, end;
};

// Which of the unit's bounds a run of read positions tests before each read.
enum class BoundCheck : std::uint8_t
{
    Both,
    Upper, // a forward run from at >= 0: at only grows
    Lower, // a backward run from below the upper bound: at only shrinks
    None,  // a turning run past its first read: every later read lies strictly inside the region
};

// Whether a read at position at runs out of the unit, by the tests check names.
template <BoundCheck check>
[[gnu::always_inline]] inline bool outsideUnit(double at, const UnitBounds& b) noexcept
{
    if constexpr (check == BoundCheck::Both)
        return !(at >= 0.0) || at + 1.0 >= b.size;
    else if constexpr (check == BoundCheck::Upper)
        return at >= b.limit;
    else if constexpr (check == BoundCheck::Lower)
        return !(at >= 0.0);
    else
        return false;
}

// Writes read positions k..count-1 from at on. With Turn +1 the run stops after the sample whose
// step reaches the region's end or passes it, with -1 its start. Returns the count written;
// ranOut when the unit ran out first.
template <int Turn, BoundCheck check>
std::int32_t placeLoop(double* positions, std::int32_t k, std::int32_t count, double& at, double step,
                       const UnitBounds& b, bool& ranOut) noexcept
{
    bool outside = false;
    const std::int32_t stop = runInFours(k, count, [&](std::int32_t i) noexcept {
        outside = outsideUnit<check>(at, b);
        if (outside)
            return true;
        positions[i] = at;
        at += step;
        if constexpr (Turn > 0)
            return at >= b.end;
        else if constexpr (Turn < 0)
            return at <= b.start;
        else
            return false;
    });
    ranOut = outside;
    return outside ? stop - 1 : stop; // the sample outside is not written
}

// Up to count read positions from position on, checked as the sample loop checked them, with
// only the tests that can still fail. See placeLoop.
template <int Turn>
std::int32_t placeRun(double* positions, std::int32_t count, double& position, double step, const UnitBounds& b,
                      bool& ranOut) noexcept
{
    double at = position;
    std::int32_t k = 0;
    if (step > 0.0 && at >= 0.0)
    {
        // Past the first read a forward turning run reads below its end only, so below the limit
        // where the end is.
        if (Turn > 0 && b.end <= b.limit && count > 0)
        {
            k = placeLoop<Turn, BoundCheck::Upper>(positions, 0, 1, at, step, b, ranOut);
            if (k == 1 && !(at >= b.end))
                k = placeLoop<Turn, BoundCheck::None>(positions, 1, count, at, step, b, ranOut);
        }
        else
            k = placeLoop<Turn, BoundCheck::Upper>(positions, 0, count, at, step, b, ranOut);
    }
    else if (step < 0.0 && at + 1.0 < b.size)
    {
        // Past the first read a backward turning run reads above its start only, so above 0 where
        // the start is.
        if (Turn < 0 && b.start >= 0.0 && count > 0)
        {
            k = placeLoop<Turn, BoundCheck::Lower>(positions, 0, 1, at, step, b, ranOut);
            if (k == 1 && !(at <= b.start))
                k = placeLoop<Turn, BoundCheck::None>(positions, 1, count, at, step, b, ranOut);
        }
        else
            k = placeLoop<Turn, BoundCheck::Lower>(positions, 0, count, at, step, b, ranOut);
    }
    else
        k = placeLoop<Turn, BoundCheck::Both>(positions, 0, count, at, step, b, ranOut);
    position = at;
    return k;
}

// Up to count release samples: the envelope decays before each, and a sample on which it falls
// below 1e-4 is not played (died is then set). Returns the count written.
std::int32_t releaseRun(float* envelopes, std::int32_t count, float& envelope, float factor, bool& died) noexcept
{
    float e = envelope;
    bool below = false;
    const std::int32_t stop = runInFours(0, count, [&](std::int32_t i) noexcept {
        e *= factor;
        below = e < 1e-4f;
        envelopes[i] = e;
        return below;
    });
    envelope = e;
    died = below;
    return below ? stop - 1 : stop; // the sample on which it died is not played
}

// Up to count release samples of a recorded unit from position on: the envelope decays before
// each, and a sample on which it falls below 1e-4 (died) or whose read runs out of the unit
// (ranOut), tested in that order, is not played and ends the run. Returns the count written.
template <BoundCheck check>
std::int32_t releaseReads(float* envelopes, double* positions, std::int32_t count, float& envelope, float factor,
                          double& position, double step, const UnitBounds& b, bool& died, bool& ranOut) noexcept
{
    float e = envelope;
    double at = position;
    bool below = false, outside = false;
    const std::int32_t stop = runInFours(0, count, [&](std::int32_t i) noexcept {
        e *= factor;
        below = e < 1e-4f;
        if (below)
            return true;
        envelopes[i] = e;
        outside = outsideUnit<check>(at, b);
        if (outside)
            return true;
        positions[i] = at;
        at += step;
        return false;
    });
    envelope = e;
    position = at;
    died = below;
    ranOut = outside;
    return below || outside ? stop - 1 : stop;
}

// A recorded noise unit's read positions and envelope over up to n samples, as the envelope and
// the unit's bounds and turns give them sample by sample, written in runs of one envelope stage:
// the attack ramp, the hold at exactly 1 and the release decay. Each run's reads then go through
// the vector kernel.
class RecordedRun
{
public:
    RecordedRun(ConsonantPlayer& player, float* target, StageKernelPath path) noexcept
        : p(player),
          x(player.samples->samples.data()),
          out(target),
          // The vector paths take the whole part of a position as a 32-bit integer.
          kernelPath(player.samples->samples.size() > 2147483647u ? StageKernelPath::Scalar : path),
          bounds(*player.samples),
          loops(player.sustained && bounds.start < bounds.end),
          position(player.position),
          step(player.direction * player.rate)
    {
    }

    void play(std::int32_t n) noexcept
    {
        // Outside the hold a looping player runs forward: the direction is +1 there (the sample on
        // which the hold ends turns it so), and the turn rules leave it.
        while (i < n && p.active)
        {
            const std::int32_t from = i;
            const bool held = p.stage == 1;
            if (p.stage == 0)
                attack(n);
            else if (held)
                hold(n);
            else
                release(n);
            // The hold's envelope is exactly 1, and x 1 is exact: its reads skip it.
            addEnvelopedRunOn(kernelPath, out + from, held ? nullptr : envelopes + from, positions + from, x,
                              i - from, p.gain);
        }
        p.position = position;
    }

private:
    // Writes the read positions of up to count samples from i on; false, with the player off,
    // once the unit ran out.
    bool place(std::int32_t count) noexcept
    {
        bool ranOut = false;
        i += placeRun<0>(positions + i, count, position, step, bounds, ranOut);
        if (ranOut)
            p.active = false;
        return !ranOut;
    }

    void attack(std::int32_t n) noexcept
    {
        while (i < n)
        {
            p.envelope += p.attackStep;
            if (p.envelope >= 1.0f)
            {
                // The sample on which the attack ends is played at 1 and turns as the hold's do.
                p.envelope = 1.0f;
                p.stage = 1;
                envelopes[i] = 1.0f;
                holdRun(i + 1);
                return;
            }
            envelopes[i] = p.envelope;
            if (!place(1))
                return;
        }
    }

    void hold(std::int32_t n) noexcept
    {
        const std::int64_t length = holdLength(p);
        const bool ends = length >= 0 && length <= n - i;
        const auto count = static_cast<std::int32_t>(ends ? length : n - i);
        const std::int32_t first = i;
        if (holdRun(i + count - (ends ? 1 : 0)) && ends)
        {
            // The hold's last sample plays at 1 and runs forward after.
            p.stage = 2;
            if (place(1) && loops && p.direction != 1)
            {
                p.direction = 1;
                step = p.rate;
            }
        }
        // A sample on which the unit ran out has taken its count-down, and may have ended the hold.
        const std::int32_t counted = p.active ? count : i - first + 1;
        countHold(p, counted);
        if (counted == length)
            p.stage = 2;
    }

    // Hold samples up to stop, with the turns inside the sustain region; false once the unit ran out.
    bool holdRun(std::int32_t stop) noexcept
    {
        if (!loops)
            return place(stop - i);
        bool ranOut = false;
        while (i < stop && !ranOut)
        {
            if (p.direction > 0)
            {
                i += placeRun<1>(positions + i, stop - i, position, step, bounds, ranOut);
                if (!ranOut && position >= bounds.end)
                {
                    p.direction = -1;
                    step = -p.rate;
                }
            }
            else
            {
                i += placeRun<-1>(positions + i, stop - i, position, step, bounds, ranOut);
                if (!ranOut && position <= bounds.start)
                {
                    p.direction = 1;
                    step = p.rate;
                }
            }
        }
        if (ranOut)
            p.active = false;
        return !ranOut;
    }

    void release(std::int32_t n) noexcept
    {
        bool died = false, ranOut = false;
        // A forward run from a read at or above 0 stays there.
        i += step > 0.0 && position >= 0.0
                 ? releaseReads<BoundCheck::Upper>(envelopes + i, positions + i, n - i, p.envelope, p.releaseFactor,
                                                  position, step, bounds, died, ranOut)
                 : releaseReads<BoundCheck::Both>(envelopes + i, positions + i, n - i, p.envelope, p.releaseFactor,
                                                 position, step, bounds, died, ranOut);
        if (died || ranOut)
            p.active = false;
    }

    ConsonantPlayer& p;
    const float* const x;
    float* const out;
    const StageKernelPath kernelPath;
    const UnitBounds bounds;
    const bool loops;
    double position;
    double step;
    std::int32_t i = 0;
    double positions[UnitRenderer::kMaxBlock];
    float envelopes[UnitRenderer::kMaxBlock];
};

// A synthetic player's envelope over up to n samples, written in runs of one stage; returns the
// count to play (the player is off after it when it stopped).
std::int32_t writeEnvelope(ConsonantPlayer& p, float* envelopes, std::int32_t n) noexcept
{
    std::int32_t i = 0;
    while (i < n && p.active)
    {
        if (p.stage == 0)
        {
            while (i < n)
            {
                p.envelope += p.attackStep;
                if (p.envelope >= 1.0f)
                {
                    p.envelope = 1.0f;
                    p.stage = 1;
                    envelopes[i++] = 1.0f;
                    break;
                }
                envelopes[i++] = p.envelope;
            }
        }
        else if (p.stage == 1)
        {
            const std::int64_t length = holdLength(p);
            const auto count = static_cast<std::int32_t>(length >= 0 && length <= n - i ? length : n - i);
            std::fill(envelopes + i, envelopes + i + count, 1.0f);
            countHold(p, count);
            if (count == length)
                p.stage = 2;
            i += count;
        }
        else
        {
            bool died = false;
            i += releaseRun(envelopes + i, n - i, p.envelope, p.releaseFactor, died);
            if (died)
                p.active = false;
        }
    }
    return i;
}

// A recorded noise unit's player over up to n samples.
void playRecorded(ConsonantPlayer& p, float* target, std::int32_t n, StageKernelPath path) noexcept
{
    RecordedRun(p, target, path).play(n);
}

} // namespace

// Audio thread.
void UnitRenderer::renderConsonants(float* out, float* tract, std::int32_t n) noexcept
{
    // Each player runs on a local copy so that its state stays in registers.
    std::uint32_t random = rng;
    for (ConsonantPlayer& player : consonants)
    {
        if (!player.active)
            continue;
        ConsonantPlayer p = player;
        float* target = p.toTract ? tract : out;
        if (p.samples != nullptr)
            playRecorded(p, target, n, kernelPath);
        else
        {
            float envelopes[kMaxBlock];
            const std::int32_t played = writeEnvelope(p, envelopes, n);
            for (std::int32_t i = 0; i < played; ++i)
                target[i] += noiseSample(random, p.band, p.ic1, p.ic2, p.highPassState, p.highPassCoefficient, p.dryMix)
                             * p.gain * envelopes[i];
        }
        flushTiny(p.ic1);
        flushTiny(p.ic2);
        flushTiny(p.highPassState);
        player = p;
    }
    rng = random;
}

void UnitRenderer::buildFrication() noexcept
{
    fricationSinger = singer;
    const double fs = sampleRate;
    for (std::size_t i = 0; i < frication.size(); ++i)
    {
        FricationSource& f = frication[i];
        const auto noiseType = static_cast<std::uint8_t>(i + 1);
        f.samples = nullptr;
        f.position = 0.0;
        f.direction = 1;
        if (singer == nullptr)
            continue;
        const ConsonantRecipe& recipe = singer->consonants[noiseType];
        f.band = svfCoefficients(std::min(recipe.centreHz, static_cast<float>(0.45 * fs)), recipe.bandQ);
        f.ic1 = f.ic2 = 0.0f;
        f.highPassCoefficient = onePoleCoefficient(std::min(recipe.highPassHz, static_cast<float>(0.4 * fs)));
        f.highPassState = 0.0f;
        f.dryMix = recipe.whiteMix;
        if (mode == UnitRenderMode::Synthetic)
            continue;
        UnitRequest request;
        request.vowelRow = -1;
        request.noiseType = noiseType;
        request.pitchHz = 0.0f;
        request.level = 0.5f;
        request.articulation = 0;
        request.variant = static_cast<std::int32_t>(unitVariant);
        const BankUnit* unit = singer->noiseUnitFor(request);
        const SampleData* data = unit != nullptr ? unit->sample.get() : nullptr;
        // Only a unit with room to loop in is used.
        if (data != nullptr && std::int64_t{data->sustainStart} + 64 < data->sustainEnd
            && static_cast<std::size_t>(data->sustainEnd) <= data->samples.size())
        {
            f.samples = data;
            f.position = data->sustainStart;
        }
    }
}

void UnitRenderer::setFricationLevels(float sLevel, float shLevel) noexcept
{
    if (fricationSinger != singer)
        buildFrication();
    frication[0].target = clampFinite(sLevel, 0.0f, 2.0f);
    frication[1].target = clampFinite(shLevel, 0.0f, 2.0f);
    if (sLevel > 1e-4f || shLevel > 1e-4f)
        silentSamples = 0;
}

namespace {

// A recorded frication source's level and read position, stepped sample by sample.
struct FricationRun
{
    float* levels;
    double* positions;
    float& level;
    const float target, approach;
    double& position;
    double step;

    // Sample i: true when its step takes the position to bound or past it (Turn +1 upward, -1
    // downward).
    template <int Turn>
    [[gnu::always_inline]] bool next(std::int32_t i, double bound) noexcept
    {
        level += (target - level) * approach;
        levels[i] = level;
        positions[i] = position;
        position += step;
        return Turn > 0 ? position >= bound : position <= bound;
    }

    // Samples i.. up to n or up to the one that reaches bound; returns the index after the last.
    template <int Turn>
    std::int32_t advance(std::int32_t i, std::int32_t n, double bound) noexcept
    {
        return runInFours(i, n, [&](std::int32_t k) noexcept { return next<Turn>(k, bound); });
    }
};

} // namespace

// Audio thread.
void UnitRenderer::renderFrication(float* out, std::int32_t n) noexcept
{
    const double fs = sampleRate;
    if (design.fricationRate != fs)
    {
        design.fricationRate = fs;
        design.fricationAttack = static_cast<float>(1.0 - std::exp(-1.0 / (0.0015 * fs)));
        design.fricationRelease = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * fs)));
    }
    const float attack = design.fricationAttack;
    const float release = design.fricationRelease;
    std::uint32_t random = rng;
    for (FricationSource& source : frication)
    {
        if (source.level < 1e-5f && source.target < 1e-5f)
        {
            source.level = 0.0f; // silent sources cost nothing
            continue;
        }
        // The level moves toward the target without passing it (a step is a small share of the
        // distance, so the rounded sum lands on the target at most, and there the step is 0 with
        // either coefficient): the side it starts on picks the coefficient for the whole block.
        const float approach = source.level < source.target ? attack : release;
        const SampleData* data = source.samples;
        const float norm = data != nullptr ? 0.1f / std::max(data->rms, 1e-4f) : 1.0f / 6.0f;
        if (data != nullptr)
        {
            // The unit's bounds, read once: the loop's stores could otherwise alias them.
            const float* const x = data->samples.data();
            const double rate = data->sampleRate / fs * rateFactor;
            const double top = static_cast<double>(data->samples.size() - 2);
            const double sustainEnd = data->sustainEnd;
            const double sustainStart = data->sustainStart;
            // The read runs one way until it passes the region's far end, then turns (the
            // direction is always +1 or -1). The level and the position are serial, on local
            // copies; the reads then run vectorised.
            float levels[kMaxBlock];
            double positions[kMaxBlock];
            float level = source.level;
            double position = source.position;
            std::int32_t direction = source.direction;
            FricationRun run{levels, positions, level, source.target, approach, position, 0.0};
            for (std::int32_t i = 0; i < n;)
            {
                run.step = direction * rate;
                if (direction > 0)
                {
                    i = run.advance<1>(i, n, sustainEnd);
                    if (position >= sustainEnd)
                        direction = -1;
                }
                else
                {
                    i = run.advance<-1>(i, n, sustainStart);
                    if (position <= sustainStart)
                        direction = 1;
                }
            }
            source.level = level;
            source.position = position;
            source.direction = direction;
            // The vector paths take the whole part of a position as a 32-bit integer.
            const StageKernelPath path = top < 2147483647.0 ? kernelPath : StageKernelPath::Scalar;
            addNoiseRunOn(path, out, levels, positions, x, top, n, norm);
        }
        else
        {
            FricationSource f = source; // a local copy keeps the state in registers
            for (std::int32_t i = 0; i < n; ++i)
            {
                f.level += (f.target - f.level) * approach;
                const float s = noiseSample(random, f.band, f.ic1, f.ic2, f.highPassState, f.highPassCoefficient, f.dryMix);
                out[i] += s * f.level * norm;
            }
            source = f;
        }
        flushTiny(source.ic1);
        flushTiny(source.ic2);
        flushTiny(source.highPassState);
    }
    rng = random;
}

} // namespace torvalune
