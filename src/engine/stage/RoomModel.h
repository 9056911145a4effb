#pragma once

#include "engine/stage/RoomGeometry.h"
#include "engine/stage/StageKernels.h"

#include <array>
#include <cstdint>
#include <vector>

namespace torvalune {

// The late reverberator of one stage: a feedback delay network of eight lines, stereo in and four
// outputs (A, B as the main array hears the room, C, D as the room pair hears it). Line lengths
// follow the room's mean free path, their decay its reverberation time.
//
// prepare allocates; configure, process and clear allocate nothing and run on the engine's
// thread. The fields are read by tests and by the owner; only the member functions change them.
struct RoomModel
{
    // One Schroeder all-pass section.
    struct Diffuser
    {
        std::vector<float> buffer;
        std::int32_t position = 0;
        std::int32_t length = 0;
        float coefficient = 0.0f;
    };

    static constexpr std::array<float, 8> kLineRatios{0.61f, 0.73f, 0.89f, 1.03f, 1.19f, 1.37f, 1.57f, 1.81f};

    double sampleRate = 48000.0;
    std::array<std::vector<float>, 8> lines;
    std::array<std::int32_t, 8> delays{};         // samples, odd, 31 .. maxLength - 8
    std::array<std::int32_t, 8> writePositions{};
    std::array<float, 8> decays{};                // feedback gain of each line
    float damping = 1.0f;                         // one-pole coefficient
    std::array<float, 8> dampStates{};
    std::array<Diffuser, 4> diffusers;            // 0, 1 left input; 2, 3 right input
    float phase = 0.0f;                           // 0..1, the 0.37 Hz modulation
    float phaseStep = 0.0f;
    float reverbTime = 2.0f;                      // seconds
    std::int32_t maxLength = 0;                   // samples in every line buffer
    StageKernelPath kernelPath = stageKernelPathInUse(); // every path gives the same bits

    // Sizes the lines (a quarter second plus 16 samples) and diffusers, configures the default
    // room and clears. Allocates; never while a block is being rendered.
    void prepare(double rate);
    // Delays, decays, damping and diffusion for a room. Engine thread; allocates nothing.
    void configure(const RoomSettings& room, const RoomGeometry& geometry) noexcept;
    // n samples of each of the two inputs into each of the four outputs. Audio thread.
    void process(const float* inL, const float* inR, float* outA, float* outB, float* outC, float* outD,
                 std::int32_t n) noexcept;
    // Silence: lines, diffusers, damping states, write positions and modulation phase.
    void clear() noexcept;
};

} // namespace torvalune
