#pragma once

#include <cmath>
#include <vector>

namespace torvalune::test {

// A short sung line: six harmonic tones of half a second each (C E G E D C), level 0.2.
inline std::vector<float> sungLine(double rate)
{
    std::vector<float> out;
    double phase = 0.0;
    for (const int note : {60, 64, 67, 64, 62, 60})
    {
        const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
        for (int i = 0; i < static_cast<int>(rate * 0.5); ++i)
        {
            phase += f / rate;
            double v = 0.0;
            for (int h = 1; h <= 6; ++h)
                v += std::sin(2.0 * M_PI * h * phase) / h;
            out.push_back(static_cast<float>(0.2 * v));
        }
    }
    return out;
}

} // namespace torvalune::test
