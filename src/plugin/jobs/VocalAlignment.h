#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace torvalune {

// floor(n / b) block levels in dB: 10 log10(S / b + 1e-10), S the sum of the squares of the
// block's samples (in double precision). No levels when b < 1.
std::vector<double> blockLevelsDb(std::int64_t b, const float* samples, std::int64_t n);

// [first, end) of the levels above reference - 40 dB: the first such index and one past the last;
// both the level count when there is none.
std::pair<std::size_t, std::size_t> findActiveRange(const std::vector<double>& levels, double reference);

// The outcome of matching a learned vocal against recorded host audio.
struct VocalMatch
{
    enum class Outcome
    {
        giveUp,   // quiet audio or too little of it: try again later, count nothing
        notFound, // compared, but no clear match
        found,
    };
    Outcome outcome = Outcome::giveUp;
    bool covered = false;     // the heard audio was long enough for a miss to count
    std::int64_t offset = 0;  // found: the vocal's first sample, in samples from the host audio's first
};

// Matches 10 ms level envelopes by normalised cross-correlation, then refines the lag to the
// sample over the loudest two seconds. `host` is the recorded audio, `vocal` the learned one,
// both mono at `rate`. Any thread but the audio thread; allocates.
VocalMatch matchVocalToHost(const std::vector<float>& host, const std::vector<float>& vocal, double rate);

} // namespace torvalune
