#pragma once

#include <vector>

namespace torvalune::studio {

// A 128-band log-mel spectrogram on the analysis grid, band-major (band b of frame t at
// b * frames + t), natural log of mel-weighted magnitudes.
struct LogMelSpectrogram
{
    std::vector<float> bands;
    int frames = 0;
};

// audio at 44100 Hz; floor(n / 512) frames, frame t from sample 512 t - 768 (indices outside the
// audio mirrored at its ends, then clamped). Every band is at least ln(1e-5).
LogMelSpectrogram logMelSpectrogram(const std::vector<float>& audio);

// 128 x 128, row-major: row i is a Gaussian across bands of width clamp(0.55 pitch / width(i),
// 0.25, 8) bands (1.5 bands when pitch <= 0), normalised to sum 1.
std::vector<float> bandSmoothingMatrix(double pitchHz);

// Blurs each frame of a 128 x frames spectrum across bands by about half its harmonic spacing,
// with the matrix of the frame's f0 rounded to a quarter semitone above 55 Hz (f0 <= 60 Hz or a
// frame beyond the f0 list uses pitch 0). Matrices are made once per key within a call.
std::vector<float> smoothBandEnvelope(const std::vector<float>& spectrum, const std::vector<float>& f0, int frames);

} // namespace torvalune::studio
