/*
 * Lets one part be sung by reading another part's AI audio at shifted times and changed speed.
 * prepareCopy picks the usable source, builds a time map from the guide offsets and the pitch
 * ratio, marks where an alternative part should fill in, and derives a per-band timbre correction.
 * readCopy then resamples the source buffer through that map and blends in the alternative, while
 * readableCopySamples tells how far a source still being produced allows reading. The results live
 * in the part's PartCopy record, so prepareCopy has to run before the reads. The helpers only read
 * the shared CopyContext.
 */
#include "studio/slots/PartCopy.h"

#include "ai/TimbreProfile.h"
#include "engine/offline/OfflinePrerender.h"
#include "platform/Environment.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/dsp/StudioAiPrep.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace torvalune::studio {
namespace {

constexpr double kPitchFramesPerSecond = 100.0; // 10 ms frames
constexpr double kAiRate = 48000.0;
// One 10 ms pitch frame at 48 kHz; time map entry j therefore belongs to output sample 480 j.
constexpr int kSamplesPerPitchFrame = 480;
constexpr double kContentFramesPerSecond = 50.0;
constexpr float kAudibleLevel = 0.01f;

// The reader's kernel: 8 zero crossings, 512 steps each, cut-off at 0.9 of the Nyquist frequency.
constexpr int kKernelSteps = 512;
// 8 crossings of 512 steps end at index 4096, and one more entry lets the interpolation read index
// + 1 there.
constexpr int kKernelSize = 4098;
constexpr double kCutoff = 0.9;
// The cut-off stretches the kernel in time: 8 crossings cover 8 / 0.9, about 8.89 source samples,
// on each side.
constexpr double kReach = 8.0 / kCutoff; // samples either side of the read position

// Null covers three cases alike: no list, an index outside it (-1 included), and a part without a
// preparation.
const StudioAiPrep* prepOf(const CopyContext& context, int part)
{
    if (context.preps == nullptr || part < 0 || static_cast<std::size_t>(part) >= context.preps->size())
        return nullptr;
    return (*context.preps)[static_cast<std::size_t>(part)].get();
}

const StudioPart* partOf(const CopyContext& context, int part)
{
    if (context.parts == nullptr || part < 0 || static_cast<std::size_t>(part) >= context.parts->size())
        return nullptr;
    return &(*context.parts)[static_cast<std::size_t>(part)];
}

// The guide record of the part's slot: its own gated copy where one was made.
const PrerenderSlot* recordOf(const CopyContext& context, int part)
{
    if (const StudioAiPrep* prep = prepOf(context, part); prep != nullptr && prep->gatedRecord != nullptr)
        return prep->gatedRecord;
    const StudioPart* p = partOf(context, part);
    if (p == nullptr || context.records == nullptr || p->slot < 0 || p->slot >= 96)
        return nullptr;
    return context.records[p->slot];
}

// Row of a guide record at time t. Times before 0 use the first row and times past the end the
// last. `frames` must be at least 1, as frames - 1 would wrap around; the callers test for an
// empty vector first.
std::size_t recordFrame(double t, double frameRate, std::size_t frames)
{
    const double position = std::floor(std::max(0.0, t * frameRate));
    const double last = static_cast<double>(frames - 1);
    return static_cast<std::size_t>(std::min(position, last));
}

const std::vector<float>* pitchOf(const CopyContext& context, int part)
{
    const StudioAiPrep* prep = prepOf(context, part);
    return prep != nullptr ? &prep->pitch : nullptr;
}

// The alternative's share per frame: every marked frame spread over +-2 frames, then a 5-frame
// mean (indices inside 0 .. n only).
std::vector<float> alternativeWeights(const std::vector<std::uint8_t>& use)
{
    const long count = static_cast<long>(use.size());
    std::vector<float> weights(use.size(), 0.0f);
    if (std::find(use.begin(), use.end(), 1) == use.end())
        return weights;
    std::vector<float> spread(use.size(), 0.0f);
    for (long j = 0; j < count; ++j)
        for (long k = std::max(0L, j - 2); k <= std::min(count - 1, j + 2); ++k)
            if (use[static_cast<std::size_t>(k)] != 0)
            {
                spread[static_cast<std::size_t>(j)] = 1.0f;
                break;
            }
    for (long j = 0; j < count; ++j)
    {
        double sum = 0.0;
        int inside = 0;
        for (long k = std::max(0L, j - 2); k <= std::min(count - 1, j + 2); ++k)
        {
            sum += spread[static_cast<std::size_t>(k)];
            ++inside;
        }
        weights[static_cast<std::size_t>(j)] = static_cast<float>(sum / inside);
    }
    return weights;
}

// Computes, per band and frame, how the part's own singer differs from the singer or blend of
// singers being read. Part c must exist in context.parts, since its pointer is used at once. Each
// early return leaves copy.timbre as it was, which is empty after prepareCopy's reset.
// copy.source, copy.alternative and copy.altWeights must already be set.
void timbreCorrection(const CopyContext& context, int c, PartCopy& copy)
{
    const StudioPart& part = *partOf(context, c);
    const int frames = part.frameCount;
    const StudioPart* source = partOf(context, copy.source);
    const StudioPart* alternative = copy.alternative >= 0 ? partOf(context, copy.alternative) : nullptr;
    if (context.noTimbre || context.timbreStrength <= 0.0f || frames < 1 || context.profile == nullptr
        || source == nullptr || (copy.alternative >= 0 && alternative == nullptr))
        return;
    // The correction is made for unwarped envelopes only.
    if (part.tract != 1.0f || source->tract != 1.0f || (alternative != nullptr && alternative->tract != 1.0f))
        return;

    const auto n = static_cast<std::size_t>(frames);
    const long lastWeight = static_cast<long>(copy.altWeights.size()) - 1;
    const std::vector<std::int32_t>* classes = context.leadTimbreClasses;
    const long lastClass = classes != nullptr ? static_cast<long>(classes->size()) - 1 : -1;
    std::vector<float> raw(static_cast<std::size_t>(kMelBands) * n, 0.0f);
    std::array<float, kMelBands> own{}, fromSource{}, fromAlternative{};
    for (int k = 0; k < frames; ++k)
    {
        float w = 0.0f;
        if (alternative != nullptr && lastWeight >= 0)
        {
            // The weights are on the 10 ms grid, so the middle of shaping frame k is converted to
            // seconds and rounded to the nearest weight. Frames beyond the weights use the last
            // one.
            const long i = std::lround((kGridHop * k + kGridHop / 2) / kGridRate * kPitchFramesPerSecond);
            w = copy.altWeights[static_cast<std::size_t>(std::clamp(i, 0L, lastWeight))];
        }
        std::int32_t timbreClass = 0;
        if (lastClass >= 0)
        {
            // The classes follow the lead's 20 ms frames, so the part's lag is taken off first: a
            // part 0.1 s behind looks 5 classes earlier.
            const long i = std::lround((kGridHop * k / kGridRate - part.lagSeconds) * kContentFramesPerSecond);
            timbreClass = (*classes)[static_cast<std::size_t>(std::clamp(i, 0L, lastClass))];
        }
        const auto at = static_cast<std::size_t>(k);
        const float f0 = at < part.f0.size() ? part.f0[at] : 0.0f;
        const float loud = at < part.loudnessDb.size() ? part.loudnessDb[at] : 0.0f;
        // The envelopes are requested with the same class, pitch and loudness, so their difference
        // reflects the singers and not the note being sung.
        context.profile->envelope(part.singer, timbreClass, f0, loud, own.data());
        context.profile->envelope(source->singer, timbreClass, f0, loud, fromSource.data());
        // A weight above 0 occurs only when an alternative exists, so the pointer is valid here.
        // At weight 0 the array may hold an earlier frame's values, and the mix below does not
        // read it.
        if (w > 0.0f)
            context.profile->envelope(alternative->singer, timbreClass, f0, loud, fromAlternative.data());
        for (int b = 0; b < kMelBands; ++b)
        {
            float mixed = fromSource[static_cast<std::size_t>(b)];
            if (w > 0.0f)
                mixed = (1.0f - w) * mixed + w * fromAlternative[static_cast<std::size_t>(b)];
            raw[static_cast<std::size_t>(b) * n + at] = own[static_cast<std::size_t>(b)] - mixed;
        }
    }

    // Smooths each band over up to 5 frames and scales it by the strength. The unsmoothed values
    // stay in `raw` because the neighbouring frames still need them; at the ends the sum is
    // divided by the frames actually present.
    copy.timbre.assign(raw.size(), 0.0f);
    for (int b = 0; b < kMelBands; ++b)
    {
        const float* row = raw.data() + static_cast<std::size_t>(b) * n;
        float* out = copy.timbre.data() + static_cast<std::size_t>(b) * n;
        for (int k = 0; k < frames; ++k)
        {
            double sum = 0.0;
            int inside = 0;
            for (int q = std::max(0, k - 2); q <= std::min(frames - 1, k + 2); ++q)
            {
                sum += row[q];
                ++inside;
            }
            out[k] = static_cast<float>(context.timbreStrength * sum / inside);
        }
    }
}

} // namespace

void PartCopy::reset()
{
    *this = PartCopy{};
}

void readCopyEnvironment(CopyContext& context)
{
    // Presence alone counts for these two switches, so setting one to 0 or to an empty text also
    // turns it on. The strength differs: unset or empty keeps 0.5.
    context.oldRead = platform::environmentVariable("TORVALUNE_STUDIO_AI_OLD_READ").has_value();
    context.noTimbre = platform::environmentVariable("TORVALUNE_STUDIO_AI_NO_TIMBRE").has_value();
    context.timbreStrength = 0.5f;
    const auto strength = platform::environmentVariable("TORVALUNE_STUDIO_AI_TIMBRE");
    if (strength && !strength->empty())
        context.timbreStrength = static_cast<float>(platform::switchNumber(strength->c_str(), 0.0, 1.0, 0.5));
}

double leadOffsetAt(const CopyContext& context, int part, double t)
{
    const StudioAiPrep* prep = prepOf(context, part);
    if (prep == nullptr || !prep->leadWords)
        return 0.0;
    const PrerenderSlot* record = recordOf(context, part);
    if (record == nullptr || record->lag.empty() || !(record->rowsPerSecond > 0.0))
        return 0.0;
    const std::size_t j = recordFrame(t, record->rowsPerSecond, record->lag.size());
    // The record's lag is in samples at the render rate: 4800 at 48000 Hz is 0.1 s, from which the
    // preparation's own lead shift is subtracted.
    return record->lag[j] / context.sampleRate - prep->leadShift;
}

double sourceTimeFor(const CopyContext& context, int a, int b, double x)
{
    // Removing a's offset gives the lead's time. b's offset depends on b's own time, which is the
    // unknown, so it is looked up at the lead's time first and again at the time this yields. With
    // constant offsets of 0.05 s for a and 0.02 s for b, x = 1.00 becomes 0.95 and then 0.97.
    const double moment = x - leadOffsetAt(context, a, x);
    return moment + leadOffsetAt(context, b, moment + leadOffsetAt(context, b, moment));
}

bool isGuideAudible(const CopyContext& context, int part, double t)
{
    const PrerenderSlot* record = recordOf(context, part);
    if (record == nullptr || record->level.empty() || !(record->rowsPerSecond > 0.0))
        return true;
    const std::size_t j = recordFrame(t, record->rowsPerSecond, record->level.size());
    // A record whose consonant list is shorter than its level list counts as having no consonant
    // in the rows beyond it. A consonant row is reported as not audible even at a high level.
    const bool consonant = j < record->consonant.size() && record->consonant[j] != 0;
    return record->level[j] >= kAudibleLevel && !consonant;
}

// Walks through the copy's pitch frames and advances the source time by 0.01 s times a reading
// rate. Reading faster raises the pitch, so the rate mostly follows the ratio of the two pitches,
// while the distance to sourceTimeFor's target pulls it back into time. In each branch the rate is
// between 0.5 and 2, so the map always rises, as the bisection in readableCopySamples requires. A
// copy without pitch frames gets a single entry.
std::vector<double> copyTimeMap(const CopyContext& context, int copy, int source)
{
    static const std::vector<float> none;
    const std::vector<float>* own = pitchOf(context, copy);
    const std::vector<float>& fc = own != nullptr ? *own : none;
    const std::vector<float>* theirs = pitchOf(context, source);
    const std::vector<float>& fs = theirs != nullptr ? *theirs : none;
    const std::size_t n = fc.size();

    std::vector<double> map(n + 1);
    double t = sourceTimeFor(context, copy, source, 0.0);
    for (std::size_t j = 0;; ++j)
    {
        // The map has one entry more than there are pitch frames, so the last time is stored and
        // the loop left before fc[n] would be read.
        map[j] = t;
        if (j == n)
            break;
        const double target = sourceTimeFor(context, copy, source, 0.01 * static_cast<double>(j));
        const double err = target - t;
        const long at = std::lround(kPitchFramesPerSecond * t);
        const float sourcePitch = at >= 0 && static_cast<std::size_t>(at) < fs.size() ? fs[static_cast<std::size_t>(at)] : 0.0f;
        // 0 stands for no usable ratio, when either side has no pitch or the source time lies
        // outside its pitch list. It falls into the branches that steer by time alone.
        const double ratio = fc[j] > 0.0f && sourcePitch > 0.0f ? static_cast<double>(fc[j]) / sourcePitch : 0.0;

        double rate;
        if (!context.oldRead)
        {
            // Within about 3 semitones the pitch ratio leads, and timing may bend it by at most
            // 0.3 percent, a limit reached at 1.5 ms of error. An error of 1 ms gives ratio times
            // 1.002.
            if (ratio > 0.84 && ratio < 1.19)
                rate = ratio * (1.0 + std::clamp(2.0 * err, -0.003, 0.003));
            else if (ratio <= 0.5 || ratio >= 2.0 || std::fabs(err) >= 0.06)
            {
                // Here timing leads. While the source sounds, the speed may change by a quarter at
                // most; in its silences and consonants it may halve or double, so most of the
                // catching up can happen there. An error of 0.02 s gives e = 0.4, hence rate 1.25
                // when audible and 1.4 otherwise.
                const double e = err / 0.05;
                rate = isGuideAudible(context, source, t) ? 1.0 + std::clamp(e, -0.25, 0.25) : 1.0 + std::clamp(e, -0.5, 1.0);
            }
            else
                rate = ratio;
        }
        else if (ratio <= 0.89 || ratio >= 1.12 || std::fabs(err) >= 0.05)
            rate = 1.0 + std::clamp(err / 0.05, -0.08, 0.08);
        else
            rate = ratio * (1.0 + std::clamp(2.0 * err, -0.003, 0.003));
        t += 0.01 * rate;
    }
    return map;
}

bool prepareCopy(const CopyContext& context, int c, bool sourceUsable, bool alternativeUsable)
{
    PartCopy& copy = (*context.copies)[static_cast<std::size_t>(c)];
    auto planned = [c](const std::vector<std::int32_t>* list) {
        return list != nullptr && static_cast<std::size_t>(c) < list->size() ? (*list)[static_cast<std::size_t>(c)] : -1;
    };
    const std::int32_t plannedSource = planned(context.plannedSource);
    const std::int32_t plannedAlternative = planned(context.plannedAlternative);
    const bool sourceOk = sourceUsable && plannedSource >= 0;
    const bool alternativeOk = alternativeUsable && plannedAlternative >= 0;
    // With source 3 and alternative 5 planned, both usable gives 3 and 5, a lone usable source
    // gives 3 and -1, and a lone usable alternative is promoted to source, giving 5 and -1. With
    // neither, the record is emptied and the call returns false.
    const std::int32_t source = sourceOk ? plannedSource : (alternativeOk ? plannedAlternative : -1);
    const std::int32_t alternative = sourceOk && alternativeOk ? plannedAlternative : -1;

    const StudioAiPrep* prep = prepOf(context, c);
    if (source < 0 || prep == nullptr)
    {
        copy.reset();
        return false;
    }
    // Only the part numbers are compared. After a change to the pitch, guide records or timbre
    // settings the record has to be reset first, or the old map, weights and correction stay in
    // use.
    if (copy.source == source && copy.alternative == alternative && !copy.timeMap.empty())
        return true;

    copy.reset();
    copy.source = source;
    copy.alternative = alternative;
    copy.timeMap = copyTimeMap(context, c, source);
    const std::size_t frames = copy.timeMap.size();
    copy.altWeights.assign(frames, 0.0f);

    if (alternative >= 0)
    {
        copy.altTimeMap = copyTimeMap(context, c, alternative);
        std::vector<std::uint8_t> use(frames, 0);
        // The alternative is wanted where the copy should sound, the source is silent at the time
        // it would be read, and the alternative sounds at its own mapped time. Each part is
        // therefore asked at a different time for the same j.
        for (std::size_t j = 0; j < frames; ++j)
            use[j] = isGuideAudible(context, c, 0.01 * static_cast<double>(j))
                             && !isGuideAudible(context, source, copy.timeMap[j])
                             && isGuideAudible(context, alternative, copy.altTimeMap[j])
                         ? 1
                         : 0;
        copy.altWeights = alternativeWeights(use);
    }

    // Comes last because it mixes the two singers by the weights set above.
    timbreCorrection(context, c, copy);
    return true;
}

const std::vector<float>& copyReaderKernel()
{
    static const std::vector<float> kernel = [] {
        // pi as the single-precision value and I0(6.5) as the kernel was made with.
        const double pi = 3.1415927410125732;
        const double i0Beta = 106.29285824399558;
        auto besselI0 = [](double z) {
            double sum = 0.0;
            double term = 1.0; // (z / 2)^k / k!
            for (int k = 0; k < 30; ++k)
            {
                if (k > 0)
                    term *= (z / 2.0) / k;
                sum += term * term;
            }
            return sum;
        };
        // Entry 0 is 1, since the sinc and the normalised window are both 1 there; the small-u
        // test avoids dividing 0 by 0. At index 4096 r reaches 1, so the last two entries are 0
        // and interpolation fades out at the kernel's edge.
        std::vector<float> table(kKernelSize, 0.0f);
        for (int i = 0; i < kKernelSize; ++i)
        {
            const double u = static_cast<double>(i) / kKernelSteps;
            const double sinc = u < 1e-9 ? 1.0 : std::sin(pi * u) / (pi * u);
            const double r = u / 8.0;
            const double window = r < 1.0 ? besselI0(6.5 * std::sqrt(1.0 - r * r)) / i0Beta : 0.0;
            table[static_cast<std::size_t>(i)] = static_cast<float>(sinc * window);
        }
        return table;
    }();
    return kernel;
}

// Without a buffer or with fewer than two map entries the result is silence of the requested
// length. Near a buffer's ends the taps outside it are left out and the rest is not rescaled,
// which equals reading zeros there.
std::vector<float> readThroughTimeMap(const float* source, std::int64_t base, std::int64_t count,
                                      const std::vector<double>& map, std::int64_t from, std::int64_t to)
{
    std::vector<float> out(static_cast<std::size_t>(to > from ? to - from : 0), 0.0f);
    if (map.size() < 2 || source == nullptr || count <= 0 || from >= to)
        return out;
    const float* kernel = copyReaderKernel().data();
    const long lastSegment = static_cast<long>(map.size()) - 2;
    const std::int64_t end = base + count;
    const double step = kKernelSteps * kCutoff; // kernel index per source sample of distance
    for (std::int64_t m = from; m < to; ++m)
    {
        const double e = static_cast<double>(m) / kSamplesPerPitchFrame;
        // The segment is clamped but e - i is not, so output past the map continues at the speed
        // of its last segment. Sample 720 has e = 1.5 and lies halfway between entries 1 and 2;
        // with times 0.02 and 0.03 s, x is 1200 and the taps are 1192 to 1208.
        const long i = std::max(0L, std::min(static_cast<long>(std::floor(e)), lastSegment));
        const double x = kAiRate * (map[static_cast<std::size_t>(i)] + (e - i) * (map[static_cast<std::size_t>(i) + 1] - map[static_cast<std::size_t>(i)]));
        const std::int64_t first = std::max<std::int64_t>(base, static_cast<std::int64_t>(std::ceil(x - kReach)));
        const std::int64_t last = std::min<std::int64_t>(end - 1, static_cast<std::int64_t>(std::floor(x + kReach)));
        if (first > last)
            continue;
        // Taps at or left of x, then right of it; the kernel index moves by `step` per tap.
        const std::int64_t middle = std::min<std::int64_t>(last, static_cast<std::int64_t>(std::floor(x)));
        double sum = 0.0;
        // Distance from x in kernel steps, kept positive on both sides because the table holds
        // only half of the symmetric kernel. It falls towards x in the first loop and grows in the
        // second, which is why an index past the table is skipped there but ends the loop here
        // below.
        double position = step * (x - static_cast<double>(first));
        const float* sample = source + (first - base);
        for (std::int64_t q = first; q <= middle; ++q, position -= step, ++sample)
        {
            const auto index = static_cast<int>(position);
            if (index + 1 >= kKernelSize)
                continue;
            const float fraction = static_cast<float>(position - index);
            sum += *sample * (kernel[index] + fraction * (kernel[index + 1] - kernel[index]));
        }
        const std::int64_t right = std::max(first, middle + 1);
        position = step * (static_cast<double>(right) - x);
        sample = source + (right - base);
        for (std::int64_t q = right; q <= last; ++q, position += step, ++sample)
        {
            const auto index = static_cast<int>(position);
            if (index + 1 >= kKernelSize)
                break;
            const float fraction = static_cast<float>(position - index);
            sum += *sample * (kernel[index] + fraction * (kernel[index + 1] - kernel[index]));
        }
        // A low-pass at 0.9 of Nyquist needs its taps scaled by 0.9 to pass a steady signal at
        // about unit gain.
        out[static_cast<std::size_t>(m - from)] = static_cast<float>(kCutoff * sum);
    }
    return out;
}

std::vector<float> readCopy(const PartCopy& copy, const float* source, std::int64_t sourceBase, std::int64_t sourceCount,
                            const float* alternative, std::int64_t alternativeBase, std::int64_t alternativeCount,
                            std::int64_t from, std::int64_t to)
{
    std::vector<float> out = readThroughTimeMap(source, sourceBase, sourceCount, copy.timeMap, from, to);
    const std::vector<float>& weights = copy.altWeights;
    if (copy.alternative < 0 || alternative == nullptr || weights.size() < 2)
        return out;
    const std::int64_t lastWeight = static_cast<std::int64_t>(weights.size()) - 1;
    const std::int64_t f0 = std::clamp<std::int64_t>(from / kSamplesPerPitchFrame, 0, lastWeight);
    const std::int64_t f1 = std::clamp<std::int64_t>(to / kSamplesPerPitchFrame + 1, 0, lastWeight);
    // Leaves early when no weight in the requested range is above 0, so the caller gets the plain
    // source read.
    if (f1 < f0 || std::none_of(weights.begin() + f0, weights.begin() + f1 + 1, [](float w) { return w > 0.0f; }))
        return out;

    // Where both weights of a frame are 0 the blend leaves the source's samples as they are, so
    // the alternative is read only over the runs of frames that use it.
    auto used = [&weights, lastWeight](std::int64_t m) {
        const std::int64_t i = std::clamp<std::int64_t>(m / kSamplesPerPitchFrame, 0, lastWeight - 1);
        return weights[static_cast<std::size_t>(i)] != 0.0f || weights[static_cast<std::size_t>(i) + 1] != 0.0f;
    };
    std::int64_t m = from;
    while (m < to)
    {
        if (!used(m))
        {
            // Usage changes only at frame borders, so the scan jumps from border to border: from
            // sample 1000 it goes to 1440. The run search below advances the same way.
            m = std::min(to, (m / kSamplesPerPitchFrame + 1) * kSamplesPerPitchFrame);
            continue;
        }
        std::int64_t runEnd = m;
        while (runEnd < to && used(runEnd))
            runEnd = std::min(to, (runEnd / kSamplesPerPitchFrame + 1) * kSamplesPerPitchFrame);
        const std::vector<float> alt =
            readThroughTimeMap(alternative, alternativeBase, alternativeCount, copy.altTimeMap, m, runEnd);
        for (std::int64_t k = m; k < runEnd; ++k)
        {
            const double p = static_cast<double>(k) / kSamplesPerPitchFrame;
            const std::int64_t i = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(p)), 0, lastWeight - 1);
            // Linear between two frame weights, and held at the last weight beyond the end. With
            // weights 0.2 and 0.4 at frames 2 and 3, sample 1200 has p = 2.5 and w = 0.3, so the
            // output is 0.3 of the alternative plus 0.7 of the source.
            const double w = weights[static_cast<std::size_t>(i)]
                             + std::min(p - static_cast<double>(i), 1.0) * (weights[static_cast<std::size_t>(i) + 1] - weights[static_cast<std::size_t>(i)]);
            const auto at = static_cast<std::size_t>(k - from);
            out[at] = static_cast<float>(w * alt[static_cast<std::size_t>(k - m)] + (1.0 - w) * out[at]);
        }
        m = runEnd;
    }
    return out;
}

std::vector<float> readCopy(const CopyContext& context, int part, const float* source, std::int64_t sourceBase,
                            std::int64_t sourceCount, const float* alternative, std::int64_t alternativeBase,
                            std::int64_t alternativeCount, std::int64_t from, std::int64_t to)
{
    // `part` must be a valid index into context.copies. A record that was reset has no time map
    // and reads as silence.
    return readCopy((*context.copies)[static_cast<std::size_t>(part)], source, sourceBase, sourceCount, alternative,
                    alternativeBase, alternativeCount, from, to);
}

std::int64_t readableCopySamples(const std::vector<double>& map, std::int64_t sourceProduced)
{
    const std::int64_t n = static_cast<std::int64_t>(map.size()) - 1;
    if (n <= 0)
        return 0;
    // The kernel reaches less than 9 samples past the read position, so holding back 16 keeps its
    // taps within what has been produced.
    const double x = static_cast<double>(sourceProduced - 16) / kAiRate;
    if (x < map[1])
        return 0;
    // The map rises, so the last entry at or below x is found by bisection.
    const auto above = std::upper_bound(map.begin(), map.end(), x);
    // Rounds down to whole frames. With an unshifted map and 1440 samples produced, x is about
    // 0.0297 s, the last entry not above it is entry 2 at 0.02 s, and 960 samples can be read.
    return static_cast<std::int64_t>(above - map.begin() - 1) * kSamplesPerPitchFrame;
}

} // namespace torvalune::studio
