#pragma once

#include <cstdint>
#include <vector>

namespace torvalune::studio {

// What the high-note correction did over one or more calls: sums over the measured frames.
// Zeroed by the caller.
struct HighNoteStats
{
    std::int32_t frames = 0;    // measured frames
    std::int32_t corrected = 0; // measured frames with a wanted fall or lift above 0.05
    double extraFall = 0.0;     // dB per octave
    double lift = 0.0;          // first-harmonic lift, dB
    double measuredH1H2 = 0.0;  // dB
    double measuredFall = 0.0;  // dB per octave
    double runH1H2 = 0.0;
    double runFall = 0.0;
    double targetH1H2 = 0.0;
};

struct SpectralFilterOptions
{
    // The part's f0 per analysis-grid frame (Hz, 0 = unvoiced); the correction needs at least as
    // many values as target frames.
    const std::vector<float>* f0 = nullptr;
    // The high-note correction: measures the harmonics of notes above 280 Hz and lifts the first
    // harmonic or softens the upper ones, keeping each frame's power.
    bool guard = false;
    // How far the correction's targets move toward the pop voice, 0..1 (clamped).
    float popPreference = 0.0f;
    // Seed of the phase step (a fixed, smooth random phase per frequency); 0 = no phase step.
    std::uint64_t phaseSeed = 0;
    // Where the correction adds up what it did; may be null.
    HighNoteStats* stats = nullptr;
};

// Scales the short-time spectrum of `input` (at sampleRate) band by band toward a time-varying
// target of 128 mel-band gains: target is frames x 128 natural-log amplitude gains, band-major
// (band b of frame t at b * frames + t), on the 44100 Hz analysis grid whatever the input's rate;
// positions beyond the grid hold its last frame. 2048-point Hann frames every 512 input samples,
// overlap-added and normalised by the window sums. The output has the input's length.
//
// An empty input, frames < 1, a target shorter than 128 x frames or a rate that is not positive
// returns the input unchanged. Keeps no state between calls; re-entrant.
std::vector<float> spectralFilter(const std::vector<float>& input, double sampleRate, const std::vector<float>& target,
                                  int frames, const SpectralFilterOptions& options);

// Steps over one analysis frame of kGridFrameSize values, each giving the bits of its scalar form.
// out[m] = x[m] window[m].
void windowFrame(const float* x, const float* window, float* out) noexcept;
// acc[m] += frame[m] window[m].
void overlapAddFrame(const float* frame, const float* window, float* acc) noexcept;

// The window sums that normalise an overlap-add of frames 0..lastFrame, frame f covering samples
// [kGridHop f, kGridHop f + kGridFrameSize): at(i) is window[i - kGridHop f]^2 added over the
// frames covering sample i in frame order, from 0, in single precision, so it has the bits of a
// buffer that every frame added its squared window to. Where all kGridFrameSize / kGridHop frames
// cover i the sum repeats every hop and comes from a table.
class GridWindowSum
{
public:
    GridWindowSum(const float* window, std::int64_t lastFrame);
    float at(std::int64_t i) const noexcept;

private:
    const float* window_;
    std::int64_t lastFrame_;
    std::vector<float> period_;
};

// The n output samples of an overlap-add of frames centred kGridFrameSize / 2 samples into
// `accumulator` (at least n + kGridFrameSize / 2 values): each accumulated value over its window
// sum, 0 where the sum is at most 1e-8. Made in the accumulator's own storage.
std::vector<float> normalisedOverlapAdd(std::vector<float> accumulator, const GridWindowSum& windowSum, std::int64_t n);
// re[k], im[k] *= gain[k]; gain covers the whole frame, the mirrored bins included.
void scaleFrameBins(const float* gain, float* re, float* im) noexcept;

// The phase seed of a part: from the settings' arrangement seed and the part's slot, odd, so a
// part's phase curve is the same in every render of the same settings.
std::uint64_t partPhaseSeed(std::uint64_t arrangementSeed, int slot);

// 1025 floats: the phase offset in radians of each bin of a 2048-point transform at the rate, a
// Catmull-Rom curve through seeded random points every 200 Hz; 0 at bin 0 and bin 1024.
std::vector<float> phaseCurve(std::uint64_t seed, double sampleRate);

// The correction's targets for a note at a MIDI pitch: H1-H2 in dB and the fall of the harmonic
// levels in dB per octave, for pop voices and for the others. Flat below MIDI 66 and above 78.
struct HighNoteTargets
{
    double popH1H2;
    double otherH1H2;
    double popFall;
    double otherFall;
};
HighNoteTargets highNoteTargets(double midi);

// The correction's weight at a MIDI pitch: 0 up to 62, 1 from 67, smooth in between.
double highNoteWeight(double midi);

} // namespace torvalune::studio
