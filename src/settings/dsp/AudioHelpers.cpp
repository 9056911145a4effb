/*
 * Averages channels into one signal and measures level, keeping no state between calls.
 */
#include "settings/dsp/AudioHelpers.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

std::vector<float> mixToMono(const std::vector<std::vector<float>>& channels)
{
    if (channels.empty() || channels.front().empty())
        return {};
    const std::size_t length = channels.front().size();
    const float count = static_cast<float>(channels.size());
    std::vector<float> mono(length, 0.0f);
    for (const std::vector<float>& channel : channels)
    {
        // A channel longer than channel 0 is cut here: lengths 4 and 6 read 4 samples.
        const std::size_t n = std::min(length, channel.size());
        for (std::size_t i = 0; i < n; ++i)
            mono[i] = channel[i] / count + mono[i];
    }
    return mono;
}

float rmsOf(const std::vector<float>& samples)
{
    double sum = 0.0;
    for (float s : samples)
        sum += static_cast<double>(s) * static_cast<double>(s);
    // The floor of 1 turns an empty vector into 0 / 1 instead of 0 / 0, which would be NaN.
    return static_cast<float>(std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, samples.size()))));
}

} // namespace torvalune
