#pragma once

#include <vector>

namespace torvalune {

// Resamples with a five-point (fourth-order) Lagrange kernel: output sample k is the input at time
// k x ratio (ratio = input rate / output rate), so the first sample keeps its place; the output has
// (int)(n / ratio) samples. Samples beyond the input's ends count as 0.
std::vector<float> resampleLagrange(const std::vector<float>& input, double ratio);

} // namespace torvalune
