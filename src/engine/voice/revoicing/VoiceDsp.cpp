/*
 * Re-sounds a lead voice at a new pitch by overlapping windowed pieces cut around its pitch marks.
 * prepare sizes the buffers and overwrites the tone filters, so setVoiceTone belongs after it;
 * process then renders block by block. There a countdown calls nextGrain once per output period,
 * which picks a mark and starts either a grain read straight from the lead or, through
 * spawnFormantGrain, a linear-prediction residual that players feed to a lattice or a vowel bank.
 * Voiced sound then passes a high-pass, optional noise for the highs and breath, and meets the
 * consonants just before the tone filters.
 */
#include "engine/voice/revoicing/VoiceDsp.h"

#include "engine/voice/filters/GrainWindow.h"
#include "engine/voice/filters/VoiceMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

// One SplitMix64 step: an additive constant, then two xor-shift multiplies and a last xor-shift.
// Inputs that differ in a single bit give unrelated outputs, which is what lets nearby seeds and
// salts serve as separate random sources.
std::uint64_t mix(std::uint64_t x) noexcept
{
    std::uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Folds a salt into a seed so that one seed yields several distinct values. The result is still
// close to its input in many bits, so callers pass it through mix before use.
std::uint64_t salted(std::uint64_t seed, std::uint64_t salt) noexcept
{
    return seed ^ ((seed << 6) + (seed >> 2) + salt);
}

// Maps a hash to [0, 1). The shift by 40 leaves 24 bits, which a float holds exactly, so the
// largest result is 1 - 2^-24 and rounding cannot lift it to 1.
float uniform(std::uint64_t x) noexcept
{
    return static_cast<float>(static_cast<double>(mix(x) >> 40) * 0x1.0p-24);
}

float smoothingCoefficient(double seconds, double rate) noexcept
{
    return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * rate)));
}

// White noise in [-1, 1). Audio thread.
float whiteNoise(std::uint32_t& x) noexcept
{
    // Xorshift maps zero to zero, so a zero state would give silence for good; reset sets the
    // lowest bit of both noise seeds for this reason.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<float>(static_cast<std::int32_t>(x)) * 0x1.0p-31f;
}

// A mark's loudness against the lead's peak: 0 below -32 dB, 1 from -20 dB.
float loudnessWeight(const PitchMark& x, float levelPeak) noexcept
{
    // The two floors keep the logarithm finite: a silent lead divides by 1e-4 instead of 0, and a
    // mark of amplitude 0 counts as -120 dB rather than minus infinity.
    const float v = std::max(x.amplitude / std::max(levelPeak, 1e-4f), 1e-6f);
    return smoothStep((20.0f * std::log10(v) + 32.0f) / 12.0f);
}

// Decides which marks nextGrain may loop over: voiced ones that reach at least a quarter of the
// lead's peak, about -12 dB.
bool isGood(const PitchMark& m, float levelPeak) noexcept
{
    return m.voiced && m.amplitude >= 0.25f * levelPeak;
}

// Marks are addressed by their running number and wrapped into the ring by a mask, which requires
// kMarkCount to be a power of two. A number more than kMarkCount behind the newest silently yields
// a later mark, so callers must bound how far back they go.
const PitchMark& markAt(const LeadInput& lead, std::int64_t m) noexcept
{
    return lead.marks[static_cast<std::size_t>(m & (LeadInput::kMarkCount - 1))];
}

// The Hann-weighted mean of the lead over [start, start + span), from 32 points: a windowed period
// of a voice has a DC term that changes from grain to grain, heard as rumble once overlapped.
// Audio thread.
float windowedMean(const std::array<float, 1026>& window, const LeadInput& lead, double start, double span,
                   double other = 0.0, float blend = 0.0f) noexcept
{
    constexpr int kPoints = 32;
    float sum = 0.0f;
    float weights = 0.0f;
    for (int k = 0; k < kPoints; ++k)
    {
        // Points lie at the middles of 32 equal strips, 1/64, 3/64 and so on, so none is spent on
        // the window's ends.
        const float x = (static_cast<float>(k) + 0.5f) / kPoints;
        const float w = grainWindow(window, x);
        const double at = start + x * span;
        sum += w * (blend > 0.0f ? VoiceDsp::readLeadPair(lead, at, other, blend) : VoiceDsp::readLeadCubic(lead, at));
        weights += w;
    }
    return sum / weights;
}

// The mean of the lead at position and at count - 1 points whole samples before it (back, negative,
// deepest last), through one cubic: with a shared fraction the taps add before the interpolation.
// Audio thread.
float blendedCubic(const LeadInput& lead, double position, const std::array<std::int64_t, 2>& back, int count) noexcept
{
    // Positions that cannot be converted to an integer are refused here, before the cast below,
    // whose result would otherwise be undefined.
    if (!std::isfinite(position) || lead.raw.empty())
        return 0.0f;
    const double fl = std::floor(position);
    const auto i = static_cast<std::int64_t>(fl);
    // Requires count to be 2 or more, as count - 2 indexes the deepest entry. Checking that entry
    // alone covers the others because the offsets descend.
    const std::int64_t deepest = i + back[static_cast<std::size_t>(count - 2)];
    // The cubic reads from one sample before to two after each point. The newest point must
    // therefore end before written, and the deepest must start at or after sample 0 and still be
    // in the ring; otherwise the result is 0.
    if (deepest < 1 || i + 2 >= lead.written || deepest - 1 <= lead.written - LeadInput::kRingSize)
        return 0.0f;
    std::array<float, 4> y{};
    for (int b = 0; b < count; ++b)
    {
        const std::int64_t at = i + (b == 0 ? 0 : back[static_cast<std::size_t>(b - 1)]);
        for (int t = 0; t < 4; ++t)
            y[static_cast<std::size_t>(t)] += lead.rawAt(at - 1 + t);
    }
    const auto f = static_cast<float>(position - fl);
    return VoiceDsp::catmullRom(y[0], y[1], y[2], y[3], f) / static_cast<float>(count);
}

// Turns NaN and infinities from the controls into 0, so that one bad value cannot stay in a filter
// memory or a running envelope.
float sanitised(float x) noexcept
{
    return std::isfinite(x) ? x : 0.0f;
}

} // namespace

// Does all the allocation, so the audio-thread methods work in buffers of fixed size. It also
// returns the tone filters to 0 dB, which discards an earlier setVoiceTone.
void VoiceDsp::prepare(double rate)
{
    sampleRate = rate;
    idleLimit = static_cast<std::int32_t>(0.1 * rate);
    hannTable();
    const auto fs = static_cast<float>(rate);
    peakingCoefficients(tone[0], 1000.0f, 1.0f, 0.0f, fs);
    peakingCoefficients(tone[1], 3000.0f, 1.0f, 0.0f, fs);
    peakingCoefficients(tone[2], 950.0f, 0.9f, 0.0f, fs);
    shelfCoefficients(tone[3], 1800.0f, 0.0f, fs);
    peakingCoefficients(tone[4], 3300.0f, 1.2f, 0.0f, fs);
    peakingCoefficients(tone[5], 9500.0f, 1.0f, 0.0f, fs);
    designHighPass(breathHigh, 2500.0f, 0.707f, fs);
    designLowPass(breathLow, 7500.0f, 0.707f, fs);
    breathAttack = smoothingCoefficient(0.002, rate);
    breathRelease = smoothingCoefficient(0.025, rate);
    airPowerCoefficient = smoothingCoefficient(0.008, rate);
    airMixCoefficient = smoothingCoefficient(0.015, rate);
    bankPowerCoefficient = smoothingCoefficient(0.3, rate);
    // Multiplying the autocorrelation by a Gaussian blurs the spectrum by about 60 Hz, which keeps
    // the predictor from locking on to single harmonics. At 48000 Hz a lag of 20 samples is
    // weighted by about 0.988.
    const double lagScale = 2.0 * std::numbers::pi * 60.0 / rate;
    for (int j = 0; j <= kOrder; ++j)
    {
        const double lag = lagScale * j;
        lagWindow[static_cast<std::size_t>(j)] = std::exp(-0.5 * lag * lag);
    }
    airCutoff = 0.0f;
    // Room for two periods of a 35 Hz voice and a few spare samples: 2751 at 48000 Hz.
    // spawnFormantGrain cuts longer grains to this length.
    slotLen = static_cast<std::int32_t>(std::ceil(2.0 * rate / 35.0)) + 8;
    // One slot for each player, held in a single block; an empty block is also how process
    // recognises that prepare has not run.
    grainStore.assign(static_cast<std::size_t>(kPlayerCount) * static_cast<std::size_t>(slotLen), 0.0f);
    scratch.assign(static_cast<std::size_t>(slotLen), 0.0f);
    bank.prepare(rate);
    bank.gainCoefficient = smoothingCoefficient(0.01, rate);
    bank.lastKind = 0;
    bank.reset();
    reset(1);
}

// Brings the playing state back to silence and reseeds the random sources, so equal seeds give
// equal jitter and noise. It allocates nothing.
void VoiceDsp::reset(std::uint64_t seed) noexcept
{
    // Starts saturated, so a voice that has not yet sounded already counts as long silent.
    silentCount = kSilenceSaturation;
    grains.fill(Grain{});
    countdown = 0.0f;
    markCursor = 0;
    cursorValid = false;
    players.fill(Player{});
    latticeK.fill(0.0f);
    latticeStepK.fill(0.0f);
    latticeB.fill(0.0f);
    latticeSteps = 0;
    lpcMode = false;
    playersIdle = true;
    bank.reset();
    bankMode = false;
    bankPower = 0.0f;
    targetPower = 0.0f;
    actualPower = 0.0f;
    matchGain = 1.0f;
    bankRamp = 1.0f;
    // A time far in the past makes the first vowel-bank grain see a gap, so its level fades in
    // from zero.
    lastBankTime = -1e18;
    // A negative end means that no good mark has been found yet; nextGrain then opens the loop
    // region at the first one.
    loopStart = -1;
    loopEnd = -1;
    loopPos = 0.0;
    loopDir = -1.0f;
    lastGoodTime = -1e18;
    holdGain = 1.0f;
    airCutoff = 0.0f;
    for (auto* sections : {&airLow, &airHigh, &airNoiseHigh})
        for (BiquadSection& s : *sections)
            s.clearState();
    airHighPower = 0.0f;
    airNoisePower = 0.0f;
    airMix = 0.0f;
    for (BiquadSection& s : tone)
        s.clearState();
    subSonic.clearState();
    // Zero forces process to design the high-pass on its next sounding block, just as a zero
    // airCutoff does for the crossover.
    subSonicHz = 0.0f;
    breathHigh.clearState();
    breathLow.clearState();
    breathEnv = 0.0f;
    pitchShiftSemis = 0.0f;
    formantRatio = 1.0f;
    jitter = mix(mix(salted(seed, 0x7068756114CC8EF4ull))) | 1u;
    breathNoise = static_cast<std::uint32_t>(mix(salted(seed, 0x2FBD90382FE3BA9Full))) | 1u;
    airNoise = static_cast<std::uint32_t>(mix(salted(seed, 0x57C6679668CFD514ull))) | 1u;
}

// Gives each hash its own fixed colouring: two resonances whose place and gain come from salted
// hashes, plus chest, tilt and a lift for class 2. It uses sampleRate, so prepare must have run.
void VoiceDsp::setVoiceTone(std::uint64_t hash, float tiltDb, std::uint8_t voiceClass, float chest) noexcept
{
    const auto u = [hash](std::uint64_t k) { return uniform(mix(salted(hash, k))); };
    const auto fs = static_cast<float>(sampleRate);
    // The exponent spreads the centre evenly in pitch from 500 to 1600 Hz: a draw of 0.5 gives
    // about 894 Hz. The gain lies within 2.5 dB either way.
    peakingCoefficients(tone[0], 500.0f * std::pow(3.2f, u(0x1EBBEFA9AE2DEF78ull)), 1.2f,
                        (2.0f * u(0xAF582D8988A06C47ull) - 1.0f) * 2.5f, fs);
    // Same scheme, from 2000 to 5000 Hz and within 3 dB. Each draw has its own salt, so frequency
    // and gain do not move together.
    peakingCoefficients(tone[1], 2000.0f * std::pow(2.5f, u(0x5A77EFAC6E8D9659ull)), 1.5f,
                        (2.0f * u(0xD459D349C760FDA1ull) - 1.0f) * 3.0f, fs);
    peakingCoefficients(tone[2], 950.0f, 0.9f, clampFinite(chest, 0.0f, 1.0f) * 4.5f, fs);
    shelfCoefficients(tone[3], 1800.0f, clampFinite(tiltDb, -10.0f, 10.0f), fs);
    const bool child = voiceClass == 2;
    peakingCoefficients(tone[4], 3300.0f, 1.2f, child ? 3.0f : 0.0f, fs);
    peakingCoefficients(tone[5], 9500.0f, 1.0f, child ? 2.5f : 0.0f, fs);
}

// Audio thread.
float VoiceDsp::latticeStep(float x) noexcept
{
    // Reflection coefficients glide linearly, not predictor coefficients: between two sets with
    // magnitudes below 1 each value on the way is also below 1, which keeps the all-pole filter
    // stable.
    if (latticeSteps > 0)
    {
        for (int j = 1; j <= kOrder; ++j)
            latticeK[static_cast<std::size_t>(j)] += latticeStepK[static_cast<std::size_t>(j)];
        --latticeSteps;
    }
    float f = x;
    // All-pole lattice, run from the highest stage down. Each stage reads latticeB[j - 1] before
    // the next pass overwrites it, so it sees last sample's value; running upwards would lose that
    // one-sample delay.
    for (int j = kOrder; j >= 1; --j)
    {
        const auto uj = static_cast<std::size_t>(j);
        f -= latticeK[uj] * latticeB[uj - 1];
        latticeB[uj] = latticeK[uj] * f + latticeB[uj - 1];
    }
    latticeB[0] = f;
    return f;
}

// Audio thread.
void VoiceDsp::spawnFormantGrain(const LeadInput& lead, const PitchMark& m, float L, float P, float ratio,
                                 float frac, float gain, std::uint8_t singOn, const std::array<std::int64_t, 2>& earlier,
                                 int blend) noexcept
{
    if (slotLen <= 0)
        return;
    // Output length of two lead periods read at speed ratio. With L = 400 and ratio 1.25 the grain
    // takes 640 samples to cover 800 of the lead, which raises its formants by 1.25 while the
    // spacing of grains alone sets the pitch.
    const std::int32_t n = std::min(std::max<std::int32_t>(8, toSampleCount(2.0 * L / ratio)), slotLen);
    int player = -1;
    for (int k = 0; k < kPlayerCount && player < 0; ++k)
        if (!players[static_cast<std::size_t>(k)].active)
            player = k;
    // With all players busy, the one that has played the most samples gives way. Nothing is
    // written to it until the analysis below succeeds.
    if (player < 0)
    {
        player = 0;
        for (int k = 1; k < kPlayerCount; ++k)
            if (players[static_cast<std::size_t>(k)].index > players[static_cast<std::size_t>(player)].index)
                player = k;
    }

    const std::array<float, 1026>& window = hannTable();
    const float invN = 1.0f / static_cast<float>(n);
    const double start = m.position - L;
    // The window-weighted mean comes off first: a windowed period of the lead carries a DC term
    // that varies from grain to grain, and the lattice's gain at DC would turn it into rumble.
    double weighted = 0.0;
    double weights = 0.0;
    for (std::int32_t k = 0; k < n; ++k)
    {
        const double at = start + k * static_cast<double>(ratio);
        const float x = blend > 1 ? blendedCubic(lead, at, earlier, blend) : readLeadCubic(lead, at);
        const float wk = grainWindow(window, static_cast<float>(k) * invN);
        scratch[static_cast<std::size_t>(k)] = x;
        weighted += static_cast<double>(x) * wk;
        weights += wk;
    }
    // The floor under the weights avoids a division by zero. Subtracting before the window is
    // applied leaves a grain whose sum is zero and whose ends still fade out.
    const auto mean = static_cast<float>(weighted / std::max(weights, 1e-9));
    for (std::int32_t k = 0; k < n; ++k)
        scratch[static_cast<std::size_t>(k)] = (scratch[static_cast<std::size_t>(k)] - mean) * grainWindow(window, static_cast<float>(k) * invN);

    // Autocorrelation with a Gaussian lag window (60 Hz), then Levinson-Durbin in double. The
    // predictor is A(z) = 1 + sum a[j] z^-j with a[j] stepped up by k[m] as the lattice inverts it.
    std::array<double, kOrder + 1> r{};
    for (int j = 0; j <= kOrder; ++j)
    {
        double sum = 0.0;
        for (std::int32_t k = j; k < n; ++k)
            sum += static_cast<double>(scratch[static_cast<std::size_t>(k)]) * scratch[static_cast<std::size_t>(k - j)];
        r[static_cast<std::size_t>(j)] = sum * lagWindow[static_cast<std::size_t>(j)];
    }
    // A nearly silent grain has no spectrum to fit, so no player starts and the filter keeps its
    // settings. The negated comparison also rejects NaN.
    if (!(r[0] >= 1e-10))
        return;
    // Acts as a faint noise floor, 40 dB below the grain, which keeps the recursion well
    // conditioned for almost pure tones.
    r[0] *= 1.0001;
    std::array<double, kOrder + 1> a{};
    std::array<double, kOrder + 1> reflection{};
    std::array<double, kOrder + 1> previous{};
    a[0] = 1.0;
    double error = r[0];
    for (int i = 1; i <= kOrder; ++i)
    {
        // Once almost nothing is left to predict, the remaining coefficients stay 0, and a lattice
        // stage with 0 passes its signal unchanged.
        if (error <= 1e-9 * r[0])
            break;
        double acc = r[static_cast<std::size_t>(i)];
        for (int j = 1; j < i; ++j)
            acc += a[static_cast<std::size_t>(j)] * r[static_cast<std::size_t>(i - j)];
        // Reflection coefficient of this order. For r[0] = 1 and r[1] = 0.9 the first is -0.9, and
        // the error falls to 1 - 0.81 = 0.19.
        const double k = -acc / error;
        // The update pairs entry j with entry i - j, so it needs the old row whole; working in
        // place would mix new values into it.
        previous = a;
        for (int j = 1; j < i; ++j)
            a[static_cast<std::size_t>(j)] = previous[static_cast<std::size_t>(j)] + k * previous[static_cast<std::size_t>(i - j)];
        a[static_cast<std::size_t>(i)] = k;
        reflection[static_cast<std::size_t>(i)] = k;
        error *= 1.0 - k * k;
    }

    // Filters the grain with A(z) into the player's slot. What remains is mainly the voice's
    // pulse; the lattice, set to the same coefficients, puts the formants back on all overlapping
    // residuals at once.
    float* e = slot(player);
    for (std::int32_t k = 0; k < n; ++k)
    {
        double sum = scratch[static_cast<std::size_t>(k)];
        const std::int32_t top = std::min<std::int32_t>(k, kOrder);
        for (std::int32_t j = 1; j <= top; ++j)
            sum += a[static_cast<std::size_t>(j)] * scratch[static_cast<std::size_t>(k - j)];
        e[k] = static_cast<float>(sum);
    }
    Player& p = players[static_cast<std::size_t>(player)];
    p.length = n;
    p.gain = gain;
    // A grain due a fraction of a sample ago starts that much further in. The clamps keep the
    // index inside the slot for short grains too.
    p.index = std::min(toSampleCount(frac), n - 1);
    p.index = std::max(p.index, 0);
    p.active = true;

    if (singOn != 0)
    {
        // For the vowel bank the residual begins with 24 silent samples and a ramp over the next
        // 24; sample 36, for example, is halved.
        for (std::int32_t k = 0; k < std::min<std::int32_t>(24, n); ++k)
            e[k] = 0.0f;
        for (std::int32_t k = 24; k < std::min<std::int32_t>(48, n); ++k)
            e[k] *= static_cast<float>(k - 24) / 24.0f;
        double sum = 0.0;
        double weights = 0.0;
        for (std::int32_t k = 0; k < n; ++k)
        {
            sum += e[k];
            weights += grainWindow(window, static_cast<float>(k) * invN);
        }
        // Takes the residual's sum off in the shape of the window, so it has no DC to drive the
        // bank and its ends stay near zero.
        const double mean = sum / std::max(weights, 1e-9);
        for (std::int32_t k = 0; k < n; ++k)
            e[k] -= static_cast<float>(grainWindow(window, static_cast<float>(k) * invN) * mean);
        // The square root of grain energy over prediction error gives the residual back the level
        // its grain had, limited to about 30 dB. levelDb is read here, so nextGrain calls setVowel
        // before it spawns.
        p.gain = static_cast<float>(std::sqrt(std::min(r[0] / std::max(error, 1e-9 * r[0]), 1000.0))) * gain
                 * std::pow(10.0f, bank.levelDb / 20.0f);
        // Memories left from an earlier sung passage would ring into the new one, so the bank is
        // cleared on entry.
        if (!bankMode)
        {
            bank.reset();
            bankMode = true;
        }
        playersIdle = false;
        return;
    }

    // Coming from the bank, the lattice holds outdated coefficients. Marking the players idle
    // sends control to the branch that loads the new ones directly instead of gliding from the
    // old.
    if (bankMode)
    {
        bankMode = false;
        playersIdle = true;
    }
    if (!playersIdle)
    {
        // The glide ends by the middle of the new residual, where its pulse lies: a glide still under
        // way there filters every period differently, and a large downward shift loses its period.
        const std::int32_t steps = std::max<std::int32_t>(1, std::min(toSampleCount(P), n / 2));
        for (int j = 1; j <= kOrder; ++j)
        {
            const auto uj = static_cast<std::size_t>(j);
            latticeStepK[uj] = (static_cast<float>(reflection[uj]) - latticeK[uj]) / static_cast<float>(steps);
        }
        latticeSteps = steps;
    }
    else
    {
        // With nothing sounding, a glide would have no purpose: the coefficients are set at once
        // and the memory cleared.
        for (int j = 1; j <= kOrder; ++j)
            latticeK[static_cast<std::size_t>(j)] = static_cast<float>(reflection[static_cast<std::size_t>(j)]);
        latticeStepK.fill(0.0f);
        latticeB.fill(0.0f);
        latticeSteps = 0;
        playersIdle = false;
    }
}

// Audio thread.
float VoiceDsp::nextGrain(double time, float frac, std::int32_t frameLag, const LeadInput& lead,
                          const RevoiceControl& c) noexcept
{
    const auto fs = static_cast<float>(sampleRate);
    // Without two marks there is no period to follow, so process is told to ask again in 5 ms.
    if (lead.marksWritten < 2 || lead.marks.empty())
        return 0.005f * fs;

    const float ratio = clampFinite(c.formantRatio, 0.7f, 1.45f);
    formantRatio = ratio;
    const std::int64_t newest = lead.marksWritten - 1;
    const std::int64_t oldest = std::max<std::int64_t>(0, lead.marksWritten - kSearchMarks);
    // The cursor from the last call is used only while it is inside the searched range; otherwise
    // the newest mark supplies the period.
    const std::int64_t cursor = cursorValid && markCursor >= oldest && markCursor <= newest ? markCursor : newest;
    std::int64_t neighbour = newest;
    float neighbourShare = 0.0f;
    const PitchMark& at = markAt(lead, cursor);
    // G is the wanted place in the lead: output time less both lags, plus about half a grain,
    // because a grain is heard at its centre. With time 10000, lags of 2000 and 500, period 400
    // and ratio 1, G is 7900.
    const double G = (at.voiced ? at.period / ratio : at.period) + time - frameLag - static_cast<double>(sanitised(c.lagSamples));

    // The mark nearest to G; an equal distance takes the earlier.
    std::int64_t m = newest;
    if (markAt(lead, oldest).position >= G)
        m = oldest;
    else if (markAt(lead, newest).position > G)
    {
        std::int64_t lo = oldest; // position < G
        std::int64_t hi = newest; // position > G
        // Bisection relies on mark positions that rise with their number, and keeps lo at or
        // before G and hi after it.
        while (hi - lo > 1)
        {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (markAt(lead, mid).position <= G)
                lo = mid;
            else
                hi = mid;
        }
        m = G - markAt(lead, lo).position <= markAt(lead, hi).position - G ? lo : hi;
        const double span = markAt(lead, hi).position - markAt(lead, lo).position;
        // The mark on the other side of G, with its share by distance. For marks at 1000 and 1400
        // and G = 1100 the share is 0.25; it peaks at 0.5 halfway, where the two swap roles
        // without a jump.
        neighbour = m == lo ? hi : lo;
        if (span > 1.0)
            neighbourShare = static_cast<float>(std::fabs(G - markAt(lead, m).position) / span);
    }
    // Kept because a loop may move m elsewhere, and the neighbour found above belongs to this mark
    // only.
    const std::int64_t nearest = m;
    markCursor = m;
    cursorValid = true;

    const float f0 = std::max(30.0f, sanitised(c.f0));
    const float targetPeriod = fs / f0;
    const PitchMark* consonant = nullptr;
    // Bridging gaps applies to ordinary parts only. Drone and sing-on parts also loop, but under
    // their own conditions and with holdGain at 1.
    const bool hold = c.isDroneSection == 0 && c.singOn == 0 && c.holdSeconds > 0.0f;
    if (!hold && c.isDroneSection == 0 && c.singOn == 0)
    {
        holdGain = 1.0f;
    }
    else
    {
        bool holding = false;
        const PitchMark& found = markAt(lead, m);
        if (isGood(found, lead.levelPeak))
        {
            lastGoodTime = found.position;
            // A good mark extends the loop region. The region starts afresh if there was none, if
            // the lead position went back, or if more than 8 marks were passed since the last good
            // one.
            if (loopEnd < 0 || m < loopEnd || m - loopEnd > 8)
                loopStart = m;
            loopEnd = m;
            // Limits the region to the latest 0.3 s, but at least 4 marks. At 48000 Hz with a
            // period of 240 that is 60 marks.
            const std::int64_t span = std::max<std::int64_t>(4, static_cast<std::int64_t>(0.3f * fs / std::max(found.period, 8.0f)));
            if (m - loopStart > span)
                loopStart = m - span;
            // Looping, should it begin, sets out from the latest good mark and runs backwards,
            // which avoids a jump at the start.
            loopDir = -1.0f;
            loopPos = static_cast<double>(m);
        }
        else if (loopEnd - loopStart >= 3 && lead.marksWritten - loopStart < 8000
                 && G - markAt(lead, loopStart).position < 524288.0 - 0.1 * sampleRate)
        {
            bool loop = c.isDroneSection != 0;
            if (!loop && c.singOn != 0)
                loop = G - lastGoodTime < 0.15 * sampleRate;
            if (!loop && hold)
            {
                // A hold runs only if a good mark follows before holdEnd. The search ahead finds
                // it, so a short consonant inside a phrase is bridged while the end of a phrase is
                // left to stop.
                const double holdEnd = lastGoodTime + static_cast<double>(c.holdSeconds) * sampleRate;
                if (G - lastGoodTime < static_cast<double>(c.holdSeconds) * sampleRate)
                    for (std::int64_t k = m + 1; k <= std::min(newest, m + 400); ++k)
                    {
                        const PitchMark& ahead = markAt(lead, k);
                        if (ahead.position >= holdEnd)
                            break;
                        if (isGood(ahead, lead.levelPeak))
                        {
                            loop = true;
                            break;
                        }
                    }
            }
            if (loop)
            {
                const PitchMark& current = markAt(lead, std::llround(loopPos));
                // Moves through the marks at the lead's own speed: a target period of 200 against
                // a mark period of 400 advances half a mark, so each is used about twice.
                loopPos += std::clamp(targetPeriod / std::max(8.0f, current.period), 0.25f, 4.0f) * loopDir;
                const auto start = static_cast<double>(loopStart);
                const auto end = static_cast<double>(loopEnd);
                // Turns round at the ends instead of jumping. With the end at 50, a position of
                // 50.6 becomes 49.4 and runs backwards.
                if (loopPos > end)
                {
                    loopPos = 2.0 * end - loopPos;
                    loopDir = -1.0f;
                }
                if (loopPos < start)
                {
                    loopPos = 2.0 * start - loopPos;
                    loopDir = 1.0f;
                }
                // A step may be as long as 4 marks, so in a short region a reflection can
                // overshoot the opposite end.
                loopPos = std::clamp(loopPos, start, end);
                // The unvoiced mark under a held vowel is remembered, so the consonant sounds over
                // the vowel instead of being replaced by it.
                if (hold && !found.voiced)
                    consonant = &found;
                m = std::llround(loopPos);
                holding = hold;
            }
        }
        if (hold)
            holdGain += ((holding ? c.holdGain : 1.0f) - holdGain) * 0.35f;
        else
            holdGain = 1.0f;
    }

    const float levelPeak = lead.levelPeak;
    if (consonant != nullptr && c.consonantGain > 1e-5f && !consonant->weak)
    {
        const float q = std::max(8.0f, consonant->period);
        // Consonant grains last 2q but start once per target period here, so more of them overlap.
        // With a target of 120 and q of 480 four times as many sound, and the factor of 0.5 evens
        // out their summed power.
        const float gain = loudnessWeight(*consonant, levelPeak) * c.consonantGain
                           * std::sqrt(std::clamp(targetPeriod / q, 0.05f, 1.0f));
        if (gain > 1e-5f)
            for (Grain& g : grains)
                if (!g.active)
                {
                    g = Grain{true, false, consonant->position - q + frac, 1.0, 0.0f, 1.0f / (2.0f * q), gain};
                    g.phase = g.phaseStep * frac;
                    break;
                }
    }

    Grain* target = nullptr;
    for (Grain& g : grains)
        if (!g.active)
        {
            target = &g;
            break;
        }
    // The grain furthest through its window gives way. It plays on if no branch below writes to
    // it.
    if (target == nullptr)
    {
        target = &grains[0];
        for (Grain& g : grains)
            if (g.phase > target->phase)
                target = &g;
    }

    const PitchMark& mark = markAt(lead, m);
    if (mark.voiced)
    {
        // One xorshift step for each voiced grain, with the multiplied result giving u in [0, 1).
        // The state must not be zero, which reset ensures.
        jitter ^= jitter >> 12;
        jitter ^= jitter << 25;
        jitter ^= jitter >> 27;
        const float u = static_cast<float>(static_cast<double>((jitter * 0x2545F4914F6CDD1Dull) >> 40) * 0x1.0p-24);
        const float L = std::max(8.0f, mark.period);
        // The period chosen now is heard from this grain's centre, half a grain on, to the next
        // one's, so it is taken from the note glide that far ahead: else a re-voiced part reaches
        // each new note later than a synthesised singer following the same glide.
        const float ahead = 0.5f * targetPeriod + 0.5f * std::min(2.0f * L / ratio, 2.0f * targetPeriod);
        // glideRate is in semitones per second, as ahead / fs is in seconds. The limit of one
        // semitone stops a sudden jump of the note from throwing the period far off.
        const float glide = std::clamp(sanitised(c.glideRate) * ahead / fs, -1.0f, 1.0f);
        // The random factor is centred on 1. A glide of +1 semitone shortens a period of 200 to
        // about 188.8.
        const float P = ((2.0f * u - 1.0f) * 1.7f * sanitised(c.periodJitter) + 1.0f) * targetPeriod
                        * std::exp2(glide * (-1.0f / 12.0f));
        // process reads this to decide how much noise replaces the highs. A mark period of 400
        // played at 800 gives -12.
        pitchShiftSemis = 12.0f * std::log2(L / P);
        // Two periods of the lead, but no longer than two of the new period: a longer window, at
        // the closer spacing of an upward shift, cancels the lead's fundamental in the overlap
        // instead of moving it to the new one, which leaves the new pitch thin over a residue at
        // the old one. The gain keeps the overlap's level, sqrt(P ratio / L) for two lead periods.
        const float w = std::min(2.0f * L / ratio, 2.0f * P);
        // With L = 200, P = 400 and ratio 1, w is 400 and the factor about 1.41, making up for
        // grains that barely overlap. With w at its limit of 2P the factor is 1.
        float o = std::clamp(std::sqrt(2.0f * P / w), 0.5f, 1.5f) * sanitised(c.voicedGain) * holdGain;
        // Sparse grains leave dips between them, so the lattice takes over. At ratio 1 that
        // happens near 7 semitones down and ends near 4; between the two the mode stays, so a
        // wavering pitch does not switch it back and forth.
        if (c.singOn != 0)
            lpcMode = true;
        else if (!lpcMode && w / P < 1.35f)
            lpcMode = true;
        else if (lpcMode && w / P > 1.6f)
            lpcMode = false;
        if (!lpcMode)
        {
            *target = Grain{true, true, ratio * frac + mark.position - 0.5 * w * ratio, ratio, 0.0f, 1.0f / std::max(4.0f, w), o};
            target->phase = target->phaseStep * frac;
            // Shifted up, the part repeats lead periods in a pattern that recurs every few grains,
            // and the differences between neighbouring periods of a real voice, repeated in that
            // pattern, sound at the lead's own pitch. So the grain mixes in the next period on
            // the other side of where the part has reached in the lead, by how close it lies:
            // the grains then change smoothly from period to period.
            const PitchMark& next = markAt(lead, neighbour);
            // Blending is limited to upward shifts outside a loop, and to a voiced neighbour that
            // lies one period away within 20 %; otherwise the two periods would not line up and
            // would partly cancel.
            if (P < L && m == nearest && neighbourShare > 0.0f && next.voiced
                && std::fabs(std::fabs(next.position - mark.position) - L) < 0.2 * L)
            {
                target->blend = neighbourShare;
                target->other = next.position - mark.position;
            }
            // Comes after blend and other are set, so the mean is taken over the same mixture and
            // the same stretch that the grain will read.
            target->offset = windowedMean(hannTable(), lead, mark.position - 0.5 * w * ratio, static_cast<double>(w) * ratio,
                                          target->other, target->blend);
            return P;
        }
        if (c.singOn != 0)
        {
            // After a pause of more than two periods and 20 ms the bank fades in again. The ramp
            // takes 12 ms: at 48000 Hz and a period of 192 the first three grains get 1/3, 2/3 and
            // 1.
            if (time - lastBankTime > 2.0 * P + 0.02 * sampleRate)
                bankRamp = 0.0f;
            lastBankTime = time;
            bankRamp = std::min(1.0f, bankRamp + P / (0.012f * fs));
            bank.setVowel(c.singOn, c.voiceClass, c.filterFormantRatio, fs / P);
            // Expected level of the sung vowel, which process compares with what the bank
            // delivers. It is taken before the ramp, so the fade-in does not lower the target.
            const float level = std::pow(10.0f, bank.levelDb / 20.0f) * o * mark.amplitude;
            bankPower = level * level;
            o *= bankRamp;
        }
        if (o > 1e-5f)
        {
            // From more than three lead periods per new one (about 19 semitones down) the grain is
            // the mean of the mark's period and the two before it: a part that far down repeats
            // one lead period in four, and the period-to-period variation of a real voice, which
            // the lead's own rate hides, would cost the part its period. Pitch and formants stay.
            std::array<std::int64_t, 2> earlier{};
            int blend = 1;
            if (c.singOn == 0 && P > 3.0f * L)
                for (int b = 1; b <= 2 && m - b >= oldest; ++b)
                {
                    const PitchMark& before = markAt(lead, m - b);
                    const double offset = before.position - mark.position;
                    // Each earlier mark must be voiced and lie b periods back within 20 %: for L =
                    // 300 the second lies 480 to 720 samples back. Stopping at the first failure
                    // keeps the list without gaps and deepest last, as blendedCubic requires.
                    if (!before.voiced || std::fabs(offset + b * L) > 0.2 * b * L)
                        break;
                    earlier[static_cast<std::size_t>(b - 1)] = std::llround(offset);
                    blend = b + 1;
                }
            spawnFormantGrain(lead, mark, L, P, ratio, frac, o, c.singOn, earlier, blend);
        }
        return P;
    }

    // An unvoiced mark gives the bank nothing to sing, so the target level falls.
    if (c.singOn != 0)
        bankPower = 0.0f;
    const float L = std::max(8.0f, mark.period);
    if (c.singOn == 0 && !mark.weak)
    {
        // Unvoiced sound is copied at the lead's own speed and spacing: windows of 2L started L
        // apart add up to an even level, and the spectrum is kept.
        const float gain = loudnessWeight(mark, levelPeak) * c.consonantGain;
        if (gain > 1e-5f)
        {
            *target = Grain{true, false, mark.position - L + frac, 1.0, 0.0f, 1.0f / (2.0f * L), gain};
            target->phase = target->phaseStep * frac;
        }
    }
    return L;
}

// Two equal second-order sections in a row form a Linkwitz-Riley crossover, whose low and high
// bands add up to a flat response. The noise gets the same high-pass, so it fills just the band it
// replaces.
void VoiceDsp::designAir(float cutoff) noexcept
{
    airCutoff = cutoff;
    const auto fs = static_cast<float>(sampleRate);
    for (int k = 0; k < 2; ++k)
    {
        designLowPass(airLow[static_cast<std::size_t>(k)], cutoff, 0.7071f, fs);
        designHighPass(airHigh[static_cast<std::size_t>(k)], cutoff, 0.7071f, fs);
        designHighPass(airNoiseHigh[static_cast<std::size_t>(k)], cutoff, 0.7071f, fs);
    }
}

// Memories that decay towards zero end in denormal numbers, which are slow on many processors. It
// works on the members, so process must first copy its local filters back.
void VoiceDsp::flushStates() noexcept
{
    for (auto* sections : {&airLow, &airHigh, &airNoiseHigh})
        for (BiquadSection& s : *sections)
            s.flushState();
    for (BiquadSection& s : tone)
        s.flushState();
    subSonic.flushState();
    breathHigh.flushState();
    breathLow.flushState();
    for (float& b : latticeB)
        flushTiny(b);
    flushTiny(breathEnv);
    flushTiny(airHighPower);
    flushTiny(airNoisePower);
    flushTiny(actualPower);
    flushTiny(targetPower);
    bank.flushDenormals();
}

// Audio thread.
void VoiceDsp::process(float* out, int n, std::int64_t position, std::int32_t frameLag, const LeadInput* lead,
                       const RevoiceControl& control) noexcept
{
    if (out == nullptr || n <= 0)
        return;
    const bool asks = control.voicedGain > 1e-5f || control.consonantGain > 1e-5f;
    bool busy = !playersIdle;
    for (const Grain& g : grains)
        busy = busy || g.active;
    for (const Player& p : players)
        busy = busy || p.active;
    // Nothing asked for and nothing left to ring out: the block is zeros. The countdown still
    // runs, down to 0 at most, so a returning voice starts at once; the silent count is summed in
    // 64 bits and stops at its limit.
    if ((!asks && !busy) || grainStore.empty())
    {
        std::fill(out, out + n, 0.0f);
        countdown = std::max(0.0f, countdown - static_cast<float>(n));
        silentCount = static_cast<std::int32_t>(std::min<std::int64_t>(kSilenceSaturation, std::int64_t{silentCount} + n));
        return;
    }
    silentCount = 0;

    // Air replaces the highs of large downward shifts: from 3 semitones down, full at 8, its
    // crossover falling from 5500 to 3500 Hz between 8 and 15 semitones.
    const float air = control.singOn != 0 ? 0.0f : smoothStep((-pitchShiftSemis - 3.0f) / 5.0f);
    // Once designed, the crossover stays in the path until reset and only airMix fades, so the
    // signal does not jump when the shift passes 3 semitones.
    if (air > 0.0f || airCutoff > 0.0f)
    {
        const float g = 5500.0f - smoothStep((-pitchShiftSemis - 8.0f) / 7.0f) * 2000.0f;
        // Small moves of the cutoff are ignored, which spares a redesign in each block while the
        // pitch wavers.
        if (std::fabs(g - airCutoff) > 150.0f || airCutoff <= 0.0f)
            designAir(g);
    }

    // The sub-sonic high-pass follows the voice's pitch in steps of 5 %, so vibrato never
    // redesigns it.
    const float subSonicTarget = std::max(20.0f, 0.5f * std::max(30.0f, sanitised(control.f0)));
    if (subSonicHz <= 0.0f || std::fabs(subSonicTarget - subSonicHz) > 0.05f * subSonicHz)
    {
        subSonicHz = subSonicTarget;
        designHighPass(subSonic, subSonicHz, 0.7071f, static_cast<float>(sampleRate));
    }

    // In LPC mode the players carry the voice from grain to grain, so they stay on between
    // grains; once the control stops asking no grain follows, and they may fall idle (else a
    // voice left in LPC mode, as every sing-on voice is, would never go quiet).
    const bool holdsPlayers = lpcMode && asks;
    const std::array<float, 1026>& window = hannTable();
    const auto fs = static_cast<float>(sampleRate);
    const float airLevel = sanitised(control.airLevel);
    // The filter sections run from locals, which the output pointer cannot alias, so their
    // memories stay in registers through the block.
    std::array<BiquadSection, 6> toneLocal = tone;
    std::array<BiquadSection, 2> lowLocal = airLow;
    std::array<BiquadSection, 2> highLocal = airHigh;
    std::array<BiquadSection, 2> noiseLocal = airNoiseHigh;
    BiquadSection subSonicLocal = subSonic;
    BiquadSection breathHighLocal = breathHigh;
    BiquadSection breathLowLocal = breathLow;
    for (int i = 0; i < n; ++i)
    {
        const auto t = static_cast<double>(position + i);
        countdown -= 1.0f;
        if (countdown <= 0.0f)
        {
            // If the countdown went from 0.3 to -0.7, the grain was due 0.7 samples ago: it gets
            // that exact time and starts 0.7 samples in. Adding the period to the remainder keeps
            // the fraction, so pitch is not rounded to whole samples.
            const float p = asks && lead != nullptr ? nextGrain(t + countdown, -countdown, frameLag, *lead, control) : 0.005f * fs;
            countdown += p;
            if (countdown <= 0.0f)
                countdown = p;
        }

        float voiced = 0.0f;
        float consonant = 0.0f;
        // Grains read the lead as they play, so without one they end at once. Players go on, as
        // their residuals are already copied into their slots.
        if (lead != nullptr)
            for (Grain& g : grains)
            {
                if (!g.active)
                    continue;
                const float x = g.blend > 0.0f ? readLeadPair(*lead, g.position, g.other, g.blend) : readLeadCubic(*lead, g.position);
                // Taking the offset off inside the window lets the correction fade in and out with
                // the grain.
                const float v = (x - g.offset) * grainWindow(window, g.phase) * g.gain;
                (g.voicedBus ? voiced : consonant) += v;
                g.position += g.step;
                g.phase += g.phaseStep;
                if (g.phase >= 1.0f)
                    g.active = false;
            }
        else
            for (Grain& g : grains)
                g.active = false;

        if (!playersIdle)
        {
            float sum = 0.0f;
            bool anyActive = false;
            for (int k = 0; k < kPlayerCount; ++k)
            {
                Player& p = players[static_cast<std::size_t>(k)];
                if (!p.active)
                    continue;
                sum += slot(k)[p.index] * p.gain;
                if (++p.index >= p.length)
                    p.active = false;
                anyActive = anyActive || p.active;
            }
            if (bankMode)
            {
                const float y = bank.process(sum);
                // Both powers use the same 0.3 s smoothing, so at an onset they rise together and
                // their ratio stays meaningful. The gain follows slowly, within a quarter to four
                // times, and rests while the bank is almost silent.
                targetPower += (bankPower - targetPower) * bankPowerCoefficient;
                actualPower += (y * y - actualPower) * bankPowerCoefficient;
                if (actualPower > 1e-14f)
                    matchGain += (std::clamp(std::sqrt(targetPower / actualPower), 0.25f, 4.0f) - matchGain) * 0.0005f;
                const float shaped = y * matchGain;
                voiced += shaped;
                const FormantFilterBank::Resonator& last = bank.resonators.back();
                // Idle only when the residuals have ended, no grain is to follow, and both the
                // output and the bank's memories have died away; stopping sooner would cut the
                // vowel's tail.
                if (!anyActive && !holdsPlayers && std::fabs(shaped) < 1e-6f
                    && std::fabs(last.y1) + std::fabs(last.y2) + std::fabs(bank.preState) < 1e-6f)
                {
                    bankMode = false;
                    playersIdle = true;
                }
            }
            else
            {
                const float y = latticeStep(sum);
                voiced += y;
                // The same test for the lattice, with its deepest memory standing for the tail.
                if (!anyActive && !holdsPlayers && std::fabs(y) < 1e-6f && std::fabs(latticeB[kOrder]) < 1e-6f)
                    playersIdle = true;
            }
        }

        voiced = subSonicLocal.process(voiced);
        if (airCutoff > 0.0f)
        {
            const float lo = lowLocal[1].process(lowLocal[0].process(voiced));
            const float hi = highLocal[1].process(highLocal[0].process(voiced));
            const float nz = noiseLocal[1].process(noiseLocal[0].process(whiteNoise(airNoise)));
            airHighPower += (hi * hi - airHighPower) * airPowerCoefficient;
            airNoisePower += (nz * nz - airNoisePower) * airPowerCoefficient;
            airMix += (air - airMix) * airMixCoefficient;
            // The noise is scaled to the measured level of the high band and crossfaded with it:
            // at airMix 0.25 a quarter is noise and three quarters are the original highs. The low
            // band passes unchanged.
            voiced = std::sqrt(airHighPower / std::max(airNoisePower, 1e-12f)) * nz * airMix + (1.0f - airMix) * hi + lo;
        }

        // Consonants join here, so the high-pass, the replaced highs and the breath envelope act
        // on voiced sound only.
        float s = consonant + voiced;
        if (airLevel > 0.0f)
        {
            const float magnitude = std::fabs(voiced);
            // Rises within 2 ms and falls over 25 ms, so the breath noise follows the loudness of
            // the voice without buzzing at each period.
            breathEnv += (magnitude - breathEnv) * (magnitude > breathEnv ? breathAttack : breathRelease);
            const float noise = breathLowLocal.process(breathHighLocal.process(whiteNoise(breathNoise)));
            s += 2.0f * noise * breathEnv * airLevel;
        }
        for (BiquadSection& section : toneLocal)
            s = section.process(s);
        out[i] = s;
    }
    // The filters ran on copies; without this their memories would be lost and each block would
    // start with a click. It must come before flushStates.
    tone = toneLocal;
    subSonic = subSonicLocal;
    airLow = lowLocal;
    airHigh = highLocal;
    airNoiseHigh = noiseLocal;
    breathHigh = breathHighLocal;
    breathLow = breathLowLocal;
    flushStates();
}

} // namespace torvalune
