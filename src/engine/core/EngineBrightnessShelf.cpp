#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread: measures the step's drySum (then zeroes it) and shelves the choir stage's ten
// outputs in place.
void ChoirEngine::applyBrightnessShelf(const ChoirSettings& settings, std::int32_t n) noexcept
{
    std::array<float*, BrightnessShelf::kChannelCount> channels{};
    for (std::size_t c = 0; c < channels.size(); ++c)
        channels[c] = choirBuses_[c].data();
    brightness_.apply(drySum_.data(), channels.data(), n, settings.power, sampleRate_);
}

} // namespace torvalune
