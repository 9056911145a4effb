/*
 * Stores the live lead and places one mark per glottal period on it, giving re-voicing grains
 * steady points to align to. push fills the raw and low-passed rings, pushFrame adds the pitch of
 * each hop and retunes the low-pass to it, and markPitch then walks forward from the last mark as
 * far as both reach. An onset is found from the peak of the low-passed copy; later marks come from
 * correlating the raw signal with the period around the previous mark. Marks that need samples
 * still to come are left for a later call, which resumes from lastMark, lastStep, lastPeriod and
 * lastVoiced.
 */
#include "engine/voice/revoicing/LeadInput.h"

#include "engine/voice/filters/GrainWindow.h"
#include "engine/voice/filters/VoiceMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

constexpr float kBandQ1 = 0.54f;
constexpr float kBandQ2 = 1.31f;
// |A + iB| / S below which a period's energy has no centre to speak of (a pure tone gives about
// 0.01 from the window's end samples, a voice with any second harmonic 0.1 and more).
constexpr double kMinCentroidStrength = 0.02;

// Masking keeps negative positions inside the ring: -1 maps to 524287, where a remainder would
// stay negative.
std::size_t ringIndex(std::int64_t i) noexcept
{
    return static_cast<std::size_t>(i & LeadInput::kRingMask);
}

} // namespace

void LeadInput::prepare(double rate, std::int32_t analysisHop)
{
    sampleRate = rate;
    hop = std::max<std::int32_t>(1, analysisHop);
    unvoicedStep = static_cast<float>(sampleRate * 0.005);
    raw.assign(static_cast<std::size_t>(kRingSize), 0.0f);
    filtered.assign(static_cast<std::size_t>(kRingSize), 0.0f);
    records.assign(static_cast<std::size_t>(kRecordCount), PitchRecord{});
    marks.assign(static_cast<std::size_t>(kMarkCount), PitchMark{});
    // The mark search spans 0.4 of a period, which at 50 Hz and 48 kHz is 384 samples; this gives
    // 432 + 8 = 440 entries. Longer periods have their search cut to this size.
    correlations.assign(static_cast<std::size_t>(sampleRate * 0.45 / 50.0) + 8u, 0.0);
    const double hopsPerSecond = sampleRate / hop;
    // Half a decibel is 0.025 in log10 of amplitude, divided here over the hops of one second (250
    // at 48 kHz with hop 192).
    levelDecay = static_cast<float>(std::pow(10.0, -0.025 / hopsPerSecond));
    histogramDecay = static_cast<float>(std::exp(-static_cast<double>(hop) / (4.0 * sampleRate)));
    hannTable();
    // Must come last: reset copies unvoicedStep and designs the filters from sampleRate.
    reset();
}

void LeadInput::reset() noexcept
{
    std::fill(raw.begin(), raw.end(), 0.0f);
    std::fill(filtered.begin(), filtered.end(), 0.0f);
    std::fill(records.begin(), records.end(), PitchRecord{});
    std::fill(marks.begin(), marks.end(), PitchMark{});
    std::fill(correlations.begin(), correlations.end(), 0.0);
    written = 0;
    lastRecord = -1;
    marksWritten = 0;
    lastMark = 0.0;
    lastPeriod = 0.0;
    lastStep = unvoicedStep;
    lastVoiced = false;
    levelPeak = 0.02f;
    voicedPeak = 0.0f;
    heldPitch = 0.0f;
    holdCount = 0;
    unvoicedHops = 0;
    histogram.fill(0.0f);
    histogramTotal = 0.0f;
    defaultRecord = PitchRecord{};
    designBandFilters(300.0f);
    bandFilter1.clearState();
    bandFilter2.clearState();
}

// bandHz records the frequency in force, which pushFrame compares with the wanted one before it
// redesigns.
void LeadInput::designBandFilters(float frequency) noexcept
{
    bandHz = frequency;
    const auto rate = static_cast<float>(sampleRate);
    designLowPass(bandFilter1, frequency, kBandQ1, rate);
    designLowPass(bandFilter2, frequency, kBandQ2, rate);
}

// Audio thread.
void LeadInput::push(const float* samples, std::int32_t n) noexcept
{
    if (samples == nullptr || n <= 0 || raw.empty())
        return;
    Biquad f1 = bandFilter1;
    Biquad f2 = bandFilter2;
    for (std::int32_t i = 0; i < n; ++i)
    {
        float x = samples[i];
        // A single NaN would otherwise stay in the recursive filter states and spoil every later
        // filtered sample.
        x = std::isfinite(x) ? std::clamp(x, -4.0f, 4.0f) : 0.0f;
        const std::size_t at = ringIndex(written);
        raw[at] = x;
        filtered[at] = f2.process(f1.process(x));
        ++written;
    }
    f1.flushState();
    f2.flushState();
    // The loop ran on copies; without this write-back the next block would continue from the
    // states before this one.
    bandFilter1 = f1;
    bandFilter2 = f2;
}

// Audio thread.
void LeadInput::pushFrame(std::int64_t hopIndex, float f0, float clarity, float level, bool weak) noexcept
{
    if (hopIndex < 0 || records.empty())
        return;

    float pitch = 0.0f;
    if (clarity > 0.0f && f0 > 0.0f && std::isfinite(f0))
    {
        if (heldPitch > 0.0f)
        {
            const float r = std::fabs(std::log2(f0 / heldPitch));
            // In octaves, 1 is a factor of two and 1.585 a factor of three, up or down. Such a
            // jump is usually a tracking error, so the held pitch is reported until the jump has
            // lasted. With 220 Hz held, 440 Hz is reported as 220 at first.
            if (std::fabs(r - 1.0f) < 0.06f || std::fabs(r - 1.585f) < 0.06f)
            {
                ++holdCount;
                // At 48 kHz with hop 192 this is ceil(12.5) = 13, so the 14th jumping hop in a row
                // is accepted as the new pitch.
                const auto holdLimit = static_cast<std::int32_t>(std::ceil(sampleRate * 0.05 / hop));
                if (holdCount > holdLimit)
                {
                    heldPitch = f0;
                    holdCount = 0;
                    pitch = f0;
                }
                else
                {
                    pitch = heldPitch;
                }
            }
            else
            {
                heldPitch = f0;
                holdCount = 0;
                pitch = f0;
            }
        }
        else
        {
            holdCount = 0;
            heldPitch = f0;
            pitch = f0;
        }
    }
    else
    {
        holdCount = 0;
        ++unvoicedHops;
        // A short gap keeps the held pitch, so an octave error right after a consonant is still
        // caught. After about 100 ms of unvoiced hops any pitch is accepted.
        if (unvoicedHops > static_cast<std::int32_t>(sampleRate * 0.1 / hop))
            heldPitch = 0.0f;
    }
    if (pitch > 0.0f)
        unvoicedHops = 0;

    // An infinite level would stick in both peaks, since no decay could bring it down.
    if (!std::isfinite(level))
        level = 0.0f;
    if (!std::isfinite(clarity))
        clarity = 0.0f;

    const PitchRecord record{pitch, clarity, level, static_cast<std::uint8_t>(weak ? 1 : 0)};
    // Hop 20 after 17 also fills 18 and 19, so pitchAt does not meet records from an earlier lap
    // of the ring there.
    if (lastRecord >= 0 && hopIndex - lastRecord - 1 > 0 && hopIndex - lastRecord <= kMaxSkippedHops)
        for (std::int64_t h = lastRecord + 1; h < hopIndex; ++h)
            records[static_cast<std::size_t>(h & (kRecordCount - 1))] = record;
    records[static_cast<std::size_t>(hopIndex & (kRecordCount - 1))] = record;
    lastRecord = std::max(lastRecord, hopIndex);

    if (pitch > 0.0f)
    {
        // 1.4 times the pitch lies between the fundamental and the second harmonic: 200 Hz gives
        // 280 Hz. Changes within 4 % keep the current design.
        const float g = std::clamp(1.4f * pitch, 90.0f, 1500.0f);
        if (std::fabs(g - bandHz) > 0.04f * bandHz)
            designBandFilters(g);
        const auto note = std::clamp<long>(std::lround(12.0 * std::log2(std::max(pitch, 1e-6f) / 440.0) + 69.0), 0, 127);
        // The decay runs on voiced hops only, so silence does not age the note history. Bins and
        // total must decay together, or the half-way point in medianNote would shift.
        for (float& bin : histogram)
            bin *= histogramDecay;
        histogramTotal = histogramTotal * histogramDecay + 1.0f;
        histogram[static_cast<std::size_t>(note)] += 1.0f;
        levelPeak = std::max(levelPeak, level);
        voicedPeak = std::max(voicedPeak, level);
    }
    else
    {
        // Until a voiced hop has been seen, unvoiced sound counts tenfold: a level of 0.01 lifts
        // the peak to 0.1, but later only to 0.02.
        const float k = voicedPeak > 0.0f ? 2.0f : 10.0f;
        levelPeak = std::max(levelPeak, k * level);
    }
    // voicedPeak does not decay before a reset, so a long rest cannot pull levelPeak below a fifth
    // of the loudest voiced hop.
    levelPeak = std::max({0.004f, 0.2f * voicedPeak, levelPeak * levelDecay});
}

PitchRecord LeadInput::pitchAt(double position) const noexcept
{
    if (lastRecord < 0 || !std::isfinite(position))
        return defaultRecord;
    const double at = std::floor((position + hop * 0.5) / hop);
    std::int64_t i = lastRecord;
    // The comparison is made in double because converting a huge position to an integer would be
    // undefined. A position before hop 0 becomes -1 and yields the default record while hop 0 is
    // still kept.
    if (at < static_cast<double>(lastRecord))
        i = std::max(static_cast<std::int64_t>(std::max(at, -1.0)), lastRecord - (kRecordCount - 1));
    if (i < 0)
        return defaultRecord;
    return records[static_cast<std::size_t>(i & (kRecordCount - 1))];
}

float LeadInput::medianNote() const noexcept
{
    if (histogramTotal <= 0.0f)
        return 60.0f;
    // Adds bins from the lowest note until half the weight is reached. With weight 3 on note 57
    // and 5 on note 60, half is 4, so the result is 60.
    const float half = histogramTotal * 0.5f;
    float sum = 0.0f;
    for (std::size_t i = 0; i < histogram.size(); ++i)
    {
        sum += histogram[i];
        if (sum >= half)
            return static_cast<float>(i);
    }
    return 60.0f;
}

// Audio thread. The rotation is advanced by a fixed angle per sample; only its start is computed
// with the trigonometric functions.
double LeadInput::periodPhase(double centre, float period) const noexcept
{
    if (!(period > 0.0f) || !std::isfinite(centre) || raw.empty())
        return 0.0;
    const double p = period;
    const auto first = static_cast<std::int64_t>(std::ceil(centre - p * 0.5));
    const auto last = static_cast<std::int64_t>(std::floor(centre + p * 0.5));
    if (last < first)
        return 0.0;
    // Each squared sample is a weight on a circle one period around, and the angle of their sum is
    // the energy centre. A centre a quarter period late gives pi / 2, which is 50 samples for a
    // period of 200.
    const double step = 2.0 * std::numbers::pi / p;
    const double start = step * (static_cast<double>(first) - centre);
    double c = std::cos(start);
    double s = std::sin(start);
    const double stepCos = std::cos(step);
    const double stepSin = std::sin(step);
    double sum = 0.0;
    double sumSin = 0.0;
    double sumCos = 0.0;
    for (std::int64_t i = first; i <= last; ++i)
    {
        const double x = rawAt(i);
        const double v = x * x;
        sum += v;
        sumSin += v * s;
        sumCos += v * c;
        // The new cosine waits in nc because the sine update still needs the old one.
        const double nc = c * stepCos - s * stepSin;
        s = s * stepCos + c * stepSin;
        c = nc;
    }
    if (sum <= 1e-12)
        return 0.0;
    // A period without one energy centre (a pure tone peaks twice per cycle) leaves only the
    // window's rounding in A and B; its angle is arbitrary and would walk the marks through the
    // cycle, so such a period gives no offset.
    if (std::hypot(sumSin, sumCos) < kMinCentroidStrength * sum)
        return 0.0;
    return std::atan2(sumSin, sumCos) / (2.0 * std::numbers::pi) * p;
}

// Audio thread. Sets stop when the samples do not reach far enough yet.
PitchMark LeadInput::nextVoicedMark(double c, const PitchRecord& r, bool& stop) noexcept
{
    const float p = static_cast<float>(sampleRate) / r.pitchHz;
    const auto avail = static_cast<double>(written - 3);
    PitchMark mark{0.0, p, r.level, true, false};
    if (!lastVoiced)
    {
        // Onset: takes the highest low-passed sample within one period, starting half an unvoiced
        // step after c, then moves by the full offset to the energy centre. At 48 kHz and 200 Hz
        // the search runs from c + 120 to c + 360.
        const double from = c + 0.5 * unvoicedStep;
        // periodPhase reads up to half a period past the peak, so the samples must reach beyond
        // the search range. Stopping changes no state, and the next call retries from the same
        // mark.
        if (from + p + 1.6 * p > avail)
        {
            stop = true;
            return mark;
        }
        const auto lo = static_cast<std::int64_t>(std::ceil(from));
        const auto hi = std::max(lo, static_cast<std::int64_t>(std::floor(from + p)));
        std::int64_t best = lo;
        float bestValue = -1e30f;
        for (std::int64_t i = lo; i <= hi; ++i)
        {
            const float v = filtered[ringIndex(i)];
            if (v > bestValue)
            {
                bestValue = v;
                best = i;
            }
        }
        const double q = static_cast<double>(best) + periodPhase(static_cast<double>(best), p);
        // The energy centre can lie before the peak, even before c; the lower bound keeps marks
        // moving forward.
        mark.position = std::max(c + 0.3 * unvoicedStep, q);
        lastPeriod = 0.0;
        return mark;
    }

    // Predicts the next spacing, averaging in the last one when it roughly agrees with the pitch:
    // 236 and 240 give 238. An outlier or the 0 left by an onset is ignored.
    double e = p;
    if (lastPeriod > 0.8 * p && lastPeriod < 1.25 * p)
        e = (lastPeriod + p) * 0.5;
    const double t = c + e;
    const std::int64_t w = std::max<std::int64_t>(8, static_cast<std::int64_t>(0.5f * p));
    // Correlation works on whole samples; the fraction of c dropped here is added back once the
    // best position is known.
    const std::int64_t g = std::llrint(c);
    const auto lo = static_cast<std::int64_t>(std::ceil(t - 0.2 * p));
    const auto hi = static_cast<std::int64_t>(std::floor(t + 0.2 * p));
    if (static_cast<double>(hi + w) + 1.6 * p > avail)
    {
        stop = true;
        return mark;
    }
    double e1 = 0.0;
    for (std::int64_t k = -w; k <= w; ++k)
    {
        const double x = rawAt(g + k);
        e1 += x * x;
    }
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(correlations.size()), hi - lo + 1);
    std::int64_t bestJ = 0;
    double bestValue = -2.0;
    for (std::int64_t j = 0; j < n; ++j)
    {
        const std::int64_t d = lo + j;
        double x = 0.0;
        double e2 = 0.0;
        for (std::int64_t k = -w; k <= w; ++k)
        {
            const double b = rawAt(d + k);
            x += static_cast<double>(rawAt(g + k)) * b;
            e2 += b * b;
        }
        // Dividing by both energies makes the value independent of loudness, so a crescendo does
        // not favour later candidates. Silence gives 0, which fails the 0.3 test and leaves the
        // predicted position.
        const double value = e1 > 1e-12 && e2 > 1e-12 ? x / std::sqrt(e1 * e2) : 0.0;
        correlations[static_cast<std::size_t>(j)] = value;
        if (value > bestValue)
        {
            bestValue = value;
            bestJ = j;
        }
    }
    double q = t;
    if (n > 0 && bestValue >= 0.3)
    {
        q = static_cast<double>(lo + bestJ) + (c - static_cast<double>(g));
        // Fits a parabola through the best value and its neighbours for a fraction of a sample, so
        // the best must not be at either end. Values 0.8, 0.9 and 0.86 give -0.03 / -0.14, about
        // 0.21 samples later.
        if (bestJ > 0 && bestJ < n - 1)
        {
            const double a = correlations[static_cast<std::size_t>(bestJ - 1)];
            const double b = correlations[static_cast<std::size_t>(bestJ)];
            const double d3 = correlations[static_cast<std::size_t>(bestJ + 1)];
            const double curvature = a - 2.0 * b + d3;
            if (std::fabs(curvature) > 1e-12)
                q += std::clamp((a - d3) * 0.5 / curvature, -0.5, 0.5);
        }
    }
    // The pull toward the period's energy centre stops the marks drifting through the cycle, but
    // the centre of a real voice's period wanders from one period to the next: unbounded, the pull
    // would jitter the marks against their neighbours by a sample or more and cost the grains
    // their alignment. Limited to 0.05 samples a mark it still corrects a slow drift.
    q += std::clamp(0.05 * periodPhase(q, p), -0.05, 0.05);
    // At least 0.6 of a period is kept between marks; lastPeriod takes the spacing after this
    // bound, so the next prediction follows the real marks.
    mark.position = std::max(c + 0.6 * p, q);
    lastPeriod = mark.position - c;
    return mark;
}

// Audio thread.
void LeadInput::markPitch() noexcept
{
    if (lastRecord < 0 || marks.empty())
        return;
    const auto avail = static_cast<double>(written - 3);
    // The last position that pitchAt rounds to the newest record: with hop 192 and record 10, 1920
    // + 96 = 2016. Marks beyond it would use a pitch not yet analysed.
    const double limit = static_cast<double>(lastRecord) * hop + 0.5 * hop;
    double c = lastMark;
    // Too far behind, the walk skips ahead and starts as at an onset, because the previous period
    // is no longer adjacent.
    if (c < avail - static_cast<double>(kMaxMarkLag))
    {
        c = avail - static_cast<double>(kMaxMarkLag);
        lastVoiced = false;
    }
    // Bounds the work of one call and keeps it from overwriting marks it has just written.
    for (std::int64_t round = 0; round < kMarkCount; ++round)
    {
        const float s = lastVoiced ? lastStep : unvoicedStep;
        if (c + s > limit)
            break;
        const PitchRecord r = pitchAt(c);
        PitchMark mark;
        float step = unvoicedStep;
        if (!(r.pitchHz > 0.0f))
        {
            const double next = c + unvoicedStep;
            if (next + unvoicedStep > avail)
                break;
            // An unvoiced mark takes its level and breath flag from the hop it lands on, while a
            // voiced one uses the hop at the previous mark.
            const PitchRecord there = pitchAt(next);
            mark = PitchMark{next, unvoicedStep, there.level, false, there.weak != 0};
        }
        else
        {
            bool stop = false;
            mark = nextVoicedMark(c, r, stop);
            if (stop)
                break;
            step = mark.period;
        }
        marks[static_cast<std::size_t>(marksWritten & (kMarkCount - 1))] = mark;
        // Counts without wrapping; the newest mark sits at marksWritten - 1, masked.
        ++marksWritten;
        lastMark = mark.position;
        lastStep = step;
        lastVoiced = mark.voiced;
        c = mark.position;
    }
}

} // namespace torvalune
