#include "engine/core/ChoirEngine.h"

#include <algorithm>

namespace torvalune {

// Audio thread: finishes the step in flight. The voices, the stages, the ensemble layer, the
// brightness shelf, the gains and the echo join here once they exist; the lead is already delayed
// onto its channels and every channel goes to the output rings.
void ChoirEngine::mixStep() noexcept
{
    renderVoices(activeCount_);
    for (std::vector<float>& stem : stemStep_)
        std::fill(stem.begin(), stem.end(), 0.0f);
    delayLead();
    std::copy(delayedLead_.begin(), delayedLead_.end(), stemStep_[12].begin());
    std::copy(delayedLead_.begin(), delayedLead_.end(), stemStep_[13].begin());
    publishSnapshot();
    mixedPosition_ += stepSize_;
    writeOutputRings();
    stepInFlight_ = false;
}

// Audio thread: renders the listed slots from renderedCount up to min(limit, activeCount).
void ChoirEngine::renderVoices(std::int32_t limit) noexcept
{
    const std::int32_t end = std::min(limit, activeCount_);
    // Each listed slot's voice renders here once the singer voices exist.
    renderedCount_ = std::max(renderedCount_, end);
}

// Audio thread: the step's lead exactly lookahead samples late.
void ChoirEngine::delayLead() noexcept
{
    const auto capacity = static_cast<std::int32_t>(leadDelayRing_.size());
    for (std::int32_t i = 0; i < stepSize_; ++i)
    {
        leadDelayRing_[static_cast<std::size_t>(leadDelayWrite_)] = leadStepCopy_[static_cast<std::size_t>(i)];
        std::int32_t read = leadDelayWrite_ - lookahead_;
        if (read < 0)
            read += capacity;
        delayedLead_[static_cast<std::size_t>(i)] = leadDelayRing_[static_cast<std::size_t>(read)];
        if (++leadDelayWrite_ == capacity)
            leadDelayWrite_ = 0;
    }
}

// Audio thread.
void ChoirEngine::writeOutputRings() noexcept
{
    for (int c = 0; c < kChannelCount; ++c)
    {
        std::vector<float>& ring = outputRings_[static_cast<std::size_t>(c)];
        const std::vector<float>& stem = stemStep_[static_cast<std::size_t>(c)];
        for (std::int32_t i = 0; i < stepSize_; ++i)
            ring[(ringWrite_ + static_cast<std::uint64_t>(i)) & ringMask_] = stem[static_cast<std::size_t>(i)];
    }
    ringWrite_ += static_cast<std::uint64_t>(stepSize_);
}

} // namespace torvalune
