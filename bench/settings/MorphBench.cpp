/*
 * Times the two ways settings are derived: blending defaults towards a preset, and building a
 * preset's variant. Both change an input on each pass, so one repeated case is not all that is
 * timed.
 */
#include "settings/Morph.h"
#include "settings/presets/PresetLibrary.h"

#include <benchmark/benchmark.h>

namespace {

// The processor morphs on every settings read while "morph" is above zero.
void morphTowardsPreset(benchmark::State& state)
{
    const torvalune::ChoirSettings a;
    const torvalune::ChoirSettings& b = torvalune::presetAt(9).settings;
    float t = 0.0f;
    for (auto _ : state)
    {
        // Wraps to 0.01 and not to 0, so the blend amount stays above zero.
        t = t >= 1.0f ? 0.01f : t + 0.01f;
        torvalune::ChoirSettings m = torvalune::morphSettings(a, b, t);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(morphTowardsPreset);

void presetSettingsWithVariant(benchmark::State& state)
{
    int32_t variant = 0;
    for (auto _ : state)
    {
        torvalune::ChoirSettings s = torvalune::presetSettings(1, variant);
        variant = (variant + 1) % 7;
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(presetSettingsWithVariant);

} // namespace
