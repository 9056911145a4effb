#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace torvalune::bench {

// A lead line for the plug-in benchmarks: one note a second stepping by fourths from 220 Hz (two
// harmonics), silent every eighth second, `seconds` long at `rate`.
inline std::vector<float> steppedLead(double rate, double seconds)
{
    std::vector<float> lead(static_cast<std::size_t>(rate * seconds));
    double phase = 0.0;
    for (std::size_t i = 0; i < lead.size(); ++i)
    {
        const auto second = static_cast<int>(static_cast<double>(i) / rate);
        if (second % 8 == 7)
            continue;
        const double f = 220.0 * std::pow(2.0, ((second * 5) % 12) / 12.0);
        phase += f / rate;
        lead[i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * phase) + 0.05 * std::sin(4.0 * M_PI * phase));
    }
    return lead;
}

} // namespace torvalune::bench
