#pragma once

#include <cstdint>
#include <vector>

namespace torvalune::studio {

// Finds the first and last loud sample of a mono buffer with a running 10 ms energy window and
// keeps the audio from half a second before the first loud sample to one second after the last.
// Used as a streaming gate over a buffer that only grows (scan, then appendKept, as audio
// arrives), or through trimSilence in one call. Belongs to one thread.
struct SilenceGate
{
    // Sets every field for the rate (also restarts a gate).
    void init(double sampleRate);

    // Scans samples position .. count - 1 of a buffer that only grows between calls (the same
    // buffer from its start each time); position becomes count.
    void scan(const float* samples, std::int64_t count);

    // Appends to out the kept samples that have become known since the last call: out always
    // begins `lead` samples before the first loud sample (zeros where that lies before the
    // buffer's start) and grows as `last` moves on and more samples arrive. Nothing while no
    // sample was loud.
    void appendKept(std::vector<float>& out, const float* samples, std::int64_t count) const;

    // The loud test of sample i given the running energy: the exact sum over the window (from
    // samples[max(i - window + 1, 0)] to samples[windowEnd - 1]) decides near the threshold,
    // where the running sum may have drifted.
    bool loudAt(const float* samples, std::int64_t i, std::int64_t windowEnd) const;

    int window = 1;            // samples in 10 ms, at least 1
    double threshold = 1e-5;   // sum of squares over the window: a mean square of 1e-5 (about -50 dB)
    std::int64_t lead = 0;     // samples kept before the first loud sample (0.5 s)
    std::int64_t tail = 0;     // samples kept after the last loud sample (1 s)
    std::int64_t position = 0; // the next sample to scan
    double energy = 0.0;       // running sum of squares of the last `window` samples
    std::int64_t first = -1;   // first loud sample, -1 = none yet
    std::int64_t last = -1;    // last loud sample
};

// Trims a whole buffer: the kept samples, with start set to the index of their first sample in
// the buffer (negative when the lead reaches before the buffer's start; the samples there, and
// after the buffer's end, are 0). An entirely quiet buffer is kept whole with start 0. The drain
// lets `last` reach up to n + window - 2 while the window still holds loud samples.
std::vector<float> trimSilence(const float* samples, std::int64_t count, double sampleRate, std::int64_t& start);

} // namespace torvalune::studio
