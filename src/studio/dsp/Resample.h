#pragma once

#include <cstdint>
#include <vector>

namespace torvalune::studio {

// Windowed-sinc sample-rate conversion (cutoff 0.97 of the lower Nyquist, 32 zero crossings).
//
// Gives ceil(n r) samples, r = toRate / fromRate computed first; in double a 1 s conversion from
// 44100 to 48000 Hz therefore gives 48001 samples, and callers cut or pad to the length they
// need. Equal rates (within 1e-6) or empty audio give a copy; a rate that is not a positive
// finite number gives an empty result.
std::vector<float> resampleAudio(const std::vector<float>& audio, double fromRate, double toRate);

// Output samples first .. first + count - 1 of the same conversion, bit-identical to those of
// resampleAudio (indices past its end are converted the same way, from the audio's tail). With
// equal rates it copies audio[first + i] where that lies inside the audio and leaves 0 elsewhere.
// count < 1 or a bad rate gives count (at least 0) zeros.
std::vector<float> resampleRange(const float* audio, std::int64_t length, double fromRate, double toRate,
                                 std::int64_t first, std::int64_t count);

} // namespace torvalune::studio
