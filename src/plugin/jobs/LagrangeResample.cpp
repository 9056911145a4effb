/*
 * Resamples by evaluating, for each output sample, the fourth-degree polynomial through the five
 * input samples around its time.
 */
#include "plugin/jobs/LagrangeResample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace torvalune {

std::vector<float> resampleLagrange(const std::vector<float>& input, double ratio)
{
    // Written as a negation so that a NaN ratio is refused too.
    if (!(ratio > 0.0) || input.empty())
        return {};
    const auto n = static_cast<std::int64_t>(input.size());
    const auto count = static_cast<std::int64_t>(static_cast<double>(n) / ratio);
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    const auto at = [&](std::int64_t i) { return i >= 0 && i < n ? static_cast<double>(input[static_cast<std::size_t>(i)]) : 0.0; };
    for (std::int64_t k = 0; k < count; ++k)
    {
        // Computed from k each time, so rounding errors do not add up over a long input.
        const double t = static_cast<double>(k) * ratio;
        const auto i = static_cast<std::int64_t>(std::floor(t));
        const double x = t - static_cast<double>(i);
        // Basis polynomials over the nodes -2, -1, 0, 1, 2 at x in [0, 1).
        const double xm2 = x + 2.0, xm1 = x + 1.0, xp1 = x - 1.0, xp2 = x - 2.0;
        // At x = 0, w2 is 2 * 1 * -1 * -2 / 4 = 1 and the other weights are 0, so a ratio of 1
        // returns the input unchanged.
        const double w0 = xm1 * x * xp1 * xp2 / 24.0;
        const double w1 = -xm2 * x * xp1 * xp2 / 6.0;
        const double w2 = xm2 * xm1 * xp1 * xp2 / 4.0;
        const double w3 = -xm2 * xm1 * x * xp2 / 6.0;
        const double w4 = xm2 * xm1 * x * xp1 / 24.0;
        out[static_cast<std::size_t>(k)] = static_cast<float>(w0 * at(i - 2) + w1 * at(i - 1) + w2 * at(i) + w3 * at(i + 1)
                                                              + w4 * at(i + 2));
    }
    return out;
}

} // namespace torvalune
