#include "engine/voice/units/UnitRenderer.h"

#include "engine/voice/VoiceFixtures.h"
#include "settings/dsp/FftPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace torvalune {
namespace {

using test::preparedRenderer;
using test::sing;
using test::singing;

// The amplitudes of the harmonics of f0 in a Hann-windowed 16384-point spectrum of x from `from`;
// entry h is harmonic h (entry 0 unused).
std::vector<double> harmonicAmplitudes(const std::vector<float>& x, std::size_t from, double f0, double rate)
{
    FftPlan plan;
    plan.init(14);
    const auto n = static_cast<std::size_t>(plan.size);
    std::vector<float> re(n), im(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        re[i] = x[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
    plan.forward(re.data(), im.data());
    const double binHz = rate / static_cast<double>(n);
    std::vector<double> amplitudes(1, 0.0);
    for (int h = 1; h * f0 < 0.45 * rate; ++h)
    {
        const auto centre = static_cast<std::int64_t>(std::lround(h * f0 / binHz));
        double best = 0.0;
        for (std::int64_t b = centre - 3; b <= centre + 3; ++b)
            best = std::max(best, std::hypot(static_cast<double>(re[static_cast<std::size_t>(b)]),
                                             static_cast<double>(im[static_cast<std::size_t>(b)])));
        amplitudes.push_back(best);
    }
    return amplitudes;
}

// The frequency of the strongest harmonic between lo and hi Hz, refined by a parabola through the
// log amplitudes of it and its neighbours.
double envelopePeakHz(const std::vector<double>& a, double f0, double lo, double hi)
{
    std::size_t best = 0;
    for (std::size_t h = 1; h + 1 < a.size(); ++h)
        if (h * f0 >= lo && h * f0 <= hi && (best == 0 || a[h] > a[best]))
            best = h;
    if (best < 2)
        return best * f0;
    const double l = std::log(a[best - 1]), c = std::log(a[best]), r = std::log(a[best + 1]);
    const double delta = 0.5 * (l - r) / (l - 2.0 * c + r);
    return (static_cast<double>(best) + delta) * f0;
}

TEST(VoiceSpectrum, ParametricVowelPeaksAtItsRecipeFormants)
{
    SingerSource singer = test::steadySinger();
    const FormantRecipe& aa = singer.formants[0];
    const float f1 = aa.formantHz[0], f2 = aa.formantHz[1], f3 = aa.formantHz[2];
    const double f0 = 110.0;
    UnitRenderer r = preparedRenderer(&singer, UnitRenderMode::Synthetic);
    const std::vector<float> out = sing(r, singing(static_cast<float>(f0), 0), 0.8);
    const std::vector<double> a = harmonicAmplitudes(out, 12000, f0, 48000.0);
    EXPECT_NEAR(envelopePeakHz(a, f0, 0.5 * f1, 0.5 * (f1 + f2)), f1, 0.08 * f1);
    EXPECT_NEAR(envelopePeakHz(a, f0, 0.5 * (f1 + f2), 0.5 * (f2 + f3)), f2, 0.08 * f2);
}

// Pitch-synchronous grains move the pitch and keep the recorded vowel's formants; resampling
// would move them 12 % up.
TEST(VoiceSpectrum, SampledVowelKeepsItsFormantsTwoSemitonesUp)
{
    SingerSource singer = test::steadySinger();
    singer.sampled = true;
    singer.units.addUnit(test::voicedUnit(0, 110.0f, test::vowelSample(110.0f, 48000.0, 1.5, 600.0f, 1600.0f)));
    const double f0 = 110.0 * std::exp2(2.0 / 12.0);
    UnitRenderer r = preparedRenderer(&singer);
    const std::vector<float> out = sing(r, singing(static_cast<float>(f0), 0), 1.0);
    ASSERT_EQ(r.currentUnitIndex(), 0);
    const std::vector<double> a = harmonicAmplitudes(out, 24000, f0, 48000.0);
    EXPECT_NEAR(envelopePeakHz(a, f0, 350.0, 1000.0), 600.0, 40.0);
    EXPECT_NEAR(envelopePeakHz(a, f0, 1200.0, 2200.0), 1600.0, 80.0);
}

} // namespace
} // namespace torvalune
