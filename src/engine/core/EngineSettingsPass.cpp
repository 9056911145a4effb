/*
 * Translates one step's ChoirSettings into the state the renderer and mixer read. applySettings
 * first derives the conductor's scales and the singer counts, then the section performance values
 * and gains, then switches slots on or off to match the counts. Only after that does it lay out
 * the stage, push room and microphones to the choir stage, and place the lead on its own stage;
 * voices that were switched on join last. The layout is cached and redone only when its inputs,
 * the slots or the preset microphone weight change. The count helpers are free functions that work
 * on the table passed to them.
 */
#include "engine/core/ChoirEngine.h"

#include "settings/dsp/Numbers.h"
#include "settings/styles/ChoirStyle.h"
#include "settings/styles/ChoirTypeInfo.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace torvalune {

namespace {

// Expects v within 0 to 1; outside that range the cubic leaves it too, so callers clamp first.
float smoothstep(float v) noexcept
{
    return v * v * (3.0f - 2.0f * v);
}

// 0 at 0.4 m, 1 at 2.0 m and beyond.
float distanceWeight(float d) noexcept
{
    // The midpoint 1.2 m gives 0.5, while 0.8 m gives only about 0.16, so small moves have little
    // effect.
    return smoothstep(std::clamp((d - 0.4f) / 1.6f, 0.0f, 1.0f));
}

// Floats compared exactly, so a NaN never equals its cached self and always lays out again.
bool sameLayoutInputs(const StageLayoutParams& a, const StageLayoutParams& b) noexcept
{
    // Must cover each field that applySettings fills in; a field left out here could change
    // without a new layout.
    if (a.formation != b.formation || a.stageMode != b.stageMode || !(a.spread == b.spread) || !(a.depth == b.depth)
        || !(a.stageSize == b.stageSize) || !(a.mainX == b.mainX) || !(a.mainY == b.mainY))
        return false;
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
        if (!(a.width[s] == b.width[s]) || !(a.posX[s] == b.posX[s]) || !(a.posY[s] == b.posY[s]))
            return false;
    return true;
}

} // namespace

// Maps the conductor control, 0 to 1, to offsets and scales around a middle of 0.5, where the
// offsets are 0 and the gain is 1. NaN counts as the middle.
ConductorShape conductorShape(float conductor) noexcept
{
    const float a = std::isnan(conductor) ? 0.5f : clamp01(conductor);
    ConductorShape c;
    // Fewer singers sound only in the lower half: 0 gives 40 percent, 0.25 gives 70, and the line
    // meets 1.0 at 0.5 without a jump.
    c.activeFraction = a < 0.5f ? 0.4f + 1.2f * a : 1.0f;
    c.powerOffset = (a - 0.5f) * 0.7f;
    c.dynamics = 0.45f + 0.5f * a;
    c.vibratoScale = 0.6f + 0.8f * a;
    c.dictionOffset = (a - 0.5f) * 0.3f;
    c.loosenessOffset = (a - 0.5f) * 0.1f;
    c.roomLevelScale = 0.7f + 0.6f * a;
    c.closeLevelScale = 1.3f - 0.6f * a;
    c.lateLevelScale = 0.85f + 0.5f * a;
    // Spans -5 to +5 dB, a factor of about 0.56 to 1.78.
    c.gain = std::pow(10.0f, (a - 0.5f) * 10.0f / 20.0f);
    return c;
}

// Shares people among the enabled sections by largest remainder. Fixed counts are taken off first,
// the rest is split by weight and rounded down, and the two loops then correct the sum. Ten people
// over four equal automatic sections have shares of 2.5, so the floors 2, 2, 2, 2 become 3, 3, 2,
// 2.
void distributeSingers(std::int32_t people, const std::array<float, kSectionCount>& weights,
                       const std::array<std::int32_t, kSectionCount>& fixed,
                       const std::array<bool, kSectionCount>& enabled,
                       std::array<std::int32_t, kSectionCount>& counts) noexcept
{
    std::int32_t remaining = std::clamp<std::int32_t>(people, 0, kSlotCount);
    std::array<bool, kSectionCount> automatic{};
    std::int32_t autoCount = 0;
    float weightSum = 0.0f;
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
    {
        counts[s] = 0;
        if (!enabled[s])
            continue;
        if (fixed[s] > 0)
        {
            // The cap applies before the subtraction, so people above a section's limit stay
            // available to the automatic sections.
            counts[s] = std::min<std::int32_t>(fixed[s], kSingersPerSection);
            remaining -= counts[s];
        }
        else
        {
            automatic[s] = true;
            ++autoCount;
            weightSum += std::max(weights[s], 0.0f);
        }
    }
    // Fixed counts may use up or exceed people; the automatic sections then stay at 0.
    if (autoCount == 0 || remaining <= 0)
        return;

    std::array<float, kSectionCount> share{};
    std::int32_t autoSum = 0;
    // Each automatic section gets at least one singer, however small its weight, provided there
    // are enough to go round.
    const std::int32_t minimum = remaining >= autoCount ? 1 : 0;
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
    {
        if (!automatic[s])
            continue;
        // Without any positive weight the split is even, which also avoids dividing by zero.
        share[s] = weightSum > 0.0f ? std::max(weights[s], 0.0f) * static_cast<float>(remaining) / weightSum
                                    : static_cast<float>(remaining) / static_cast<float>(autoCount);
        counts[s] = std::clamp(static_cast<std::int32_t>(std::floor(share[s])), minimum, kSingersPerSection);
        autoSum += counts[s];
    }
    // Only the automatic sections count here: remaining already has the fixed counts taken off.
    while (autoSum < remaining)
    {
        int best = -1;
        for (int s = 0; s < kSectionCount; ++s)
        {
            const auto k = static_cast<std::size_t>(s);
            // Picks the section furthest below its exact share. The strict comparison gives ties
            // to the lower index, so equal inputs always give the same counts.
            if (automatic[k] && counts[k] < kSingersPerSection
                && (best < 0 || share[k] - static_cast<float>(counts[k])
                                    > share[static_cast<std::size_t>(best)] - static_cast<float>(counts[static_cast<std::size_t>(best)])))
                best = s;
        }
        // Every automatic section is full; the people left over are not placed.
        if (best < 0)
            break;
        ++counts[static_cast<std::size_t>(best)];
        ++autoSum;
    }
    // The sum can only be too high because the minimum lifted small shares to 1. Five people with
    // weights 10, 1, 1, 1 start as 3, 1, 1, 1 and end as 2, 1, 1, 1.
    while (autoSum > remaining)
    {
        int best = -1;
        for (int s = 0; s < kSectionCount; ++s)
        {
            const auto k = static_cast<std::size_t>(s);
            // Sections with a single singer are spared, so the correction cannot undo the minimum.
            if (automatic[k] && counts[k] > 1
                && (best < 0 || share[k] - static_cast<float>(counts[k])
                                    < share[static_cast<std::size_t>(best)] - static_cast<float>(counts[static_cast<std::size_t>(best)])))
                best = s;
        }
        if (best < 0)
            break;
        --counts[static_cast<std::size_t>(best)];
        --autoSum;
    }
}

// Writes placed and sounding counts into the table and returns the sounding total. A NaN fraction
// lets everyone sound.
std::int32_t soundingSingerCounts(SingerIdentityTable& table, const std::array<std::int32_t, kSectionCount>& placed,
                                  float fraction) noexcept
{
    const float f = std::isnan(fraction) ? 1.0f : clamp01(fraction);
    std::int32_t total = 0;
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
    {
        const std::int32_t p = std::clamp<std::int32_t>(placed[s], 0, kSingersPerSection);
        auto sounding = static_cast<std::int32_t>(std::lround(static_cast<float>(p) * f)); // halves away from zero
        // A section with anyone placed keeps at least one voice: one singer at 0.4 rounds to 0 and
        // is raised to 1.
        if (sounding < 2 && p > 0)
            sounding = std::max<std::int32_t>(sounding, 1);
        table.sections[s].placedCount = p;
        table.sections[s].soundingCount = sounding;
        total += sounding;
    }
    return total;
}

// Mute and solo play no part here: a muted section keeps its singers and is silenced by its gain
// alone. A section the choir type gives no level is treated as disabled, so its share goes to the
// others.
std::int32_t settingsSingerCounts(const ChoirSettings& settings, SingerIdentityTable& table) noexcept
{
    const ChoirStyle& style = choirStyle(settings.style);
    const ChoirTypeInfo& type = choirTypeInfo(settings.choirType);
    std::array<bool, kSectionCount> enabled{};
    std::array<std::int32_t, kSectionCount> fixed{};
    std::array<float, kSectionCount> weights{};
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
    {
        const SectionSettings& x = settings.sections[s];
        enabled[s] = x.enabled && type.sections[s].level > 0.0f;
        fixed[s] = x.people;
        weights[s] = style.sectionWeight[s] * type.sections[s].level;
    }
    std::array<std::int32_t, kSectionCount> placed{};
    distributeSingers(settings.people, weights, fixed, enabled, placed);
    return soundingSingerCounts(table, placed, conductorShape(settings.conductor).activeFraction);
}

// Audio thread: the step's settings into section counts, slots, performance values, gains, the
// stage layout, both stages' room and microphones and the lead's place; newly enabled slots join
// the sounding notes last. Allocates nothing.
void ChoirEngine::applySettings(const ChoirSettings& settings) noexcept
{
    const ChoirStyle& style = choirStyle(settings.style);
    const ChoirTypeInfo& type = choirTypeInfo(settings.choirType);

    // Both results are needed further down: the performance values and microphone levels read
    // conductor_, and the slots and the layout read the sounding counts.
    conductor_ = conductorShape(settings.conductor);
    settingsSingerCounts(settings, identities_);

    const bool anySolo = std::any_of(std::begin(settings.sections), std::end(settings.sections),
                                     [](const SectionSettings& x) { return x.soloed; });

    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
    {
        const SectionSettings& x = settings.sections[s];
        SectionPerformance& p = sectionPerformance_[s];
        p.human = clamp01(x.human * 0.5f + settings.human);
        // Tightness is clamped before it is inverted, so a sum of 1.2 acts as 1.0 and the
        // looseness offsets still apply in full.
        p.looseness = clamp01(1.0f - clamp01(x.tightness * 0.5f + settings.tightness) + style.loosenessOffset
                              + conductor_.loosenessOffset + type.loosenessOffset);
        p.power = clamp01(x.power * 0.5f + settings.power + style.powerOffset + conductor_.powerOffset + type.powerOffset);
        p.diction = clamp01(x.diction * 0.5f + settings.diction + style.dictionOffset + conductor_.dictionOffset
                            + type.dictionOffset);
        p.vibrato = clamp01(x.vibrato * 0.5f + settings.vibrato);
        p.vibratoDepth = conductor_.vibratoScale * style.vibratoScale * type.vibratoScale;
        p.pitchScatter = std::max(0.0f, style.driftOffset + type.driftOffset);
        p.articulation = std::clamp(style.chestOffset + type.chestOffset, -1.0f, 1.0f);
        p.breath = clamp01(style.breathOffset + settings.breath + type.breathOffset);

        const bool silent = !x.enabled || x.muted || (anySolo && !x.soloed);
        // Only a target; mixVoice applies the section gain as a ramp over the step.
        sectionGainTarget_[s] = silent ? 0.0f : std::pow(10.0f, x.levelDb / 20.0f);
        // One unit of formant is a fifth of an octave: 1 gives a ratio of about 1.15 and 0 leaves
        // it at 1.
        formantRatio_[s] = std::exp2(0.2f * x.formant);
    }

    bool slotChanged = false;
    for (int s = 0; s < kSectionCount; ++s)
    {
        const std::int32_t sounding = identities_.sections[static_cast<std::size_t>(s)].soundingCount;
        for (int i = 0; i < kSingersPerSection; ++i)
        {
            const auto slot = static_cast<std::size_t>(s * kSingersPerSection + i);
            const bool on = i < sounding;
            // Only slots whose state changes are touched, so voices already singing carry on
            // undisturbed.
            if (on == slotEnabled_[slot])
                continue;
            slotEnabled_[slot] = on;
            slotChanged = true;
            if (on)
            {
                // Joining waits until the end of applySettings, when the slot has its performance
                // values and its place. slotJump_ asks the layout to set the new place at once, as
                // the slot's old one no longer means anything.
                slotActive_[slot] = true;
                slotRejoin_[slot] = true;
                slotJump_[slot] = true;
            }
            else
            {
                // The voice keeps rendering its release until it is idle (mixStep retires it).
                releaseVoice(static_cast<std::int32_t>(slot));
                // slotActive_ stays set here; stageVoices clears it once the voice is idle.
                slotNote_[slot] = -1;
            }
        }
    }

    StageLayoutParams inputs;
    inputs.formation = static_cast<Formation>(settings.formation);
    inputs.spread = settings.spread;
    inputs.depth = settings.depth;
    inputs.stageMode = static_cast<StageMode>(settings.stageMode);
    inputs.stageSize = settings.stageSize;
    inputs.mainX = settings.mainX;
    inputs.mainY = settings.mainY;
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
    {
        inputs.width[s] = settings.sections[s].width;
        inputs.posX[s] = settings.sections[s].posX;
        inputs.posY[s] = settings.sections[s].posY;
    }
    // Holds only before anything has been mixed, when voices can take their places directly.
    const bool firstLayout = !stageCacheValid_ && mixedPosition_ == 0;

    // Moving the main microphone away from where the preset put it pushes every singer away.
    float presetWeight = 0.0f;
    if (settings.presetMicValid)
        presetWeight = distanceWeight(std::hypot(settings.mainX - settings.presetMicX, settings.mainY - settings.presetMicY));

    // A changed preset weight forces a layout because voice separations are set only there.
    // Changed slots do too, since the singer counts are not among the compared inputs.
    bool relayout = true;
    if (!(presetWeight == presetMicWeight_))
        presetMicWeight_ = presetWeight;
    else if (stageCacheValid_ && !slotChanged && sameLayoutInputs(inputs, stageInputs_))
        relayout = false;
    if (relayout)
        layoutChoirStage(inputs, firstLayout, presetWeight, settings.stageSize);

    // Comes after the layout because it passes on the section centres, depth and width found
    // there.
    pushRoomAndMicrophones(choirStage_, settings);
    // A lead already staged is still placed when its weight reaches 0, so it stays up to date
    // while mixStep fades it out and then clears leadStaged_.
    if (settings.leadDistanceWeight() > 0.0f || leadStaged_)
        placeLead(settings);

    for (int i = 0; i < kSlotCount; ++i)
    {
        const auto k = static_cast<std::size_t>(i);
        if (!slotRejoin_[k])
            continue;
        slotRejoin_[k] = false;
        if (slotEnabled_[k])
            joinVoice(i);
    }
}

// Audio thread: lays the stage out for the sounding counts and places every sounding singer on
// the choir stage with its separation from the choir.
void ChoirEngine::layoutChoirStage(const StageLayoutParams& inputs, bool firstLayout, float presetWeight,
                                   float stageSize) noexcept
{
    stageInputs_ = inputs;
    std::array<std::int32_t, kSectionCount> counts{};
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
        counts[s] = identities_.sections[s].soundingCount;
    layoutStage(stageLayout_, counts, inputs);
    ++layoutCount_;

    // A drag counts for more on a spread-out stage: x by X, y by sqrt(X).
    float scale = 0.45f;
    if (!(stageSize < 0.0f))
    {
        const float w = std::min(stageSize, 1.0f);
        // Runs from 0.45 at size 0 through 1 at 0.5 to 2.5 at size 1; negative sizes keep 0.45.
        scale = w >= 0.5f ? std::pow(2.5f, 2.0f * (w - 0.5f)) : std::pow(0.45f, 2.0f * (0.5f - w));
    }

    // Starting at 1 keeps both extents at 1 or more, even with no singer sounding.
    float depth = 1.0f;
    float width = 1.0f;
    for (int s = 0; s < kSectionCount; ++s)
        for (int i = 0; i < counts[static_cast<std::size_t>(s)]; ++i)
        {
            const int slot = s * kSingersPerSection + i;
            const auto k = static_cast<std::size_t>(slot);
            choirStage_.setVoicePlacement(slot, s, stageLayout_.position[k], stageLayout_.facing[k],
                                          firstLayout || slotJump_[k]);
            slotJump_[k] = false;

            const float ox = stageLayout_.offset[k][0];
            const float oy = stageLayout_.offset[k][1];
            // With a scale of 2.5, a sideways drag of 0.4 m counts as 1.0 m and gives a weight of
            // about 0.32.
            const float d = std::sqrt(ox * ox * scale * scale + oy * oy * scale);
            // The stronger of the two causes wins; they do not add up.
            choirStage_.setVoiceSeparation(slot, std::max(presetWeight, distanceWeight(d)));

            depth = std::max(depth, stageLayout_.position[k][1]);
            width = std::max(width, std::fabs(stageLayout_.position[k][0]));
        }
    stageCentres_ = stageLayout_.sectionCentre;
    stageDepth_ = depth;
    stageWidth_ = width;
    stageCacheValid_ = true;
}

// Audio thread: the room and microphones of the settings, with the conductor's level scales, and
// the stage's points; the stage ignores unchanged values.
void ChoirEngine::pushRoomAndMicrophones(StageAcoustics& stage, const ChoirSettings& settings) noexcept
{
    RoomSettings room;
    room.size = settings.roomSize;
    room.absorption = settings.roomAbsorb;
    room.diffusion = settings.roomDiffusion;
    room.reverbTime = settings.reverbTime;
    room.early = settings.roomEarly;
    room.late = settings.roomLate * conductor_.lateLevelScale;
    stage.setRoom(room);

    MicSettings mics;
    mics.mainType = static_cast<MicType>(settings.micType);
    mics.mainX = settings.mainX;
    mics.mainY = settings.mainY;
    mics.mainZ = settings.mainZ;
    mics.mainSpacing = settings.mainSpacing;
    mics.roomX = settings.roomX;
    mics.roomY = settings.roomY;
    mics.roomZ = settings.roomZ;
    mics.roomSpacing = settings.roomSpacing;
    mics.closeDistance = settings.closeDistance;
    mics.closeHeight = 2.1f;
    mics.mainLevel = settings.mainGain;
    // Close and room levels move in opposite directions: a conductor at 1 scales close by 0.7 and
    // room by 1.3, and at 0 the other way round.
    mics.closeLevel = settings.closeGain * conductor_.closeLevelScale;
    mics.roomLevel = settings.roomGain * conductor_.roomLevelScale;
    stage.setMicrophones(mics);
    stage.jumpToTarget = true;
    stage.setStagePoints(stageCentres_, stageDepth_, stageWidth_);
}

// Audio thread: the lead on its own stage, 0.4 m behind the main microphone plus its offset,
// facing the microphone.
void ChoirEngine::placeLead(const ChoirSettings& settings) noexcept
{
    // The lead stage gets the same room and microphones as the choir stage, so both share one
    // acoustic space.
    pushRoomAndMicrophones(leadStage_, settings);
    const std::array<float, 3> position{settings.mainX + settings.leadX, settings.mainY + 0.4f + settings.leadY, 1.6f};
    const float dx = settings.mainX - position[0];
    const float dy = settings.mainY - position[1];
    const float d = std::hypot(dx, dy);
    // Within 1 cm of the microphone the direction is undefined, so the lead faces towards negative
    // y, as it does with zero offsets.
    const std::array<float, 3> facing = d > 0.01f ? std::array<float, 3>{dx / d, dy / d, 0.0f}
                                                  : std::array<float, 3>{0.0f, -1.0f, 0.0f};
    // The first placement after the lead was off jumps; later ones do not. leadStaged_ must
    // therefore be set only after this call.
    leadStage_.setVoicePlacement(0, 0, position, facing, !leadStaged_);
    leadStage_.setVoiceSeparation(0, 1.0f);
    leadStage_.reverbBalance = std::clamp(leadStage_.voices[0].pan, -1.0f, 1.0f);
    leadStaged_ = true;
}

} // namespace torvalune
