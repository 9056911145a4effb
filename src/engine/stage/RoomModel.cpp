#include "engine/stage/RoomModel.h"
#include "settings/dsp/Numbers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace torvalune {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

float allPass(RoomModel::Diffuser& d, float x) noexcept
{
    float& slot = d.buffer[static_cast<std::size_t>(d.position)];
    const float v = slot - d.coefficient * x;
    slot = x + d.coefficient * v;
    if (++d.position >= d.length)
        d.position = 0;
    return v;
}

} // namespace

void RoomModel::prepare(double rate)
{
    sampleRate = rate;
    maxLength = 16 + static_cast<std::int32_t>(rate / 4.0);
    for (auto& line : lines)
        line.assign(static_cast<std::size_t>(maxLength), 0.0f);
    constexpr std::array<double, 4> diffuserMs{5.3, 7.9, 6.1, 8.9};
    for (std::size_t k = 0; k < 4; ++k)
    {
        Diffuser& d = diffusers[k];
        d.length = std::max(8, static_cast<std::int32_t>(diffuserMs[k] / 1000.0 * rate));
        d.buffer.assign(static_cast<std::size_t>(d.length), 0.0f);
        d.position = 0;
    }
    phaseStep = static_cast<float>(0.37 / rate);

    RoomGeometry geometry;
    geometry.width = 24.0f;
    geometry.length = 35.0f;
    geometry.height = 12.75f;
    geometry.xMin = -12.0f;
    geometry.xMax = 12.0f;
    geometry.yMin = -21.0f;
    geometry.yMax = 14.0f;
    geometry.ceiling = 12.75f;
    geometry.reflectivity = 0.7746f;
    geometry.reverbTime = 2.0f;
    geometry.meanFreePath = 39.220585f;
    configure(RoomSettings{}, geometry);
    clear();
}

void RoomModel::configure(const RoomSettings& room, const RoomGeometry& geometry) noexcept
{
    reverbTime = std::max(finiteOr(geometry.reverbTime, 2.0f), 0.15f);
    const double fs = sampleRate;
    const double meanFreePath = std::clamp(static_cast<double>(finiteOr(geometry.meanFreePath, 30.0f)), 0.0, 1e6);
    const std::int32_t longest = maxLength - 8;
    for (std::size_t k = 0; k < 8; ++k)
    {
        std::int32_t d = static_cast<std::int32_t>(meanFreePath * kLineRatios[k] * 0.001 * fs) | 1;
        d = std::min(std::max(d, 31), longest);
        // The upper limit may be even (it is at 48 kHz); the line then takes the odd length below.
        if (d % 2 == 0)
            d -= 1;
        delays[k] = d;
        decays[k] = static_cast<float>(std::pow(10.0, -3.0 * d / (fs * reverbTime)));
    }
    const float absorption = std::clamp(finiteOr(room.absorption, 0.4f), 0.0f, 1.0f);
    const double cutoff = std::min(0.45 * fs, 12000.0 - 10200.0 * absorption);
    damping = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * cutoff / fs));
    const float coefficient = 0.25f + 0.5f * std::clamp(finiteOr(room.diffusion, 0.7f), 0.0f, 1.0f);
    for (Diffuser& d : diffusers)
        d.coefficient = coefficient;
}

// Audio thread.
void RoomModel::process(const float* inL, const float* inR, float* outA, float* outB, float* outC, float* outD,
                        std::int32_t n) noexcept
{
    const float inverseRootEight = 1.0f / std::sqrt(8.0f);
    // Working copies, so the per-sample state stays out of memory the line writes might touch.
    std::array<float*, 8> line;
    for (std::size_t k = 0; k < 8; ++k)
        line[k] = lines[k].data();
    std::array<std::int32_t, 8> w = writePositions;
    std::array<float, 8> damp = dampStates;
    const std::array<float, 8> decay = decays;
    const std::array<std::int32_t, 8> delay = delays;
    const std::int32_t length = maxLength;
    const float a = damping;
    float ph = phase;

    for (std::int32_t i = 0; i < n; ++i)
    {
        const float tL = allPass(diffusers[1], allPass(diffusers[0], inL[i]));
        const float tR = allPass(diffusers[3], allPass(diffusers[2], inR[i]));

        ph += phaseStep;
        if (ph >= 1.0f)
            ph -= 1.0f;
        const float m = 2.0f * std::sin(kTwoPi * ph);

        std::array<float, 8> y;
        for (std::size_t k = 0; k < 8; ++k)
        {
            float D = static_cast<float>(delay[k]);
            if (k == 0)
                D += 3.0f + m;
            else if (k == 4)
                D += 3.0f - m;
            const std::int32_t whole = static_cast<std::int32_t>(D);
            std::int32_t p = w[k] - whole;
            if (p < 0)
                p += length;
            std::int32_t q = p - 1;
            if (q < 0)
                q += length;
            const float f = D - static_cast<float>(whole);
            const float first = line[k][p];
            const float v = first + (line[k][q] - first) * f;
            damp[k] += (v - damp[k]) * a;
            y[k] = damp[k];
        }

        std::array<float, 8> h = y;
        for (std::size_t span = 1; span < 8; span *= 2)
            for (std::size_t start = 0; start < 8; start += 2 * span)
                for (std::size_t j = start; j < start + span; ++j)
                {
                    const float u = h[j];
                    const float b = h[j + span];
                    h[j] = u + b;
                    h[j + span] = u - b;
                }

        const float l = 0.5f * tL;
        const float r = 0.5f * tR;
        const std::array<float, 8> e{l, r, -l, -r, l, r, -l, -r};
        for (std::size_t k = 0; k < 8; ++k)
        {
            line[k][w[k]] = h[k] * inverseRootEight * decay[k] + e[k];
            if (++w[k] >= length)
                w[k] = 0;
        }

        outA[i] = (y[0] - y[2] + y[4] - y[6]) * 0.5f;
        outB[i] = (y[1] - y[3] + y[5] - y[7]) * 0.5f;
        outC[i] = (y[0] + y[3] - y[5] + y[6]) * 0.5f;
        outD[i] = (y[1] + y[2] - y[4] + y[7]) * 0.5f;
    }
    phase = ph;
    writePositions = w;
    bool finite = true;
    for (std::size_t k = 0; k < 8; ++k)
    {
        dampStates[k] = (damp[k] < 1e-20f && damp[k] > -1e-20f) ? 0.0f : damp[k];
        finite = finite && std::isfinite(damp[k]);
    }
    // A non-finite input would circulate for ever; the room starts again from silence.
    if (!finite)
        clear();
}

void RoomModel::clear() noexcept
{
    for (auto& line : lines)
        std::fill(line.begin(), line.end(), 0.0f);
    for (Diffuser& d : diffusers)
    {
        std::fill(d.buffer.begin(), d.buffer.end(), 0.0f);
        d.position = 0;
    }
    dampStates.fill(0.0f);
    writePositions.fill(0);
    phase = 0.0f;
}

} // namespace torvalune
