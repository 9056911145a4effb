/*
 * Builds two banks of singers and a 96-voice choir that drives unit renderers through scripted
 * notes, so that a benchmark can time one engine step. The bank accessors make their bank on the
 * first call and keep it until exit. A Choir pairs a renderer with a control block for each
 * singer; the caller then repeats runStep(), where a shared step counter moves every singer along
 * its own shifted timeline. Vowel, level, consonants and hiss are set from that before rendering,
 * and the audio is overwritten, not mixed.
 */
#pragma once

#include "banks/DevelopmentBank.h"
#include "banks/PitchMarks.h"
#include "banks/SingerSourceBank.h"
#include "engine/voice/units/UnitRenderer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace torvalune::bench {

using torvalune::UnitRenderer;
using torvalune::VoiceControl;

inline constexpr double kRate = 48000.0;
inline constexpr int kSingers = 96;
inline constexpr int kStep = 128;  // samples per engine step at 48 kHz
inline constexpr int kBlock = 32;  // samples per render call
inline constexpr double kStepSeconds = kStep / kRate;
inline constexpr float kSectionPitch[4] = {392.0f, 294.0f, 196.0f, 131.0f};
inline constexpr std::uint8_t kVowels[5] = {0, 4, 7, 8, 10};

// A recorded vowel: an impulse train through two resonances, finished as the loaders do.
inline std::shared_ptr<torvalune::SampleData> vowelSample(float f0, float f1, float f2)
{
    auto data = torvalune::makeSampleData();
    data->sampleRate = kRate;
    data->sourcePitch = f0;
    std::vector<double> x(static_cast<std::size_t>(kRate), 0.0);
    // The position keeps its fraction and is cut down only for the index, so the mean pitch stays
    // exact. At 392 Hz the period is 122.449 samples and the impulses fall on 0, 122, 244 and 367.
    for (double t = 0.0; t < static_cast<double>(x.size()); t += kRate / f0)
        x[static_cast<std::size_t>(t)] = 1.0;
    for (const float f : {f1, f2})
    {
        const double r = std::exp(-3.14159265 * 120.0 / kRate);
        const double a1 = 2.0 * r * std::cos(2.0 * 3.14159265 * f / kRate), a2 = -r * r;
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x)
        {
            // The factor (1 - a1 - a2) makes the gain 1 at 0 Hz. Writing y back to v puts the
            // resonances in series: the f2 pass filters what the f1 pass left.
            const double y = (1.0 - a1 - a2) * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    data->samples.assign(x.begin(), x.end());
    for (float& v : data->samples)
        v *= 0.05f;
    torvalune::finaliseSampleData(*data);
    return data;
}

inline std::shared_ptr<torvalune::SampleData> noiseSample()
{
    auto data = torvalune::makeSampleData();
    data->sampleRate = kRate;
    data->samples.resize(24000);
    std::uint32_t s = 99;
    for (float& v : data->samples)
    {
        // Unsigned arithmetic wraps at 2^32, and the fixed start value gives the same noise on
        // every run. The top 24 bits fit a float exactly and map to -0.5 up to just under 0.5.
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    data->sustainStart = 4000;
    data->sustainEnd = 20000;
    torvalune::finaliseSampleData(*data);
    return data;
}

// The development bank with its singers sampled: five cardinal vowels at three pitches around the
// section's pitch, and S, SH and breath noise.
inline std::unique_ptr<torvalune::SingerSourceBank> sampledBank()
{
    auto bank = torvalune::makeDevelopmentBank(2, torvalune::kDevelopmentBankSeed);
    const auto noise = noiseSample();
    for (torvalune::SingerSource& singer : bank->singers)
    {
        singer.sampled = true;
        const float base = kSectionPitch[singer.section];
        for (const std::uint8_t row : kVowels)
            for (const float semitones : {-4.0f, 0.0f, 4.0f})
            {
                torvalune::BankUnit unit;
                unit.unitClass = torvalune::kUnitClassVoiced;
                unit.vowelRow = row;
                // Four semitones are a factor of 2^(1/3): for the 392 Hz section the units lie
                // near 311, 392 and 494 Hz.
                unit.pitchHz = base * std::exp2(semitones / 12.0f);
                const auto& recipe = singer.formants[row];
                unit.sample = vowelSample(unit.pitchHz, recipe.formantHz[0], recipe.formantHz[1]);
                singer.units.addUnit(unit);
            }
        for (const std::uint8_t type : {1, 2, 10})
        {
            torvalune::BankUnit unit;
            unit.unitClass = torvalune::kUnitClassNoise;
            unit.noiseType = type;
            unit.articulation = type == 10 ? 4 : 0;
            unit.sample = noise;
            singer.units.addUnit(unit);
        }
    }
    return bank;
}

struct Choir
{
    std::vector<UnitRenderer> renderers;
    std::vector<VoiceControl> controls;
    std::int64_t step = 0;
    bool sing;

    Choir(const torvalune::SingerSourceBank& bank, bool singing)
        : renderers(kSingers), controls(kSingers), sing(singing)
    {
        for (int i = 0; i < kSingers; ++i)
        {
            UnitRenderer& r = renderers[static_cast<std::size_t>(i)];
            r.prepare(kRate);
            const torvalune::SingerSource* singer = bank.singerFor(i / 24, i % 24);
            r.setSinger(singer);
            r.reset(1000u + static_cast<std::uint64_t>(i));
            VoiceControl& c = controls[static_cast<std::size_t>(i)];
            // Spreads neighbours over -2 to +2 semitones: singer 0 gets 392 Hz lowered by two,
            // about 349 Hz.
            c.f0 = kSectionPitch[i / 24] * std::exp2(static_cast<float>(i % 5 - 2) / 12.0f);
            c.effort = 0.5f;
        }
    }

    // One engine step: four 32-sample calls per renderer, with what a singing choir sends: a
    // note of 0.5 s (192 steps) starting on a stop consonant and ending on a held S, a vowel
    // change a quarter of the way in, a breath every fourth note, and frication following the
    // lead's hiss a tenth of the time.
    void runStep()
    {
        float out[kBlock];
        for (int i = 0; i < kSingers; ++i)
        {
            UnitRenderer& r = renderers[static_cast<std::size_t>(i)];
            VoiceControl& c = controls[static_cast<std::size_t>(i)];
            // Each singer runs 7 steps ahead of the one before. As 7 and 192 share no factor, no
            // two of the 96 are at the same phase, so note starts are spread out and do not pile
            // up in one step.
            const std::int64_t t = step + 7 * i;
            const std::int64_t phase = t % 192;
            const std::int64_t note = t / 192;
            if (sing)
            {
                // The row moves on every 48 steps and wraps after five: in note 3 at phase 100 the
                // index is (3 + 2) % 5 = 0.
                c.vowelRows[0] = kVowels[(note + phase / 48) % 5];
                if (phase == 0)
                {
                    r.releaseConsonants();
                    // render() is skipped below while a renderer is idle, so a new note clears
                    // that state before its consonant starts.
                    r.clearIdle();
                    r.startConsonant(note % 4 == 0 ? 10 : 6, 0.7f, 1.0f, note % 4 == 0 ? 300.0f : -1.0f, i);
                }
                else if (phase == 160)
                {
                    r.startConsonant(1, 0.6f, 1.0f, 80.0f, i);
                }
                // The S starts at phase 160 and the level drops to 0 at 170, so the two overlap by
                // ten steps, about 27 ms.
                c.level = phase < 170 ? 0.8f : 0.0f;
            }
            const float hiss = sing && t % 200 < 20 ? 0.3f : 0.0f;
            for (int b = 0; b < kStep / kBlock; ++b)
            {
                r.setFricationLevels(hiss, 0.5f * hiss);
                if (!r.isIdle())
                    r.render(out, kBlock, c);
                benchmark::DoNotOptimize(out[0]);
            }
        }
        ++step;
    }
};

inline const torvalune::SingerSourceBank& developmentBank()
{
    static const auto bank = torvalune::makeDevelopmentBank(torvalune::kDevelopmentSingersPerSection,
                                                            torvalune::kDevelopmentBankSeed);
    return *bank;
}

inline const torvalune::SingerSourceBank& unitBank()
{
    static const auto bank = sampledBank();
    return *bank;
}

} // namespace torvalune::bench
