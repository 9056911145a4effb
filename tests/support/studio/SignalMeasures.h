#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace torvalune::test {

// The root mean square of x over samples [from, to); to > from.
inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

} // namespace torvalune::test
