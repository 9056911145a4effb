/*
 * Gathers what the interface shows about one audio step into a single record and hands it to
 * readers on other threads. The audio thread copies the live display, the key decision, singer
 * counts and per-slot voice state into a draft kept between steps, then publishes the finished
 * draft. Readers copy from the published record and do not touch the draft. Publishing reads state
 * that renderStep and the voices leave behind, so it belongs after the step's work.
 */
#include "engine/core/ChoirEngine.h"

#include <algorithm>

namespace torvalune {

// Audio thread: fills the draft from the step's state and publishes it, one record copy per step.
// The unit fields stay empty on an engine whose voices render control only.
void ChoirEngine::publishSnapshot() noexcept
{
    // The draft is a member and is not cleared here, so a field skipped in this step still holds
    // its earlier value.
    StageSnapshot& d = snapshotDraft_;
    const ChoirSettings& settings = stepSettings_;
    d.sectionNotes = currentNotes_;

    // The live display holds the last analysis frame and the last harmony decision.
    d.leadF0 = display_.pitchHz;
    d.leadClarity = display_.clarity;
    d.leadLevelDb = display_.levelDb;
    d.leadNote = display_.note;
    d.leadPhoneme = display_.phoneme;
    d.leadActive = display_.inputActive ? 1 : 0;
    // The copy below takes a fixed number of bytes whatever the name's length, so a shorter source
    // array would be read past its end.
    static_assert(sizeof d.chordName < sizeof display_.chordName, "the display's name is terminated");
    std::copy_n(display_.chordName.begin(), sizeof d.chordName, d.chordName);
    d.chordConfidence = display_.chordConfidence;
    d.chordSource = display_.chordSource;
    d.stepWordCount = syllableIndex_;
    d.takePosSeconds = takePosSeconds_;
    d.takePlaying = takePlaying_;

    // Key: a fixed key; else the performance's under CAPTURED; else the live key tracker's, whose
    // confidence stays negative until it has settled on a key.
    const bool followsPerformance = settings.lyricSource() != LyricSource::live && performance_ != nullptr;
    const bool tracked = trackedKeyConfidence_ > 0.0f;
    // Zero is a valid fixed root; only a negative setting leaves the key to the performance or the
    // tracker.
    if (settings.key >= 0)
    {
        d.keyRoot = settings.key;
        d.keyScale = settings.scale;
    }
    else if (followsPerformance && !performance_->analysis.events.empty())
    {
        d.keyRoot = performance_->key.root;
        d.keyScale = performance_->key.scale;
    }
    else
    {
        d.keyRoot = tracked ? trackedKey_.root : 0;
        d.keyScale = tracked ? trackedKey_.scale : 0;
    }
    if (settings.key >= 0)
        d.keyConfidence = 1.0f;
    else if (followsPerformance)
        d.keyConfidence = performance_->keyConfidence;
    else
        d.keyConfidence = tracked ? trackedKeyConfidence_ : 0.0f;

    // The total must restart because the draft still holds the last step's sum.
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
    // The slots below add to these counts, so without the reset they would pile up from step to
    // step.
    for (auto& counts : d.unitMatchCounts)
        counts.fill(0);

    for (std::size_t i = 0; i < static_cast<std::size_t>(kSlotCount); ++i)
    {
        SingerSnap& singer = d.singers[i];
        singer.enabled = slotEnabled_[i] ? 1 : 0;
        // Any voice count other than the full slot count gives null for every slot, which keeps
        // the index in range.
        const SingerVoice* voice = voices_.size() == static_cast<std::size_t>(kSlotCount) ? &voices_[i] : nullptr;
        // Slots are grouped by section: slot kSingersPerSection + 2 is section 1, singer 2.
        const std::size_t section = i / static_cast<std::size_t>(kSingersPerSection);
        // Match counts are summed over enabled slots, even those not active in this step.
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
            // Must follow the envelope copy above; an active singer at envelope 0.005 is published
            // with its position but as not sounding.
            singer.sounding = singer.envelope > 0.01f ? 1 : 0;
        }
        else
        {
            // Only these two fields are cleared: position, pitch and phoneme keep their last
            // active values, so check sounding before using them.
            singer.sounding = 0;
            singer.envelope = 0.0f;
        }
    }

    for (std::size_t j = 0; j < static_cast<std::size_t>(kSectionCount); ++j)
        d.sectionCentres[j] = {stageLayout_.sectionCentre[j][0], stageLayout_.sectionCentre[j][1]};

    snapshotStage(d, choirStage_);

    // Comes last, since a field written to the draft afterwards would reach readers one step late.
    snapshot_.publish(d);
}

// Any thread: never waits, never fails.
void ChoirEngine::readSnapshot(StageSnapshot& out) const noexcept
{
    snapshot_.read(out);
}

} // namespace torvalune
