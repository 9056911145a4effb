#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace torvalune::studio {

// How one engine output becomes a uniform value in [0, 1), and the precision of the arithmetic.
// The bit recipes are fixed: the numbers they give feed the models, so a change would change
// every AI result.
struct TestRunGaussian
{
    using Real = float;
    using Engine = std::mt19937;
    static Real uniform(std::uint32_t x) noexcept { return static_cast<Real>(x >> 8) * 0x1p-24f; }
    static constexpr Real twoLn2 = 1.3862944f;
};

struct NoiseGaussian
{
    using Real = float;
    using Engine = std::mt19937_64;
    static Real uniform(std::uint64_t x) noexcept { return static_cast<Real>(x >> 40) * 0x1p-24f; }
    static constexpr Real twoLn2 = 1.3862944f;
};

struct SineGaussian
{
    using Real = double;
    using Engine = std::mt19937_64;
    static Real uniform(std::uint64_t x) noexcept { return static_cast<Real>(x >> 11) * 0x1p-53; }
    static constexpr Real twoLn2 = 1.3862943611198906;
};

// The second value of the last pair, handed out by the next draw without touching the engine.
template <typename Real>
struct GaussianCarry
{
    bool hasKept = false;
    Real kept = 0;
};

// One normal value (Marsaglia's polar method) of mean `mean` and deviation `deviation`, drawn
// from `engine` two at a time. `engine` is anything callable that gives the variant's engine
// outputs. For s at or below 1e-4 the pair is scaled up by a power of two before the logarithm
// and the power is added back, so tiny pairs keep their precision.
template <typename Variant, typename Engine>
typename Variant::Real polarGaussian(Engine& engine, GaussianCarry<typename Variant::Real>& carry,
                                     typename Variant::Real mean, typename Variant::Real deviation)
{
    using Real = typename Variant::Real;
    if (carry.hasKept)
    {
        carry.hasKept = false;
        return mean + deviation * carry.kept;
    }
    Real a = 0;
    Real b = 0;
    Real s = 0;
    do
    {
        a = Real(2) * Variant::uniform(engine()) - Real(1);
        b = Real(2) * Variant::uniform(engine()) - Real(1);
        s = b * b + a * a;
    } while (!(s < Real(1) && a != Real(0) && b != Real(0)));

    Real logS = 0;
    if (s > Real(0.0001))
    {
        logS = std::log(s);
    }
    else
    {
        const int e = std::ilogb(std::max(std::fabs(a), std::fabs(b)));
        a = std::ldexp(a, -e);
        b = std::ldexp(b, -e);
        s = b * b + a * a;
        logS = std::log(s) + static_cast<Real>(e) * Variant::twoLn2;
    }
    const Real f = std::sqrt(Real(-2) * logS / s);
    carry.kept = b * f;
    carry.hasKept = true;
    return mean + deviation * (a * f);
}

// A seeded engine with its carry: one generator that keeps its kept value between draws.
template <typename Variant>
class GaussianGenerator
{
public:
    using Real = typename Variant::Real;

    explicit GaussianGenerator(typename Variant::Engine::result_type seed) : engine_(seed) {}

    Real operator()(Real mean, Real deviation) { return polarGaussian<Variant>(engine_, carry_, mean, deviation); }

private:
    typename Variant::Engine engine_;
    GaussianCarry<Real> carry_;
};

} // namespace torvalune::studio
