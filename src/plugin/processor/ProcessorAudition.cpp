#include "plugin/TorvaluneProcessor.h"

namespace torvalune {

bool TorvaluneProcessor::startAudition()
{
    if (learnState.load() != kLearnIdle || learnBusy.load())
        return false;
    if (auditioning.load())
        return true;
    std::int64_t start = 0;
    {
        const juce::ScopedLock lock(stateLock);
        if (learnedVocal.empty())
            return false;
        start = studioVocalStart;
    }
    // The callback reads the flag first: start and position are in place when it sees it set.
    auditionStart.store(start);
    auditionPosition.store(start);
    auditioning.store(true);
    return true;
}

void TorvaluneProcessor::stopAudition() noexcept
{
    // Flag first: a callback that already advanced the position sees it cleared and puts the
    // position back to 0 itself.
    auditioning.store(false);
    auditionPosition.store(0);
}

} // namespace torvalune
