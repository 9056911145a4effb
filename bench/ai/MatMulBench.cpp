/*
 * Compares the project's blocked matrix product with OpenBLAS on the same work. Both benchmarks
 * build their factors from the same seeds and sizes, so they multiply identical matrices, and both
 * report through `setFlops`, which makes the rates directly comparable. Each label names the code
 * path or core that was in use.
 */
#include "ai/kernels/EncoderKernels.h"
#include "ai/kernels/MatMulPaths.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>
#include <vector>

namespace {

// The transformer's products at 30 s (1500 frames): 768 x 768 (attention projections) and
// 768 x 3072 (feed-forward), on one thread.
constexpr int kRows = 1500;
// The shared dimension: the columns of `a` and the rows of `b`.
constexpr int kInner = 768;

std::vector<float> randomMatrix(std::size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> out(count);
    for (float& v : out)
        v = value(rng);
    return out;
}

// Counts one multiplication and one addition per inner step: 768 columns give 2 x 1500 x 768 x
// 768, about 1.77 GFLOP per iteration. The leading 2.0 keeps the product in double; with 3072
// columns it would overflow an int.
void setFlops(benchmark::State& state, int columns)
{
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kRows * columns * kInner * 1e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void matMulBlockedOneThread(benchmark::State& state)
{
    const auto columns = static_cast<int>(state.range(0));
    const std::vector<float> a = randomMatrix(static_cast<std::size_t>(kRows) * kInner, 1);
    const std::vector<float> b = randomMatrix(static_cast<std::size_t>(kInner) * columns, 2);
    std::vector<float> c(static_cast<std::size_t>(kRows) * columns);
    for (auto _ : state)
    {
        torvalune::matMulBlocked(a.data(), b.data(), c.data(), kRows, columns, kInner);
        benchmark::DoNotOptimize(c.data());
        // Makes the compiler treat the writes to `c` as observed, so they cannot be dropped.
        benchmark::ClobberMemory();
    }
    setFlops(state, columns);
    state.SetLabel("path " + std::to_string(static_cast<int>(torvalune::kernels::matMulPathInUse())));
}
BENCHMARK(matMulBlockedOneThread)->Arg(768)->Arg(3072)->Unit(benchmark::kMillisecond);

// OpenBLAS's sgemm on one thread for comparison; the label names the core it chose
// (OPENBLAS_CORETYPE pins it).
void openBlasSgemmOneThread(benchmark::State& state)
{
    // This setting holds for the whole process, not just for this benchmark.
    openblas_set_num_threads(1);
    const auto columns = static_cast<int>(state.range(0));
    const std::vector<float> a = randomMatrix(static_cast<std::size_t>(kRows) * kInner, 1);
    const std::vector<float> b = randomMatrix(static_cast<std::size_t>(kInner) * columns, 2);
    std::vector<float> c(static_cast<std::size_t>(kRows) * columns);
    for (auto _ : state)
    {
        // In row-major order the leading dimensions are the column counts. A beta of 0 overwrites
        // `c`, so nothing adds up across iterations.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kRows, columns, kInner, 1.0f, a.data(), kInner, b.data(),
                    columns, 0.0f, c.data(), columns);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    setFlops(state, columns);
    state.SetLabel(std::string("core ") + openblas_get_corename());
}
BENCHMARK(openBlasSgemmOneThread)->Arg(768)->Arg(3072)->Unit(benchmark::kMillisecond);

} // namespace
