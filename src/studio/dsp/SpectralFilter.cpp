/*
 * Applies a time-varying gain curve to a signal through windowed transforms. For each frame the
 * log gains are read from the target grid, spread from mel bands to bins, exponentiated,
 * optionally corrected for high notes, multiplied into the spectrum and overlap-added. The
 * correction carries smoothed state from frame to frame, so a call must take its frames in time
 * order. Gains are worked out for bins 0 to kHalf and then mirrored onto the upper half. The
 * window is applied before the forward transform and again after the inverse, which is why the
 * last step divides by a sum of squared windows.
 */
#include "studio/dsp/SpectralFilter.h"

#include "settings/HashCombine.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/render/StudioHelpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvalune::studio {
namespace {

constexpr int kHalf = kGridFrameSize / 2; // 1024
constexpr int kLastBand = kMelBands - 1;

// Has zero slope at x = 0 and x = 1, so a weight built on it has no kink there. Callers clamp x
// first: outside that range the cubic turns back, and x = 2 gives -4.
double smoothStep(double x)
{
    return x * x * (3.0 - 2.0 * x);
}

// Where each transform bin sits between the mel band centres at one sample rate.
struct BinMap
{
    std::array<int, kGridBins> band{};
    std::array<double, kGridBins> fraction{};
};

// edges[j + 1] serves as the centre of band j. A bin between two centres gets the lower band and
// its share of the way to the upper one; a bin below the first centre gets band 0 with fraction 0,
// so nothing is extrapolated.
BinMap makeBinMap(double sampleRate)
{
    const MelBandTable& mel = melBandTable();
    BinMap map;
    for (int k = 0; k < kGridBins; ++k)
    {
        const double f = sampleRate * k / kGridFrameSize;
        int j = 0;
        while (j < kLastBand && mel.edges[j + 2] < f)
            ++j;
        double fraction;
        // A bin exactly on the upper centre gets 1, which is all of band j + 1. For the last band
        // the fraction goes unused, since spectralFilter reads that band's value directly.
        if (j == kLastBand || f >= mel.edges[std::min(j + 2, kMelBands)])
            fraction = 1.0;
        else if (f <= mel.edges[j + 1])
            fraction = 0.0;
        else
            fraction = (f - mel.edges[j + 1]) / (mel.edges[j + 2] - mel.edges[j + 1]);
        map.band[k] = j;
        map.fraction[k] = fraction;
    }
    return map;
}

// The high-note correction's state over one call: the measured runs and the smoothed amounts.
class HighNoteCorrection
{
public:
    // The smoothing factors are per-frame steps of one-pole averages with time constants of 0.15 s
    // and 1 s, derived from the hop so that the response in seconds does not depend on the rate.
    // At 44100 Hz a hop lasts 11.6 ms, giving about 0.074 for fast_ and 0.0115 for slow_.
    HighNoteCorrection(double sampleRate, float popPreference, HighNoteStats* stats)
        : sampleRate_(sampleRate), binWidth_(sampleRate / kGridFrameSize),
          pop_(std::clamp(static_cast<double>(popPreference), 0.0, 1.0)),
          fast_(1.0 - std::exp(-(kGridHop / sampleRate) / 0.15)), slow_(1.0 - std::exp(-(kGridHop / sampleRate) / 1.0)),
          stats_(stats)
    {
    }

    // Changes the frame's bin gains; re and im hold the analysed frame.
    void apply(double frameF0, const float* re, const float* im, std::array<double, kGridBins>& gain)
    {
        // The magnitudes only where a measure or a reshape reads them: most frames of lower
        // parts need neither.
        const auto magnitudes = [&] {
            int k = 0;
#if defined(__SSE2__)
            // Two bins at a time; the vector square root rounds as the scalar one does.
            for (; k + 2 <= kGridBins; k += 2)
            {
                // Reads just two floats, so the last pair stays inside the arrays, and widens them
                // so the squares are summed in double as in the scalar loop.
                const __m128d r = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(re + k))));
                const __m128d i = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(im + k))));
                _mm_storeu_pd(magnitude_.data() + k, _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(i, i))));
            }
#endif
            for (; k < kGridBins; ++k)
                magnitude_[k] = std::sqrt(static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k]);
        };
        double wantedLift = 0.0;
        double wantedFall = 0.0;
        // 280 Hz is about MIDI 61.2, a little under the 62 where highNoteWeight leaves 0, so
        // measure still returns early for notes in between.
        const bool measuring = frameF0 > 280.0;
        if (measuring)
        {
            magnitudes();
            measure(frameF0, gain, wantedLift, wantedFall);
        }

        // Unmeasured frames have wanted values of 0 and still take this step, so a correction
        // fades out instead of stopping at once: at 44100 Hz a lift of 6 dB drops to about 5.55
        // after one such frame.
        fall_ += (wantedFall - fall_) * fast_;
        lift_ += (wantedLift - lift_) * fast_;
        if ((fall_ > 0.01 || lift_ > 0.01) && frameF0 > 0.0)
        {
            // A frame at or below 280 Hz gets here only while an earlier correction is fading, and
            // magnitude_ does not hold its values yet.
            if (!measuring)
                magnitudes();
            reshape(frameF0, gain);
        }
    }

private:
    // Leaves the wanted amounts at the caller's 0 when the note's weight is 0, fewer than five
    // harmonics fit or the frame does not look harmonic. Those exits come before the running
    // averages and the statistics, so such frames touch neither. Levels are taken with the target
    // gains applied, so the correction judges the sound the filter is about to make.
    void measure(double f0, const std::array<double, kGridBins>& gain, double& wantedLift, double& wantedFall)
    {
        const double pitch = 69.0 + 12.0 * std::log2(f0 / 440.0);
        const double weight = highNoteWeight(pitch);

        std::array<double, kGridBins> shaped{};
        for (int k = 0; k < kGridBins; ++k)
            shaped[k] = magnitude_[k] * gain[k];

        std::array<double, 8> level{};
        int count = 0;
        // Takes the peak within a quarter of f0 on either side of each harmonic. For 440 Hz at a
        // rate of 44100 Hz a bin is 21.5 Hz wide, so harmonic 1 spans 330 to 550 Hz, bins 16 to
        // 25.
        for (int n = 1; n <= 8; ++n)
        {
            const double upper = f0 * (n + 0.25);
            const int hi = static_cast<int>(std::floor(upper / binWidth_));
            // Later harmonics lie higher still, so stopping here leaves no gaps in level, and the
            // slope fit can take i + 1 as the harmonic number.
            if (hi >= kHalf || upper > 0.45 * sampleRate_)
                break;
            const int lo = std::max(1, static_cast<int>(std::ceil(f0 * (n - 0.25) / binWidth_)));
            double peak = 0.0;
            for (int l = lo; l <= hi; ++l)
                peak = std::max(peak, shaped[l]);
            // The small offset keeps a silent band finite, at -180 dB.
            level[count++] = 20.0 * std::log10(peak + 1e-9);
        }
        if (count < 5 || weight <= 0.0)
            return;

        const long troughBin = std::lround(1.5 * f0 / binWidth_);
        const double trough = troughBin >= 1 && troughBin <= kHalf ? 20.0 * std::log10(shaped[troughBin] + 1e-9) : 0.0;
        const double loudest = *std::max_element(level.begin(), level.begin() + count);
        // One of the first two harmonics must stand at least 15 dB above the dip halfway between
        // them, and the first must be less than 30 dB below the loudest. With a dip at -60 dB and
        // levels of -50 and -40, the second harmonic passes the first test by standing 20 dB
        // clear.
        if (!(level[0] - trough >= 15.0 || level[1] - trough >= 15.0) || !(loudest - 30.0 < level[0]))
            return;

        // Least-squares slope of the levels over log2 of the harmonic number: dB per octave.
        double sx = 0.0, sxx = 0.0, sy = 0.0, sxy = 0.0;
        for (int i = 0; i < count; ++i)
        {
            // Harmonics 1, 2, 4 and 8 lie at 0, 1, 2 and 3 octaves, so levels dropping 12 dB per
            // doubling give a slope of -12.
            const double x = std::log2(static_cast<double>(i + 1));
            sx += x;
            sxx += x * x;
            sy += level[i];
            sxy += x * level[i];
        }
        const double denominator = std::max(count * sxx - sx * sx, 1e-9);
        const double measuredFall = (count * sxy - sx * sy) / denominator;
        const double measuredH1H2 = level[0] - level[1];

        // The limits bound how far one odd frame can move the running averages; the statistics
        // below take the raw values.
        const double clampedH = std::clamp(measuredH1H2, -20.0, 25.0);
        const double clampedS = std::clamp(measuredFall, -30.0, 5.0);
        // The first measured frame seeds the averages. Starting them from 0 would leave them far
        // off for about a second, given their time constant.
        if (!measuredBefore_)
        {
            runH_ = clampedH;
            runS_ = clampedS;
            measuredBefore_ = true;
        }
        else
        {
            runH_ += (clampedH - runH_) * slow_;
            runS_ += (clampedS - runS_) * slow_;
        }

        const HighNoteTargets targets = highNoteTargets(pitch);
        const double targetH = targets.otherH1H2 + (targets.popH1H2 - targets.otherH1H2) * pop_;
        const double targetFall = targets.otherFall + (targets.popFall - targets.otherFall) * pop_;
        // The wanted fall is how much flatter the running slope is than the target, past a margin
        // of 2 dB per octave, and at most 5. At MIDI 72 with pop_ at 0 the target is -12.5, so a
        // run of -8 gives -8 - (-10.5) = 2.5.
        const double extra = std::clamp(runS_ - (targetFall + 2.0), 0.0, 5.0);
        // The second harmonic is one octave up, so the extra fall already lowers it by that many
        // dB and counts toward the target. With runH_ at -1 and a target of 5.1, the need is 5.1 -
        // (-1 + 2.5) = 3.6.
        const double need = targetH - (runH_ + extra);
        // No lift up to a need of 2, then twice the excess, then the full need from 4 on; a need
        // of 3.6 gives 3.2. The inner max keeps the upper bound at or above the lower, as
        // std::clamp requires.
        const double lift = std::clamp(2.0 * (need - 2.0), 0.0, std::max(need, 0.0));
        wantedLift = weight * std::min(lift, 12.0);
        wantedFall = weight * extra;

        if (stats_ != nullptr)
        {
            ++stats_->frames;
            if (wantedFall > 0.05 || wantedLift > 0.05)
                ++stats_->corrected;
            stats_->extraFall += wantedFall;
            stats_->lift += wantedLift;
            stats_->measuredH1H2 += measuredH1H2;
            stats_->measuredFall += measuredFall;
            stats_->runH1H2 += runH_;
            stats_->runFall += runS_;
            stats_->targetH1H2 += targetH;
        }
    }

    // Lifts the first harmonic and tilts the upper ones, then restores the frame's power.
    void reshape(double f0, std::array<double, kGridBins>& gain) const
    {
        constexpr double twoPi = 6.283185307179586;
        double before = 0.0;
        double after = 0.0;
        // Bin 0 stays out of the shaping and of both power sums, but takes the common scale at the
        // end.
        for (int k = 1; k <= kHalf; ++k)
        {
            const double shapedBefore = gain[k] * magnitude_[k];
            before += shapedBefore * shapedBefore;
            const double harmonic = k * binWidth_ / f0;
            double window;
            // The lift fades in from 0.4 to 0.6 of f0, holds to 1.3 and follows half a cosine
            // period down to 0 at 1.8, so the second harmonic gets none of it.
            if (harmonic < 0.6)
                window = smoothStep(std::clamp((harmonic - 0.4) / 0.2, 0.0, 1.0));
            else if (harmonic <= 1.3)
                window = 1.0;
            else if (harmonic < 1.8)
                window = 0.5 + 0.5 * std::cos(twoPi * (harmonic - 1.3));
            else
                window = 0.0;
            // The fall starts at f0 and grows by fall_ with each octave. With lift_ at 3 and fall_
            // at 2, harmonic 1 changes by +3 dB, harmonic 2 by -2 and harmonic 4 by -4.
            const double changeDb = window * lift_ - fall_ * std::log2(std::max(harmonic, 1.0));
            gain[k] *= std::pow(10.0, changeDb / 20.0);
            const double shapedAfter = gain[k] * magnitude_[k];
            after += shapedAfter * shapedAfter;
        }
        // Power goes with the square of the gain, hence the root: a frame whose power grew
        // fourfold is scaled by 0.5. A frame with almost no power left skips this, as the quotient
        // could become huge.
        if (after > 1e-20)
        {
            const double scale = std::sqrt(before / after);
            for (double& g : gain)
                g *= scale;
        }
    }

    double sampleRate_;
    double binWidth_;
    double pop_;
    double fast_;
    double slow_;
    HighNoteStats* stats_;
    std::array<double, kGridBins> magnitude_{};
    bool measuredBefore_ = false;
    double runH_ = 0.0;
    double runS_ = 0.0;
    double fall_ = 0.0;
    double lift_ = 0.0;
};

} // namespace

// The two pieces meet at 72 with 4.8, 5.1, -7.6 and -12.5, so a glide across it makes no jump;
// keep them equal there when changing either. The values follow the field order of
// HighNoteTargets. At 69, u is 0.5 and gives 4.0, 5.1, -8.45 and -11.85.
HighNoteTargets highNoteTargets(double midi)
{
    const double u = std::clamp((midi - 66.0) / 6.0, 0.0, 1.0);
    const double v = std::clamp((midi - 72.0) / 6.0, 0.0, 1.0);
    if (midi < 72.0)
        return {3.2 + 1.6 * u, 5.1, -9.3 + 1.7 * u, -11.2 - 1.3 * u};
    return {4.8 + 0.2 * v, 5.1 + 0.9 * v, -7.6 - 4.5 * v, -12.5 - 5.6 * v};
}

double highNoteWeight(double midi)
{
    return smoothStep(std::clamp((midi - 62.0) / 5.0, 0.0, 1.0));
}

// Setting the lowest bit also keeps the seed from being 0, which spectralFilter takes to mean no
// phase step.
std::uint64_t partPhaseSeed(std::uint64_t arrangementSeed, int slot)
{
    // "PART"
    return hashCombine3(arrangementSeed, 0x50415254u, static_cast<std::uint64_t>(slot)) | 1u;
}

// Points are drawn from low to high frequency, one generator step each, so a seed gives the same
// angle at a given frequency whatever the rate.
std::vector<float> phaseCurve(std::uint64_t seed, double sampleRate)
{
    // pi as the single-precision value the curves were made with.
    const double pi = static_cast<double>(3.1415927f);
    const int c = static_cast<int>(std::ceil(sampleRate * 0.5 / 200.0));
    // At 44100 Hz c is 111 and the last point 113. The highest bin read, 1023, falls between
    // points 110 and 111 and needs points up to 112, so the table covers it.
    const int lastPoint = std::max(c + 2, 0);
    std::vector<double> points(static_cast<std::size_t>(lastPoint) + 1, 0.0);

    const std::uint64_t x = seed ^ (0x06D4CF77CFC99B31ull + (seed << 6) + (seed >> 2));
    std::uint64_t state = splitmixSeed(mix64(x));
    for (int i = 1; i <= lastPoint; ++i)
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The top 24 bits give r from 0 to 16777215, so a point lies in [-pi, pi).
        const std::uint64_t r = (state * 0x2545F4914F6CDD1Dull) >> 40;
        points[static_cast<std::size_t>(i)] = (2.0 * static_cast<double>(r) / 16777216.0 - 1.0) * pi;
    }

    auto point = [&points, lastPoint](long j) { return points[static_cast<std::size_t>(std::clamp<long>(j, 0, lastPoint))]; };
    std::vector<float> curve(kGridBins, 0.0f);
    // Bins 0 and kHalf keep angle 0. Each is its own mirror, so a real signal has no imaginary
    // part there and a turn would add one.
    for (int k = 1; k < kHalf; ++k)
    {
        // Bin 100 at 44100 Hz is at 2153.3 Hz, so q is 10.77: the value lies 0.77 of the way from
        // point 10 to point 11, with points 9 and 12 shaping the bend.
        const double q = (k * sampleRate / kGridFrameSize) / 200.0;
        const long j = static_cast<long>(std::floor(q));
        const double t = q - static_cast<double>(j);
        const double p0 = point(j - 1), p1 = point(j), p2 = point(j + 1), p3 = point(j + 2);
        const double value = 0.5 * (2.0 * p1 + (p2 - p0) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t * t
                                    + (3.0 * p1 - p0 - 3.0 * p2 + p3) * t * t * t);
        curve[static_cast<std::size_t>(k)] = static_cast<float>(value);
    }
    return curve;
}

// out[m] = x[m] x window[m] over one frame, four products at a time (each the scalar product).
void windowFrame(const float* x, const float* window, float* out) noexcept
{
    int m = 0;
#if defined(__SSE2__)
    // Unaligned loads and stores accept any position in the input; without SSE2 the scalar loop
    // below does the whole frame.
    for (; m + 4 <= kGridFrameSize; m += 4)
        _mm_storeu_ps(out + m, _mm_mul_ps(_mm_loadu_ps(x + m), _mm_loadu_ps(window + m)));
#endif
    for (; m < kGridFrameSize; ++m)
        out[m] = x[m] * window[m];
}

// acc[m] += frame[m] x window[m] over one frame, in the scalar order.
void overlapAddFrame(const float* frame, const float* window, float* acc) noexcept
{
    int m = 0;
#if defined(__SSE2__)
    for (; m + 4 <= kGridFrameSize; m += 4)
        _mm_storeu_ps(acc + m, _mm_add_ps(_mm_loadu_ps(acc + m), _mm_mul_ps(_mm_loadu_ps(frame + m), _mm_loadu_ps(window + m))));
#endif
    for (; m < kGridFrameSize; ++m)
        acc[m] += frame[m] * window[m];
}

// Keeps the window pointer without copying the values, so the window must outlive this object.
GridWindowSum::GridWindowSum(const float* window, std::int64_t lastFrame)
    : window_(window), lastFrame_(lastFrame), period_(kGridHop)
{
    static_assert(kGridFrameSize % kGridHop == 0);
    constexpr int overlaps = kGridFrameSize / kGridHop;
    // Sample r of a hop where every frame covers it: the earliest frame reaches it at
    // r + (overlaps - 1) hops into its window, the latest at r.
    for (int r = 0; r < kGridHop; ++r)
    {
        float sum = 0.0f;
        // Goes from the earliest frame to the latest, the order at() uses. Float sums depend on
        // their order, so reversing it could make the table and the loop differ in the last bits.
        for (int j = overlaps - 1; j >= 0; --j)
        {
            const float w = window[r + j * kGridHop];
            sum += w * w;
        }
        period_[static_cast<std::size_t>(r)] = sum;
    }
}

float GridWindowSum::at(std::int64_t i) const noexcept
{
    const std::int64_t latest = i / kGridHop;
    // From sample 1536 on four frames have started. Sample 1536 itself is covered by frames 0 to
    // 3, at window positions 1536, 1024, 512 and 0. Past the last frame some are missing, and the
    // sum is made below.
    if (i >= kGridFrameSize - kGridHop && latest <= lastFrame_)
        return period_[static_cast<std::size_t>(i % kGridHop)];
    // The first frame still reaching i: frame 0 ends at 2047, so i = 2048 gives 1. i must not be
    // negative.
    const std::int64_t earliest = i >= kGridFrameSize ? (i - kGridFrameSize) / kGridHop + 1 : 0;
    float sum = 0.0f;
    for (std::int64_t f = earliest; f <= std::min(latest, lastFrame_); ++f)
    {
        const float w = window_[i - kGridHop * f];
        sum += w * w;
    }
    return sum;
}

// re[k], im[k] *= gain[k] over one frame, four bins at a time (each the scalar product).
void scaleFrameBins(const float* gain, float* re, float* im) noexcept
{
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= kGridFrameSize; k += 4)
    {
        const __m128 g = _mm_loadu_ps(gain + k);
        _mm_storeu_ps(re + k, _mm_mul_ps(_mm_loadu_ps(re + k), g));
        _mm_storeu_ps(im + k, _mm_mul_ps(_mm_loadu_ps(im + k), g));
    }
#endif
    for (; k < kGridFrameSize; ++k)
    {
        re[k] *= gain[k];
        im[k] *= gain[k];
    }
}

std::vector<float> normalisedOverlapAdd(std::vector<float> accumulator, const GridWindowSum& windowSum, std::int64_t n)
{
    // In place: sample i reads position i + kGridFrameSize / 2, which no earlier sample wrote.
    for (std::int64_t i = 0; i < n; ++i)
    {
        const std::int64_t at = i + kGridFrameSize / 2;
        const float sum = windowSum.at(at);
        accumulator[static_cast<std::size_t>(i)] = sum > 1e-8f ? accumulator[static_cast<std::size_t>(at)] / sum : 0.0f;
    }
    // Shortened only after the loop, because the last samples are read from positions beyond n.
    accumulator.resize(static_cast<std::size_t>(n));
    return accumulator;
}

namespace {

// Scales each bin by gain[k] and turns it by the angle whose cosine and sine are c[k] and s[k],
// in the scalar order of operations.
void rotateScaled(const float* gain, const float* c, const float* s, float* re, float* im) noexcept
{
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= kGridFrameSize; k += 4)
    {
        const __m128 g = _mm_loadu_ps(gain + k);
        const __m128 xr = _mm_mul_ps(_mm_loadu_ps(re + k), g);
        const __m128 xi = _mm_mul_ps(_mm_loadu_ps(im + k), g);
        const __m128 ck = _mm_loadu_ps(c + k);
        const __m128 sk = _mm_loadu_ps(s + k);
        // The complex product (xr + i xi)(ck + i sk). Both results need both inputs, so xr and xi
        // are taken before either store.
        _mm_storeu_ps(re + k, _mm_sub_ps(_mm_mul_ps(xr, ck), _mm_mul_ps(xi, sk)));
        _mm_storeu_ps(im + k, _mm_add_ps(_mm_mul_ps(xr, sk), _mm_mul_ps(xi, ck)));
    }
#endif
    for (; k < kGridFrameSize; ++k)
    {
        const float xr = re[k] * gain[k];
        const float xi = im[k] * gain[k];
        re[k] = xr * c[k] - xi * s[k];
        im[k] = xr * s[k] + xi * c[k];
    }
}

} // namespace

std::vector<float> spectralFilter(const std::vector<float>& input, double sampleRate, const std::vector<float>& target,
                                  int frames, const SpectralFilterOptions& options)
{
    const std::int64_t n = static_cast<std::int64_t>(input.size());
    if (n == 0 || frames < 1 || !std::isfinite(sampleRate) || sampleRate <= 0.0
        || target.size() < static_cast<std::size_t>(kMelBands) * static_cast<std::size_t>(frames))
        return input;

    const BinMap map = makeBinMap(sampleRate);
    const bool phaseStep = options.phaseSeed != 0;
    std::vector<float> phaseCos, phaseSin;
    if (phaseStep)
    {
        const std::vector<float> phase = phaseCurve(options.phaseSeed, sampleRate);
        // Over the whole frame: a mirrored bin turns by the opposite angle.
        phaseCos.resize(kGridFrameSize);
        phaseSin.resize(kGridFrameSize);
        for (int k = 0; k < kGridBins; ++k)
        {
            phaseCos[k] = std::cos(phase[k]);
            phaseSin[k] = std::sin(phase[k]);
        }
        for (int k = kHalf + 1; k < kGridFrameSize; ++k)
        {
            phaseCos[k] = phaseCos[kGridFrameSize - k];
            phaseSin[k] = -phaseSin[kGridFrameSize - k];
        }
    }
    // The pitch is indexed with the same i0 and i1 as the target, so a pitch list shorter than the
    // target turns the correction off.
    const bool correct = options.guard && options.f0 != nullptr
                         && options.f0->size() >= static_cast<std::size_t>(frames);
    HighNoteCorrection correction(sampleRate, options.popPreference, options.stats);

    const std::vector<float>& hann = hannTable();
    const FftPlan& plan = gridFftPlan();
    // The last frame starts at or before n and is one frame long, so it ends within this length.
    // Output sample 0 sits at position kGridFrameSize / 2.
    const std::size_t bufferLength = static_cast<std::size_t>(n) + 2 * kGridFrameSize;
    std::vector<float> accumulator(bufferLength, 0.0f);
    std::vector<float> re(kGridFrameSize), im(kGridFrameSize);
    std::array<double, kMelBands> row{};
    std::array<double, kGridBins> gain{};
    std::array<float, kGridFrameSize> binGain{};
    const std::size_t frameCount = static_cast<std::size_t>(frames);
    const int lastFrame = frames - 1;

    // One frame is centred on each multiple of the hop up to n: 1000 samples give hops = 1 and two
    // frames, centred on 0 and 512.
    const std::int64_t hops = n / kGridHop;
    for (std::int64_t f = 0; f <= hops; ++f)
    {
        // Position of this frame's centre on the 44100 Hz grid.
        const auto [p, below, i0, i1] = gridFramePlace(f, sampleRate, lastFrame);
        const double w = p > 0.0 && p < lastFrame ? p - below : 0.0;

        for (int b = 0; b < kMelBands; ++b)
        {
            const std::size_t base = static_cast<std::size_t>(b) * frameCount;
            // Interpolating logs blends the gains geometrically: halfway between gains of 1 and 4
            // lies 2.
            row[b] = (1.0 - w) * target[base + static_cast<std::size_t>(i0)] + w * target[base + static_cast<std::size_t>(i1)];
        }
        // Neighbouring bins often take the same exponent (every bin above the last band centre,
        // bins at a band's edge): its exp is taken once.
        double exponent = std::numeric_limits<double>::quiet_NaN();
        double power = 0.0;
        for (int k = 0; k < kGridBins; ++k)
        {
            const int j = map.band[k];
            const double x = j < kLastBand ? (1.0 - map.fraction[k]) * row[j] + map.fraction[k] * row[j + 1]
                                           : row[kLastBand];
            if (!(x == exponent))
            {
                exponent = x;
                power = std::exp(x);
            }
            gain[k] = power;
        }

        const std::int64_t start = kGridHop * f - kGridFrameSize / 2;
        // Frames 0 and 1 start before the signal, at -1024 and -512, and late frames can run past
        // its end; samples outside it count as 0.
        if (start >= 0 && start + kGridFrameSize <= n)
            windowFrame(input.data() + start, hann.data(), re.data());
        else
            for (int m = 0; m < kGridFrameSize; ++m)
            {
                const std::int64_t i = start + m;
                re[m] = i >= 0 && i < n ? input[static_cast<std::size_t>(i)] * hann[m] : 0.0f;
            }
        // The previous frame's transforms used this buffer, so it must be cleared for the new real
        // input.
        std::fill(im.begin(), im.end(), 0.0f);
        plan.forward(re.data(), im.data());

        if (correct)
        {
            const std::vector<float>& f0 = *options.f0;
            const double a = f0[static_cast<std::size_t>(i0)];
            const double b = f0[static_cast<std::size_t>(i1)];
            // Blending across a change of voicing would make up a pitch: 440 Hz and 0 at w = 0.25
            // would give 330. The nearer frame's value is taken instead, here 440.
            const double frameF0 = a > 0.0 && b > 0.0 ? (1.0 - w) * a + w * b : (w < 0.5 ? a : b);
            correction.apply(frameF0, re.data(), im.data(), gain);
        }

        // Mirrored bins take the same gain and the opposite phase, so the spectrum stays that of
        // a real signal.
        for (int k = 0; k <= kHalf; ++k)
            binGain[k] = static_cast<float>(gain[k]);
        for (int k = kHalf + 1; k < kGridFrameSize; ++k)
            binGain[k] = binGain[kGridFrameSize - k];
        if (phaseStep)
            rotateScaled(binGain.data(), phaseCos.data(), phaseSin.data(), re.data(), im.data());
        else
            scaleFrameBins(binGain.data(), re.data(), im.data());
        inverseFft(plan, re.data(), im.data());

        overlapAddFrame(re.data(), hann.data(), accumulator.data() + kGridHop * f);
    }
    // hops is the index of the last frame added above; another value would normalise the end of
    // the signal by the wrong sum.
    return normalisedOverlapAdd(std::move(accumulator), GridWindowSum(hann.data(), hops), n);
}

} // namespace torvalune::studio
