#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread: fills the rest of the draft and publishes it, one record copy per step.
//
// Still at their defaults until their owners exist: the section notes, the live key tracker,
// the step-word, syllable and phoneme counters, the chord source, the sounding singer counts,
// the voices' fields (pitch, deviation, consonant, vibrato, envelope, phoneme, group, unit,
// source index, unit-match counts) and the stage's microphones, room and readings
// (snapshotStage, snapshotReadings).
void ChoirEngine::publishSnapshot() noexcept
{
    StageSnapshot& d = snapshotDraft_;
    const ChoirSettings& settings = stepSettings_;
    const bool followsPerformance = settings.source != 0 && performance_ != nullptr;

    if (settings.key >= 0)
    {
        d.keyRoot = settings.key;
        d.keyScale = settings.scale;
        d.keyConfidence = 1.0f;
    }
    else if (followsPerformance)
    {
        if (!performance_->analysis.events.empty())
        {
            d.keyRoot = performance_->key.root;
            d.keyScale = performance_->key.scale;
        }
        else
        {
            d.keyRoot = 0;
            d.keyScale = 0;
        }
        d.keyConfidence = performance_->keyConfidence;
    }
    else
    {
        d.keyRoot = 0;
        d.keyScale = 0;
        d.keyConfidence = 0.0f;
    }

    for (auto& counts : d.unitMatchCounts)
        counts.fill(0);

    for (std::size_t i = 0; i < static_cast<std::size_t>(kSlotCount); ++i)
    {
        SingerSnap& singer = d.singers[i];
        singer.enabled = slotEnabled_[i] ? 1 : 0;
        if (slotActive_[i])
        {
            const std::array<float, 3>& p = stageLayout_.position[i];
            singer.x = p[0];
            singer.y = p[1];
            singer.z = p[2];
            singer.sounding = singer.envelope > 0.01f ? 1 : 0;
        }
        else
        {
            singer.sounding = 0;
            singer.envelope = 0.0f;
        }
    }

    for (std::size_t j = 0; j < static_cast<std::size_t>(kSectionCount); ++j)
        d.sectionCentres[j] = {stageLayout_.sectionCentre[j][0], stageLayout_.sectionCentre[j][1]};

    snapshot_.publish(d);
}

// Any thread: never waits, never fails.
void ChoirEngine::readSnapshot(StageSnapshot& out) const noexcept
{
    snapshot_.read(out);
}

} // namespace torvalune
