#pragma once

#include "engine/voice/revoicing/LeadInput.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

namespace torvalune::test {

// A sine lead of amplitude 0.3.
inline std::vector<float> sineLead(double f0, std::size_t length, double rate = 48000.0)
{
    std::vector<float> x(length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * f0 * static_cast<double>(i) / rate));
    return x;
}

// A vowel-like lead: one impulse per period through resonances at 700 and 1200 Hz, peak 0.5.
inline std::vector<float> pulseVowelLead(double f0, std::size_t length, double rate = 48000.0)
{
    std::vector<double> x(length, 0.0);
    const double period = rate / f0;
    for (double t = 0.0; t < static_cast<double>(length); t += period)
        x[static_cast<std::size_t>(t)] = 1.0;
    for (const auto& [f, bw] : {std::pair{700.0, 150.0}, std::pair{1200.0, 180.0}})
    {
        const double r = std::exp(-std::numbers::pi * bw / rate);
        const double a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / rate);
        const double a2 = -r * r;
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x)
        {
            const double y = (1.0 - a1 - a2) * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 1e-12;
    for (const double v : x)
        peak = std::max(peak, std::fabs(v));
    std::vector<float> out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<float>(0.5 * x[i] / peak);
    return out;
}

// The analysis a lead would get: the pitch of each hop (0 = unvoiced) at clarity 0.9 and the
// hop's RMS as its level.
using HopPitch = std::function<float(std::int64_t hop)>;

// Feeds a lead like the engine's step: blocks of `block` samples, a frame for every hop the block
// completes, then the marks.
inline void feedLead(LeadInput& lead, const std::vector<float>& x, const HopPitch& pitch, std::int32_t block = 128,
                     const std::function<bool(std::int64_t)>& weak = {})
{
    for (std::size_t at = 0; at < x.size(); at += static_cast<std::size_t>(block))
    {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - at));
        const std::int64_t hopsBefore = lead.written / lead.hop;
        lead.push(x.data() + at, n);
        for (std::int64_t h = hopsBefore; h < lead.written / lead.hop; ++h)
        {
            double sum = 0.0;
            for (std::int64_t k = h * lead.hop; k < (h + 1) * lead.hop; ++k)
                sum += static_cast<double>(x[static_cast<std::size_t>(k)]) * x[static_cast<std::size_t>(k)];
            const float f0 = pitch(h);
            lead.pushFrame(h, f0, f0 > 0.0f ? 0.9f : 0.0f, static_cast<float>(std::sqrt(sum / lead.hop)),
                           weak ? weak(h) : false);
        }
        lead.markPitch();
    }
}

inline HopPitch constantPitch(float hz)
{
    return [hz](std::int64_t) { return hz; };
}

} // namespace torvalune::test
