#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace torvalune {

// What the editor shows of the learned vocal. Written and copied under the processor's state lock.
struct VocalSummary
{
    std::vector<float> peaks;      // 1200 bins of the largest absolute sample; empty without lead audio
    double durationSeconds = 0.0;  // the analysis length, at least 1 once there is one
    juce::String keyScaleText;     // "<root> <scale name>"
    juce::String keyText;          // "<note> MAJOR" / "<note> MINOR"; empty when typed or without notes
    juce::String wordsText;
    std::int32_t phraseCount = 0;
    std::int32_t noteCount = 0;
    bool typed = false;
};

} // namespace torvalune
