/*
 * Adds one ensemble voice per section beside the individual singers. Each pass of the loop
 * condenses a section's singers into a target vowel and a smoothed level, then renders that
 * section's player towards them. The resulting blocks are packed into voiceScratch_ and reach the
 * stage in one call after the loop. Players and ensembleLevels_ carry their state from step to
 * step.
 */
#include "engine/core/ChoirEngine.h"

#include <array>
#include <cmath>

namespace torvalune {

// Audio thread: per section, the bank's ensemble unit nearest to what the section sings, at the
// section's loudness, as voice 96 + section of the choir stage at the section's centre. The
// sections' blocks go through the stage together (each voice's writes as its own call gives).
void ChoirEngine::renderEnsembleLayer(const ChoirSettings& settings) noexcept
{
    const std::int32_t n = stepSize_;
    std::array<std::int32_t, kSectionCount> staged{};
    std::array<const float*, kSectionCount> blocks{};
    std::int32_t stagedCount = 0;
    const bool allowed = !preRenderedOnly || usePrerendered_;
    for (std::int32_t j = 0; j < kSectionCount; ++j)
    {
        const auto s = static_cast<std::size_t>(j);
        const std::int32_t voice = kSlotCount + j;
        const std::int32_t sounding = identities_.sections[s].soundingCount;
        const BankUnitSet* units = bank_ != nullptr ? &bank_->ensembles[s] : nullptr;
        const bool plays = allowed && settings.body > 0.001f && units != nullptr && !units->units.empty()
                           && !units->ensembleUnits.empty() && sounding >= 1;
        EnsembleLayerPlayer& player = ensemblePlayers_[s];
        // A section that stops playing is still rendered with a gain of zero until its player's
        // last gain has sunk to 1e-4, so the voice is not cut off mid-sound.
        if (!plays && player.lastGain <= 1e-4f)
        {
            choirStage_.switchVoiceOff(voice);
            continue;
        }

        std::array<EnsembleSinger, kSingersPerSection> singers{};
        const std::int32_t count = std::min<std::int32_t>(sounding, kSingersPerSection);
        if (voices_.size() == static_cast<std::size_t>(kSlotCount))
            for (std::int32_t i = 0; i < count; ++i)
            {
                const SingerVoice& v = voices_[static_cast<std::size_t>(j * kSingersPerSection + i)];
                singers[static_cast<std::size_t>(i)] = {v.envelope, v.vowelWeights, v.vowelRows};
            }
        const EnsembleTarget target = ensembleTarget(singers.data(), count);
        // Moves 30% of the way each step: from 0 towards 1 it gives 0.3, 0.51, 0.657. A skipped
        // section keeps its old level.
        ensembleLevels_[s] += (target.averageLevel - ensembleLevels_[s]) * 0.3f;

        const float pitch = currentNotes_.count[s] > 0 ? static_cast<float>(currentNotes_.notes[s][0]) : ensembleDefaultPitch(j);
        const float gain = plays ? ensembleLayerGain(sounding, ensembleLevels_[s], settings.body, sectionGainTarget_[s]) : 0.0f;
        // Offset by stagedCount, not by section: if only sections 0 and 2 play, section 2 gets the
        // second block.
        float* const buffer = voiceScratch_.data() + static_cast<std::size_t>(stagedCount) * static_cast<std::size_t>(n);
        player.render(buffer, n, plays ? units : nullptr, target.vowel, pitch, sectionPerformance_[s].power, gain);

        const std::array<float, 3>& centre = stageLayout_.sectionCentre[s];
        const float length = std::hypot(centre[0], centre[1]);
        // Unit vector from the centre towards the origin: (3, 4) gives (-0.6, -0.8, 0). The
        // fallback avoids dividing by zero.
        const std::array<float, 3> facing = length > 1e-6f ? std::array<float, 3>{-centre[0] / length, -centre[1] / length, 0.0f}
                                                           : std::array<float, 3>{0.0f, -1.0f, 0.0f};
        choirStage_.setVoicePlacement(voice, j, centre, facing, false);
        staged[static_cast<std::size_t>(stagedCount)] = voice;
        blocks[static_cast<std::size_t>(stagedCount++)] = buffer;
    }
    choirStage_.processVoices(staged.data(), blocks.data(), stagedCount, n);
}

} // namespace torvalune
