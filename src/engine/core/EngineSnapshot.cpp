#include "engine/core/ChoirEngine.h"

namespace torvalune {

// Audio thread: fills the rest of the draft and publishes it, one record copy per step.
//
// Still at their defaults until their owners exist: the lead fields (written by the live
// following's frame), the chord, the live key tracker, the step-word count, the chord source and
// the learned take's position. The unit fields stay empty on an engine whose voices render
// control only.
void ChoirEngine::publishSnapshot() noexcept
{
    StageSnapshot& d = snapshotDraft_;
    const ChoirSettings& settings = stepSettings_;
    d.sectionNotes = currentNotes_;
    const bool followsPerformance = settings.lyricSource() != LyricSource::live && performance_ != nullptr;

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

    d.totalSingers = 0;
    for (std::size_t j = 0; j < static_cast<std::size_t>(kSectionCount); ++j)
    {
        d.sectionSingers[j] = identities_.sections[j].soundingCount;
        d.totalSingers += d.sectionSingers[j];
    }
    d.outputPeak = outputPeak_;
    d.soundingVoices = stepSoundingCount_;
    d.syllableCount = syllableCounter_;
    d.phonemeCount = phonemeCounter_;
    for (auto& counts : d.unitMatchCounts)
        counts.fill(0);

    for (std::size_t i = 0; i < static_cast<std::size_t>(kSlotCount); ++i)
    {
        SingerSnap& singer = d.singers[i];
        singer.enabled = slotEnabled_[i] ? 1 : 0;
        const SingerVoice* voice = voices_.size() == static_cast<std::size_t>(kSlotCount) ? &voices_[i] : nullptr;
        const std::size_t section = i / static_cast<std::size_t>(kSingersPerSection);
        if (slotEnabled_[i] && voice != nullptr)
        {
            const std::array<std::int32_t, 4>& counts = voice->renderer.unitMatchCounts();
            for (std::size_t c = 0; c < 4; ++c)
                d.unitMatchCounts[section][c] += counts[c];
        }
        if (slotActive_[i])
        {
            const std::array<float, 3>& p = stageLayout_.position[i];
            singer.x = p[0];
            singer.y = p[1];
            singer.z = p[2];
            const SingerIdentity& identity = identities_.sections[section].singers[i % static_cast<std::size_t>(kSingersPerSection)];
            singer.sourceIndex = static_cast<std::uint8_t>(identity.sourceIndex & 0xff);
            snapshotReadings(singer, choirStage_.voices[i].readings);
            if (voice != nullptr)
            {
                singer.pitch = voice->pitch;
                singer.deviationCents = voice->deviationCents;
                singer.consonantMs = voice->consonantMs;
                singer.vibratoPhase = voice->vibratoPhase;
                singer.vibratoDepth = voice->vibratoDepth;
                singer.vibratoRate = voice->vibratoRate;
                singer.envelope = voice->envelope;
                singer.phoneme = voice->phoneme;
                singer.unitIndex = static_cast<std::int16_t>(voice->renderer.currentUnitIndex());
                singer.unitDistance = voice->renderer.currentUnitDistance();
            }
            singer.group = static_cast<std::uint8_t>(slotGroup_[i]);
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

    snapshotStage(d, choirStage_);

    snapshot_.publish(d);
}

// Any thread: never waits, never fails.
void ChoirEngine::readSnapshot(StageSnapshot& out) const noexcept
{
    snapshot_.read(out);
}

} // namespace torvalune
