#pragma once

#include "engine/stage/StageAcoustics.h"
#include "engine/stage/StageFormation.h"

#include "analysis/partwriter/LiveVoicing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace torvalune::bench {

inline constexpr double kStageRate = 48000.0;
inline constexpr std::int32_t kStageStep = 128; // one engine step at 48 kHz: 2.67 ms

// The choir's stage with 96 singers in the classical formation and the four ensemble layers, and
// the lead's stage, set up the way the engine's settings pass does it.
struct FullStage
{
    StageAcoustics choir;
    StageAcoustics lead;
    std::vector<std::vector<float>> input; // 100 voices' samples for one step
    std::vector<float> leadInput;
    std::vector<std::int32_t> indices;     // 0 .. 99
    std::vector<const float*> inputs;      // input[v].data()
    std::vector<float> out = std::vector<float>(10 * kStageStep); // 4 section pairs + room pair
    MicSettings mics;

    FullStage()
    {
        StageLayout layout;
        initVoiceSlots(layout);
        layoutStage(layout, {24, 24, 24, 24}, StageLayoutParams{});
        float maxY = 1.0f, maxAbsX = 1.0f;
        for (std::size_t s = 0; s < 96; ++s)
        {
            maxY = std::max(maxY, layout.position[s][1]);
            maxAbsX = std::max(maxAbsX, std::fabs(layout.position[s][0]));
        }
        for (StageAcoustics* stage : {&choir, &lead})
        {
            stage->prepare(kStageRate, kStageStep);
            stage->setRoom(RoomSettings{});
            stage->setMicrophones(mics);
            stage->jumpToTarget = true;
            stage->setStagePoints(layout.sectionCentre, maxY, maxAbsX);
        }
        for (std::int32_t s = 0; s < 96; ++s)
            choir.setVoicePlacement(s, s / 24, layout.position[static_cast<std::size_t>(s)],
                                    layout.facing[static_cast<std::size_t>(s)], true);
        for (std::int32_t k = 0; k < 4; ++k)
            choir.setVoicePlacement(96 + k, k, layout.sectionCentre[static_cast<std::size_t>(k)], {0.0f, -1.0f, 0.0f},
                                    true);
        lead.minimumDistance = 1.5f;
        lead.alignedMainPickup = true;
        lead.distanceCompensatedReflections = true;
        lead.setVoicePlacement(0, 0, {0.0f, 0.4f, 1.6f}, {0.0f, -1.0f, 0.0f}, true);
        lead.setVoiceSeparation(0, 1.0f);

        input.assign(100, std::vector<float>(kStageStep));
        for (std::size_t v = 0; v < 100; ++v)
            for (std::int32_t i = 0; i < kStageStep; ++i)
                input[v][static_cast<std::size_t>(i)] =
                    0.1f * std::sin(0.01f * static_cast<float>(v + 1) * static_cast<float>(i));
        leadInput = input[0];
        for (std::int32_t v = 0; v < 100; ++v)
        {
            indices.push_back(v);
            inputs.push_back(input[static_cast<std::size_t>(v)].data());
        }
    }

    // Audio thread: one engine step of both stages.
    void step() noexcept
    {
        // As the engine hands them over: the voices in one call, filtered four at a time.
        choir.processVoices(indices.data(), inputs.data(), 100, kStageStep);
        float* o = out.data();
        const std::array<StereoOut, 4> sections{StereoOut{o, o + kStageStep}, StereoOut{o + 2 * kStageStep, o + 3 * kStageStep},
                                                StereoOut{o + 4 * kStageStep, o + 5 * kStageStep},
                                                StereoOut{o + 6 * kStageStep, o + 7 * kStageStep}};
        const StereoOut room{o + 8 * kStageStep, o + 9 * kStageStep};
        choir.renderBuses(sections, room, kStageStep);
        lead.processVoice(0, leadInput.data(), kStageStep);
        lead.renderBuses(sections, room, kStageStep);
    }
};

} // namespace torvalune::bench
