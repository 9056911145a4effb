#include "ai/onnx/PolarGaussian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace torvalune::studio {
namespace {

// Gives chosen engine outputs in turn and counts how many were taken.
template <typename Result>
struct StubEngine
{
    std::vector<Result> outputs;
    std::size_t taken = 0;
    Result operator()() { return outputs.at(taken++); }
};

// The engine output that the variant turns into the uniform value (v + 1) / 2, that is into v
// after 2U - 1. Exact for the multiples of a power of two used below.
template <typename Variant>
auto outputFor(double v)
{
    using Result = typename Variant::Engine::result_type;
    const double u = (v + 1.0) / 2.0;
    if constexpr (std::is_same_v<Variant, TestRunGaussian>)
        return static_cast<Result>(static_cast<Result>(std::ldexp(u, 24)) << 8);
    else if constexpr (std::is_same_v<Variant, NoiseGaussian>)
        return static_cast<Result>(static_cast<Result>(std::ldexp(u, 24)) << 40);
    else
        return static_cast<Result>(static_cast<Result>(std::ldexp(u, 53)) << 11);
}

// Marsaglia's pair for (a, b), in double.
std::pair<double, double> expectedPair(double a, double b)
{
    const double s = a * a + b * b;
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    return {a * f, b * f};
}

template <typename Variant>
class PolarGaussianTest : public testing::Test
{
};
using Variants = testing::Types<TestRunGaussian, NoiseGaussian, SineGaussian>;
TYPED_TEST_SUITE(PolarGaussianTest, Variants);

TYPED_TEST(PolarGaussianTest, SameSeedSameValues)
{
    GaussianGenerator<TypeParam> first(7);
    GaussianGenerator<TypeParam> second(7);
    GaussianGenerator<TypeParam> other(8);
    bool differs = false;
    for (int i = 0; i < 1000; ++i)
    {
        const auto value = first(0, 1);
        ASSERT_EQ(value, second(0, 1));
        ASSERT_TRUE(std::isfinite(value));
        differs = differs || value != other(0, 1);
    }
    EXPECT_TRUE(differs);
}

TYPED_TEST(PolarGaussianTest, RejectsPairsOutsideTheDiscAndKeepsTheSecondValue)
{
    using Real = typename TypeParam::Real;
    StubEngine<typename TypeParam::Engine::result_type> engine;
    engine.outputs = {
        outputFor<TypeParam>(0.0),   outputFor<TypeParam>(0.5),   // a = 0: rejected
        outputFor<TypeParam>(0.75),  outputFor<TypeParam>(0.75),  // s >= 1: rejected
        outputFor<TypeParam>(0.5),   outputFor<TypeParam>(-0.25), // taken
    };
    GaussianCarry<Real> carry;
    const auto [a, b] = expectedPair(0.5, -0.25);
    EXPECT_NEAR(polarGaussian<TypeParam>(engine, carry, Real(0), Real(1)), a, 1e-6);
    EXPECT_EQ(engine.taken, 6u);
    // The kept value comes with the caller's mean and deviation, without touching the engine.
    EXPECT_NEAR(polarGaussian<TypeParam>(engine, carry, Real(3), Real(0.5)), 3.0 + 0.5 * b, 1e-6);
    EXPECT_EQ(engine.taken, 6u);
}

TYPED_TEST(PolarGaussianTest, TinyPairsKeepTheirPrecision)
{
    using Real = typename TypeParam::Real;
    // s = 2^-20 + 2^-22, below 1e-4: the pair is scaled up before the logarithm.
    const double a = std::ldexp(1.0, -10);
    const double b = -std::ldexp(1.0, -11);
    StubEngine<typename TypeParam::Engine::result_type> engine;
    engine.outputs = {outputFor<TypeParam>(a), outputFor<TypeParam>(b)};
    GaussianCarry<Real> carry;
    const auto [x, y] = expectedPair(a, b);
    const double tolerance = std::is_same_v<Real, float> ? 4e-6 : 1e-13;
    EXPECT_NEAR(polarGaussian<TypeParam>(engine, carry, Real(0), Real(1)), x, tolerance * std::fabs(x));
    EXPECT_NEAR(polarGaussian<TypeParam>(engine, carry, Real(0), Real(1)), y, tolerance * std::fabs(y));
}

} // namespace
} // namespace torvalune::studio
