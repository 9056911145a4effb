#include "ai/kernels/EncoderKernels.h"
#include "ai/kernels/MatMulPaths.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <vector>

// This file is compiled with -ffp-contract=off: a multiply followed by an add must stay two
// roundings, on every path.

namespace torvalune {
namespace kernels {
namespace {

constexpr std::int32_t kBlockRows = 8;
constexpr std::int32_t kBlockColumns = 256;

// The literal order: per block, zero C, then for each k and row add a * B[k][c] across the
// block's columns unless a is +-0.
void blockScalar(const float* a, const float* b, float* c, std::size_t k, std::size_t n, std::int32_t rows,
                 std::int32_t columns)
{
    for (std::int32_t r = 0; r < rows; ++r)
        std::fill(c + static_cast<std::size_t>(r) * n, c + static_cast<std::size_t>(r) * n + columns, 0.0f);
    for (std::size_t kk = 0; kk < k; ++kk)
    {
        const float* bRow = b + kk * n;
        for (std::int32_t r = 0; r < rows; ++r)
        {
            const float av = a[static_cast<std::size_t>(r) * k + kk];
            if (av == 0.0f)
                continue;
            float* cRow = c + static_cast<std::size_t>(r) * n;
            for (std::int32_t col = 0; col < columns; ++col)
                cRow[col] += av * bRow[col];
        }
    }
}

// Whether any left factor of the block's rows is +-0. Without one, every term is added and the
// tile kernels need no test per row and k.
bool hasZero(const float* a, std::size_t k, std::int32_t rows) noexcept
{
    const float* end = a + static_cast<std::size_t>(rows) * k;
    for (const float* p = a; p != end; ++p)
        if (*p == 0.0f)
            return true;
    return false;
}

// The calling thread's copy of the current column block of B, laid out tile by tile so each
// tile's rows are read in sequence. Grown on demand, kept until the thread ends.
thread_local std::vector<float> tPanel;

// Columns [0, columns) of B (K x N, row stride n) as consecutive tiles of `width` columns:
// tile t holds K rows of `width` floats, the last tile padded with zeros (its sums are never
// stored).
float* packPanel(const float* b, std::size_t k, std::size_t n, std::int32_t columns, std::int32_t width)
{
    const std::size_t tiles = static_cast<std::size_t>((columns + width - 1) / width);
    const std::size_t w = static_cast<std::size_t>(width);
    if (tPanel.size() < tiles * k * w)
        tPanel.resize(tiles * k * w);
    float* panel = tPanel.data();
    for (std::size_t t = 0; t < tiles; ++t)
    {
        const std::size_t first = t * w;
        const std::size_t count = std::min(w, static_cast<std::size_t>(columns) - first);
        float* tile = panel + t * k * w;
        for (std::size_t kk = 0; kk < k; ++kk)
        {
            const float* from = b + kk * n + first;
            float* to = tile + kk * w;
            std::copy_n(from, count, to);
            std::fill(to + count, to + w, 0.0f);
        }
    }
    return panel;
}

// A tile of R rows by 32 columns (two vectors of 16) with its sums held in registers over the
// whole k loop; masks cut the stores at the block's last column.
template <int R, bool CheckZero>
__attribute__((target("avx512f"))) void tileAvx512(const float* a, const float* tile, float* c, std::size_t k,
                                                   std::size_t n, __mmask16 mask0, __mmask16 mask1)
{
    __m512 sum0[R];
    __m512 sum1[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
    {
        sum0[r] = _mm512_setzero_ps();
        sum1[r] = _mm512_setzero_ps();
    }
    for (std::size_t kk = 0; kk < k; ++kk)
    {
        const float* bRow = tile + kk * 32;
        const __m512 b0 = _mm512_loadu_ps(bRow);
        const __m512 b1 = _mm512_loadu_ps(bRow + 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
        {
            const float av = a[static_cast<std::size_t>(r) * k + kk];
            if constexpr (CheckZero)
                if (av == 0.0f)
                    continue;
            const __m512 va = _mm512_set1_ps(av);
            sum0[r] = _mm512_add_ps(sum0[r], _mm512_mul_ps(va, b0));
            sum1[r] = _mm512_add_ps(sum1[r], _mm512_mul_ps(va, b1));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
    {
        _mm512_mask_storeu_ps(c + static_cast<std::size_t>(r) * n, mask0, sum0[r]);
        _mm512_mask_storeu_ps(c + static_cast<std::size_t>(r) * n + 16, mask1, sum1[r]);
    }
}

template <int R>
__attribute__((target("avx512f"))) void rowsAvx512(const float* a, const float* panel, float* c, std::size_t k,
                                                   std::size_t n, std::int32_t columns)
{
    const bool zero = hasZero(a, k, R);
    for (std::int32_t col = 0; col < columns; col += 32)
    {
        const std::int32_t width = std::min(32, columns - col);
        const auto mask0 = static_cast<__mmask16>(width >= 16 ? 0xFFFFu : (1u << width) - 1u);
        const auto mask1 = static_cast<__mmask16>(width >= 32 ? 0xFFFFu : width <= 16 ? 0u : (1u << (width - 16)) - 1u);
        const float* tile = panel + static_cast<std::size_t>(col) * k;
        if (zero)
            tileAvx512<R, true>(a, tile, c + col, k, n, mask0, mask1);
        else
            tileAvx512<R, false>(a, tile, c + col, k, n, mask0, mask1);
    }
}

// A tile of R rows by 16 columns (two vectors of 8).
template <int R, bool CheckZero>
__attribute__((target("avx2"))) void tileAvx2(const float* a, const float* tile, float* c, std::size_t k, std::size_t n,
                                              std::int32_t width)
{
    __m256 sum0[R];
    __m256 sum1[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
    {
        sum0[r] = _mm256_setzero_ps();
        sum1[r] = _mm256_setzero_ps();
    }
    for (std::size_t kk = 0; kk < k; ++kk)
    {
        const float* bRow = tile + kk * 16;
        const __m256 b0 = _mm256_loadu_ps(bRow);
        const __m256 b1 = _mm256_loadu_ps(bRow + 8);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
        {
            const float av = a[static_cast<std::size_t>(r) * k + kk];
            if constexpr (CheckZero)
                if (av == 0.0f)
                    continue;
            const __m256 va = _mm256_set1_ps(av);
            sum0[r] = _mm256_add_ps(sum0[r], _mm256_mul_ps(va, b0));
            sum1[r] = _mm256_add_ps(sum1[r], _mm256_mul_ps(va, b1));
        }
    }
    alignas(32) std::int32_t lanes[16];
    for (int i = 0; i < 16; ++i)
        lanes[i] = i < width ? -1 : 0;
    const __m256i mask0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    const __m256i mask1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 8));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
    {
        _mm256_maskstore_ps(c + static_cast<std::size_t>(r) * n, mask0, sum0[r]);
        _mm256_maskstore_ps(c + static_cast<std::size_t>(r) * n + 8, mask1, sum1[r]);
    }
}

template <int R>
__attribute__((target("avx2"))) void rowsAvx2(const float* a, const float* panel, float* c, std::size_t k,
                                              std::size_t n, std::int32_t columns)
{
    const bool zero = hasZero(a, k, R);
    for (std::int32_t col = 0; col < columns; col += 16)
    {
        const std::int32_t width = std::min(16, columns - col);
        const float* tile = panel + static_cast<std::size_t>(col) * k;
        if (zero)
            tileAvx2<R, true>(a, tile, c + col, k, n, width);
        else
            tileAvx2<R, false>(a, tile, c + col, k, n, width);
    }
}

using RowsKernel = void (*)(const float*, const float*, float*, std::size_t, std::size_t, std::int32_t);

constexpr RowsKernel kAvx512Rows[kBlockRows + 1] = {nullptr,        rowsAvx512<1>, rowsAvx512<2>,
                                                    rowsAvx512<3>, rowsAvx512<4>, rowsAvx512<5>,
                                                    rowsAvx512<6>, rowsAvx512<7>, rowsAvx512<8>};
constexpr RowsKernel kAvx2Rows[kBlockRows + 1] = {nullptr,      rowsAvx2<1>, rowsAvx2<2>, rowsAvx2<3>, rowsAvx2<4>,
                                                  rowsAvx2<5>, rowsAvx2<6>, rowsAvx2<7>, rowsAvx2<8>};

MatMulPath widestPath() noexcept
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return MatMulPath::Avx512;
    if (__builtin_cpu_supports("avx2"))
        return MatMulPath::Avx2;
    return MatMulPath::Scalar;
}

} // namespace

bool matMulPathAvailable(MatMulPath path) noexcept
{
    return static_cast<std::int32_t>(path) <= static_cast<std::int32_t>(matMulPathInUse());
}

MatMulPath matMulPathInUse() noexcept
{
    static const MatMulPath path = widestPath();
    return path;
}

void matMulBlockedOn(MatMulPath path, const float* a, const float* b, float* c, std::int32_t m, std::int32_t n,
                     std::int32_t k)
{
    if (m <= 0 || n <= 0)
        return;
    const auto kk = static_cast<std::size_t>(std::max(k, 0));
    const auto nn = static_cast<std::size_t>(n);
    for (std::int32_t col0 = 0; col0 < n; col0 += kBlockColumns)
    {
        const std::int32_t columns = std::min(kBlockColumns, n - col0);
        const float* bBlock = b + static_cast<std::size_t>(col0);
        // The vector paths read the block's columns of B from a packed copy, made once and used
        // by every row block.
        const float* panel = path == MatMulPath::Avx512 ? packPanel(bBlock, kk, nn, columns, 32)
                             : path == MatMulPath::Avx2 ? packPanel(bBlock, kk, nn, columns, 16)
                                                        : nullptr;
        for (std::int32_t row0 = 0; row0 < m; row0 += kBlockRows)
        {
            const std::int32_t rows = std::min(kBlockRows, m - row0);
            const float* aBlock = a + static_cast<std::size_t>(row0) * kk;
            float* cBlock = c + static_cast<std::size_t>(row0) * nn + static_cast<std::size_t>(col0);
            switch (path)
            {
            case MatMulPath::Avx512: kAvx512Rows[rows](aBlock, panel, cBlock, kk, nn, columns); break;
            case MatMulPath::Avx2: kAvx2Rows[rows](aBlock, panel, cBlock, kk, nn, columns); break;
            case MatMulPath::Scalar: blockScalar(aBlock, bBlock, cBlock, kk, nn, rows, columns); break;
            }
        }
    }
}

} // namespace kernels

void matMulBlocked(const float* a, const float* b, float* c, std::int32_t m, std::int32_t n, std::int32_t k)
{
    kernels::matMulBlockedOn(kernels::matMulPathInUse(), a, b, c, m, n, k);
}

} // namespace torvalune
