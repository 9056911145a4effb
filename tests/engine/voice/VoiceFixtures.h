#pragma once

#include "banks/DevelopmentBank.h"
#include "banks/PitchMarks.h"
#include "banks/SingerSourceBank.h"
#include "engine/voice/revoicing/LeadInput.h"
#include "engine/voice/units/UnitRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

namespace torvalune::test {

// One impulse per period of f0 (at the sample where each period starts) through two-pole
// resonances at f1 (150 Hz wide) and f2 (180 Hz wide), in f64: the vowel of the voice fixtures.
inline std::vector<double> resonantPulses(double f0, std::size_t length, double rate, double f1, double f2)
{
    std::vector<double> x(length, 0.0);
    const double period = rate / f0;
    for (double t = 0.0; t < static_cast<double>(length); t += period)
        x[static_cast<std::size_t>(t)] = 1.0;
    for (const auto& [f, bw] : {std::pair{f1, 150.0}, std::pair{f2, 180.0}})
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
    return x;
}

// Leads for the re-voicing tests.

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
    const std::vector<double> x = resonantPulses(f0, length, rate, 700.0, 1200.0);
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

// Units, singers and renderers for the unit-voice tests.

// A sung vowel of pitch f0: an impulse per period through resonances at f1 and f2, with a 40 ms
// attack. Marks, sustain region, RMS and mark envelope come from the bank's own finishing.
inline std::shared_ptr<SampleData> vowelSample(float f0, double rate = 48000.0, double seconds = 1.0,
                                               float f1 = 700.0f, float f2 = 1200.0f)
{
    std::shared_ptr<SampleData> data = makeSampleData();
    data->sampleRate = rate;
    data->sourcePitch = f0;
    const auto n = static_cast<std::size_t>(seconds * rate);
    const std::vector<double> x = resonantPulses(f0, n, rate, f1, f2);
    double peak = 0.0;
    for (const double v : x)
        peak = std::max(peak, std::fabs(v));
    data->samples.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        data->samples[i] = static_cast<float>(0.5 * x[i] / peak * std::min(1.0, static_cast<double>(i) / (0.04 * rate)));
    finaliseSampleData(*data);
    return data;
}

// Deterministic noise with a sustain region over its middle half.
inline std::shared_ptr<SampleData> noiseSample(double rate = 48000.0, double seconds = 0.5)
{
    std::shared_ptr<SampleData> data = makeSampleData();
    data->sampleRate = rate;
    const auto n = static_cast<std::size_t>(seconds * rate);
    data->samples.resize(n);
    std::uint32_t state = 12345;
    for (float& v : data->samples)
    {
        state = state * 1664525u + 1013904223u;
        v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.6f;
    }
    data->sustainStart = static_cast<std::int32_t>(n / 4);
    data->sustainEnd = static_cast<std::int32_t>(3 * n / 4);
    finaliseSampleData(*data);
    return data;
}

inline BankUnit voicedUnit(std::int32_t row, float pitchHz, std::shared_ptr<const SampleData> sample)
{
    BankUnit unit;
    unit.unitClass = kUnitClassVoiced;
    unit.vowelRow = row;
    unit.pitchHz = pitchHz;
    unit.sample = std::move(sample);
    return unit;
}

inline BankUnit noiseUnit(std::uint8_t noiseType, std::shared_ptr<const SampleData> sample)
{
    BankUnit unit;
    unit.unitClass = kUnitClassNoise;
    unit.noiseType = noiseType;
    unit.articulation = noiseType == 10 ? 4 : 0;
    unit.sample = std::move(sample);
    return unit;
}

// A tenor of the development bank with its random source variation switched off.
inline SingerSource steadySinger()
{
    const std::unique_ptr<SingerSourceBank> development = makeDevelopmentBank(1, kDevelopmentBankSeed);
    SingerSource singer = *development->singerFor(2, 0);
    singer.jitter = 0.0f;
    singer.shimmer = 0.0f;
    return singer;
}

// Two singers: 0 synthetic, 1 sampled with an AA unit at 220 Hz and an S noise unit.
inline std::unique_ptr<SingerSourceBank> makeVoiceTestBank()
{
    auto bank = makeEmptyBank();
    bank->name = "Voice test bank";
    SingerSource synthetic = steadySinger();
    synthetic.name = "Synthetic";
    SingerSource sampled = synthetic;
    sampled.name = "Sampled";
    sampled.sampled = true;
    sampled.units.addUnit(voicedUnit(0, 220.0f, vowelSample(220.0f)));
    sampled.units.addUnit(noiseUnit(1, noiseSample()));
    bank->addSinger(std::move(synthetic));
    bank->addSinger(std::move(sampled));
    return bank;
}

inline VoiceControl singing(float f0, std::uint8_t row = 0, float level = 1.0f)
{
    VoiceControl c;
    c.f0 = f0;
    c.level = level;
    c.effort = 0.5f;
    c.vowelRows[0] = c.vowelRows[1] = c.vowelRows[2] = row;
    return c;
}

inline UnitRenderer preparedRenderer(const SingerSource* singer, UnitRenderMode mode = UnitRenderMode::Hybrid,
                                     double rate = 48000.0, std::uint64_t seed = 7)
{
    UnitRenderer r(mode);
    r.prepare(rate);
    r.setSinger(singer);
    r.reset(seed);
    return r;
}

// Renders `seconds` in blocks of `block` samples and appends the output to `into`.
inline void sing(UnitRenderer& r, const VoiceControl& c, double seconds, std::vector<float>& into, int block = 32)
{
    const auto total = static_cast<std::int64_t>(seconds * r.sampleRate);
    float buffer[64];
    for (std::int64_t done = 0; done < total; done += block)
    {
        r.render(buffer, block, c);
        into.insert(into.end(), buffer, buffer + block);
    }
}

inline std::vector<float> sing(UnitRenderer& r, const VoiceControl& c, double seconds, int block = 32)
{
    std::vector<float> out;
    sing(r, c, seconds, out, block);
    return out;
}

inline double rms(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    to = std::min(to, x.size());
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

} // namespace torvalune::test
