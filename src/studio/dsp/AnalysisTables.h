#pragma once

#include "settings/dsp/FftPlan.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune::studio {

// The studio analysis grid: audio at 44100 Hz, 2048-sample Hann frames every 512 samples, frame
// t centred at sample 512 t + 256 (86.1328125 frames per second), 128 mel bands. Spectra on the
// grid are stored band-major: band b of frame t at index b * frames + t.
inline constexpr double kGridRate = 44100.0;
inline constexpr int kGridHop = 512;
inline constexpr int kGridFrameSize = 2048;
inline constexpr int kGridBins = kGridFrameSize / 2 + 1; // 1025
inline constexpr int kMelBands = 128;

// The shared tables below are built once on first use by any thread (thread-safe statics) and
// never change afterwards.

// 2048 floats: the periodic Hann window 0.5 - 0.5 cos(2 pi m / 2048).
const std::vector<float>& hannTable();

// Triangular, area-normalised mel filters (Slaney scale) over the bins of a 2048-point transform
// at 44100 Hz.
struct MelBandTable
{
    // 130 edges in Hz, equally spaced in mel from 0 to 22050 Hz; band b spans edges b to b + 2
    // with its centre at edge b + 1.
    std::array<double, kMelBands + 2> edges{};
    // kMelBands x kGridBins, band-major.
    std::vector<float> weights;
    // First and last bin of each band with a positive weight (kGridBins and -1 when none).
    std::array<std::int32_t, kMelBands> firstBin{};
    std::array<std::int32_t, kMelBands> lastBin{};
    // max(e(b+2) - e(b+1), 1) Hz.
    std::array<double, kMelBands> bandWidth{};

    float weight(int band, int bin) const { return weights[static_cast<std::size_t>(band) * kGridBins + bin]; }
};

const MelBandTable& melBandTable();

// Where the centre of mel band `band` reads from when the envelope is warped by `factor` (edge
// e(band + 1) / factor): between band `below` and band min(below + 1, 127), `fraction` of the way.
struct WarpedBand
{
    int below = 0;
    double fraction = 0.0;
};
WarpedBand warpedBand(int band, double factor);

// Where frame f of a 512-sample hop at `sampleRate` has its centre on the 44100 Hz grid: grid
// frame `p` (fractional, may fall outside), `below` = floor(p), and the grid frames either side,
// i0 and i1, held to [0, lastFrame].
struct GridFramePlace
{
    double p = 0.0;
    double below = 0.0;
    int i0 = 0;
    int i1 = 0;
};
GridFramePlace gridFramePlace(std::int64_t f, double sampleRate, int lastFrame);

// 16386 floats: the Kaiser-windowed sinc (beta 8.6, 32 zero crossings a side) at x = i / 512.
inline constexpr int kSincStepsPerZero = 512;
inline constexpr int kSincZeros = 32;
inline constexpr int kSincTableSize = kSincZeros * kSincStepsPerZero + 2;
const std::vector<float>& sincKernelTable();

// A 2048-point plan, shared read-only by every thread.
const FftPlan& gridFftPlan();

// In-place inverse transform, scaled by 1 / N: the forward transform with the real and imaginary
// arrays swapped, which conjugates on the way in and on the way out. Allocates nothing.
void inverseFft(const FftPlan& plan, float* re, float* im) noexcept;

} // namespace torvalune::studio
