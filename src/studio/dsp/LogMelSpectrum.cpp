/*
 * Computes a log-mel spectrogram from audio and smooths band spectra across frequency according to
 * pitch. Each frame is windowed, transformed, reduced to magnitudes and summed through the shared
 * mel weights, then stored band by band. The smoothing builds a Gaussian matrix per rounded pitch,
 * transposes it for speed and applies it to one frame at a time. Its matrices live only for the
 * duration of a call, so calls share nothing but the read-only tables.
 */
#include "studio/dsp/LogMelSpectrum.h"

#include "studio/dsp/AnalysisTables.h"
#include "studio/dsp/SpectralFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace torvalune::studio {
namespace {

// Least mel sum passed to the logarithm, so silence gives about -11.51 instead of minus infinity.
constexpr double kFloor = 1e-5;

// Reflects without repeating the end sample: with n = 1000, index -3 reads 3 and 1002 reads 996.
// The final clamp matters for short audio, where one reflection can still land outside: with n =
// 512, index -768 becomes 768 and then 511. n must be at least 1.
std::size_t mirroredIndex(long long index, long long n)
{
    if (index < 0)
        index = -index;
    else if (index > n - 1)
        index = 2 * (n - 1) - index;
    return static_cast<std::size_t>(std::clamp<long long>(index, 0, n - 1));
}

// The matrix of one pitch, transposed (column j holds what band j gives every output band) and
// widened to double, so the accumulation over j runs across all 128 outputs at once.
using TransposedMatrix = std::vector<double>;

TransposedMatrix transposedMatrix(double pitchHz)
{
    const std::vector<float> m = bandSmoothingMatrix(pitchHz);
    TransposedMatrix t(static_cast<std::size_t>(kMelBands) * kMelBands);
    for (int i = 0; i < kMelBands; ++i)
        for (int j = 0; j < kMelBands; ++j)
            t[static_cast<std::size_t>(j) * kMelBands + i] = m[static_cast<std::size_t>(i) * kMelBands + j];
    return t;
}

} // namespace

LogMelSpectrogram logMelSpectrogram(const std::vector<float>& audio)
{
    LogMelSpectrogram out;
    const long long n = static_cast<long long>(audio.size());
    out.frames = static_cast<int>(n / kGridHop);
    out.bands.assign(static_cast<std::size_t>(kMelBands) * static_cast<std::size_t>(out.frames), 0.0f);
    // Audio shorter than one hop ends here, so the mirroring below never sees an empty buffer.
    if (out.frames == 0)
        return out;

    const std::vector<float>& hann = hannTable();
    const MelBandTable& mel = melBandTable();
    const FftPlan& plan = gridFftPlan();
    std::vector<float> re(kGridFrameSize), im(kGridFrameSize), magnitude(kGridBins);
    const std::size_t frames = static_cast<std::size_t>(out.frames);

    for (std::size_t t = 0; t < frames; ++t)
    {
        // The centre 512 t + 256 less half a frame. Frame 0 covers samples -768 to 1279, so the
        // first frames always need mirroring.
        const long long start = static_cast<long long>(t) * kGridHop - 768;
        if (start >= 0 && start + kGridFrameSize <= n)
            windowFrame(audio.data() + start, hann.data(), re.data());
        else
            for (int m = 0; m < kGridFrameSize; ++m)
                re[m] = audio[mirroredIndex(start + m, n)] * hann[m];
        // The transform works in place, so im still holds the previous frame's output and must be
        // cleared for a real input.
        std::fill(im.begin(), im.end(), 0.0f);
        plan.forward(re.data(), im.data());
        int l = 0;
#if defined(__SSE2__)
        // Four bins at a time; the vector square root rounds as the scalar one does.
        for (const __m128 floor = _mm_set1_ps(1e-9f); l + 4 <= kGridBins; l += 4)
        {
            const __m128 r = _mm_loadu_ps(re.data() + l);
            const __m128 i = _mm_loadu_ps(im.data() + l);
            _mm_storeu_ps(magnitude.data() + l, _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)), floor)));
        }
#endif
        // Continues from the l the vector loop reached. 1025 bins are 256 groups of four plus one,
        // so the last bin is always done here.
        for (; l < kGridBins; ++l)
            magnitude[l] = std::sqrt(re[l] * re[l] + im[l] * im[l] + 1e-9f);

        for (int b = 0; b < kMelBands; ++b)
        {
            double sum = 0.0;
            // Skips the bins whose weight is 0. A band without bins sums to 0 and is lifted to the
            // floor.
            for (int l = mel.firstBin[b]; l <= mel.lastBin[b]; ++l)
                sum += static_cast<double>(mel.weight(b, l)) * magnitude[l];
            out.bands[static_cast<std::size_t>(b) * frames + t] = static_cast<float>(std::log(std::max(sum, kFloor)));
        }
    }
    return out;
}

std::vector<float> bandSmoothingMatrix(double pitchHz)
{
    const MelBandTable& mel = melBandTable();
    std::vector<float> matrix(static_cast<std::size_t>(kMelBands) * kMelBands);
    std::array<double, kMelBands> row{};
    for (int i = 0; i < kMelBands; ++i)
    {
        // Sets the blur in bands, from pitch relative to the band's width in Hz. At 220 Hz a 31 Hz
        // band gets about 3.9 bands, while a 500 Hz band comes to 0.242 and is held at 0.25.
        const double width = pitchHz > 0.0 ? std::clamp(0.55 * pitchHz / mel.bandWidth[i], 0.25, 8.0) : 1.5;
        double sum = 0.0;
        for (int j = 0; j < kMelBands; ++j)
        {
            const double z = (j - i) / width;
            row[j] = std::exp(-0.5 * z * z);
            sum += row[j];
        }
        // The sum is at least 1 because the diagonal term is 1. Normalising keeps a flat spectrum
        // flat, also in the end rows where part of the Gaussian is cut off.
        for (int j = 0; j < kMelBands; ++j)
            matrix[static_cast<std::size_t>(i) * kMelBands + j] = static_cast<float>(row[j] / sum);
    }
    return matrix;
}

std::vector<float> smoothBandEnvelope(const std::vector<float>& spectrum, const std::vector<float>& f0, int frames)
{
    // A spectrum too short for the stated frame count gives zeros of the expected size, so the
    // indexing below stays in range.
    if (frames < 1 || spectrum.size() < static_cast<std::size_t>(kMelBands) * static_cast<std::size_t>(frames))
        return std::vector<float>(static_cast<std::size_t>(kMelBands) * static_cast<std::size_t>(std::max(frames, 0)), 0.0f);

    const std::size_t count = static_cast<std::size_t>(frames);
    std::vector<float> out(static_cast<std::size_t>(kMelBands) * count);
    // Keyed by quarter semitones above 55 Hz; the unvoiced matrix (pitch 0) is kept apart.
    std::map<int, TransposedMatrix> byKey;
    TransposedMatrix unvoiced;
    std::array<double, kMelBands> column{};
    std::array<double, kMelBands> acc{};

    for (std::size_t t = 0; t < count; ++t)
    {
        const float pitch = t < f0.size() ? f0[t] : 0.0f;
        const TransposedMatrix* matrix = nullptr;
        if (pitch > 60.0f)
        {
            // 48 steps per octave: 220 Hz gives key 96, and 221 Hz gives 96.3, which rounds to 96
            // too.
            const int key = static_cast<int>(std::nearbyint(48.0 * std::log2(pitch / 55.0)));
            auto it = byKey.find(key);
            // The matrix is built from the key's own pitch, not the frame's, so the result does
            // not depend on which frame met the key first. Map nodes do not move, so the pointer
            // taken below stays valid.
            if (it == byKey.end())
                it = byKey.emplace(key, transposedMatrix(55.0 * std::exp2(key / 48.0))).first;
            matrix = &it->second;
        }
        else
        {
            if (unvoiced.empty())
                unvoiced = transposedMatrix(0.0);
            matrix = &unvoiced;
        }

        // Gathers the frame's bands, which lie count elements apart, into one contiguous run.
        for (int j = 0; j < kMelBands; ++j)
            column[j] = spectrum[static_cast<std::size_t>(j) * count + t];
        acc.fill(0.0);
        const double* m = matrix->data();
        // Adds each input band's share to all outputs. The transposed layout makes both arrays of
        // the inner loop contiguous.
        for (int j = 0; j < kMelBands; ++j)
        {
            const double s = column[j];
            const double* mj = m + static_cast<std::size_t>(j) * kMelBands;
            for (int i = 0; i < kMelBands; ++i)
                acc[i] += mj[i] * s;
        }
        for (int i = 0; i < kMelBands; ++i)
            out[static_cast<std::size_t>(i) * count + t] = static_cast<float>(acc[i]);
    }
    return out;
}

} // namespace torvalune::studio
