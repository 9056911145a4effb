/*
 * Provides the matrix product, convolution, linear layer, normalisation, activation, softmax and
 * attention for the content encoder. Convolution, linear layers and attention rearrange their data
 * into plain row-major matrices and go through matMul, which transposes the right-hand side if
 * asked, calls matMulBlocked and applies alpha and beta. Attention also uses softmaxRows on its
 * scores. matMul's two scratch buffers belong to the calling thread, so threads do not share them;
 * the other working memory is local to each call.
 */
#include "ai/kernels/EncoderKernels.h"

#include <algorithm>
#include <cmath>

// Compiled with -ffp-contract=off, never with fast-math: the order and rounding of every sum
// below is part of the result.

namespace torvalune {

namespace {

// A tile of 32 x 32 floats is 4 KB, so source and destination rows stay in cache while it is
// turned.
constexpr std::size_t kTransposeTile = 32;
constexpr std::int32_t kConvChunkFrames = 2048;
constexpr std::int32_t kAttentionQueryBlock = 256;
constexpr std::size_t kGeluBlock = 1024;

// The calling thread's scratch of `matMul`: a transposed right-hand matrix and an intermediate
// product. Grown on demand, never shrunk, freed when the thread ends.
thread_local std::vector<float> tTransposed;
thread_local std::vector<float> tProduct;

// The contents are whatever the last use left, so the caller must overwrite what it reads. The
// pointer holds until the same buffer grows again; matMul needs both matrices at once, hence two
// buffers.
float* scratch(std::vector<float>& buffer, std::size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer.data();
}

} // namespace

void matMul(const float* a, const float* b, float* c, std::int32_t m, std::int32_t n, std::int32_t k, bool transposeB,
            float alpha, float beta)
{
    if (m <= 0 || n <= 0)
        return;
    const std::size_t size = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
    if (k <= 0)
    {
        if (beta == 0.0f)
            std::fill(c, c + size, 0.0f);
        else
            for (std::size_t i = 0; i < size; ++i)
                c[i] = beta * c[i];
        return;
    }
    const auto nn = static_cast<std::size_t>(n);
    const auto kk = static_cast<std::size_t>(k);
    const float* right = b;
    if (transposeB)
    {
        float* t = scratch(tTransposed, kk * nn);
        for (std::size_t i0 = 0; i0 < nn; i0 += kTransposeTile)
            for (std::size_t j0 = 0; j0 < kk; j0 += kTransposeTile)
            {
                const std::size_t iEnd = std::min(nn, i0 + kTransposeTile);
                const std::size_t jEnd = std::min(kk, j0 + kTransposeTile);
                // b holds n rows of k values and t gets k rows of n. With n = 40 the tiles cover i
                // = 0 to 31 and 32 to 39, the ends being clipped above.
                for (std::size_t i = i0; i < iEnd; ++i)
                    for (std::size_t j = j0; j < jEnd; ++j)
                        t[j * nn + i] = b[i * kk + j];
            }
        right = t;
    }
    // The product lands directly in c here, so c must not overlap a, nor b when it is read
    // untransposed.
    if (alpha == 1.0f && beta == 0.0f)
    {
        matMulBlocked(a, right, c, m, n, k);
        return;
    }
    float* p = scratch(tProduct, size);
    matMulBlocked(a, right, p, m, n, k);
    // c is not read when beta is 0, so it may be uninitialised and a NaN in it cannot spread.
    if (beta == 0.0f)
        for (std::size_t i = 0; i < size; ++i)
            c[i] = alpha * p[i];
    else
        for (std::size_t i = 0; i < size; ++i)
            c[i] = alpha * p[i] + beta * c[i];
}

std::vector<float> conv1d(const float* input, std::int32_t frames, std::int32_t inputStride, const VoiceTensor& weight,
                          const VoiceTensor* bias, std::int32_t stride, std::int32_t padding, std::int32_t groups,
                          std::int32_t& outFrames)
{
    const std::int32_t outChannels = weight.shape[0];
    const std::int32_t groupInputs = weight.shape[1];
    const std::int32_t taps = weight.shape[2];
    // Computed in 64 bits, and negative when the padded input is shorter than the kernel. 400
    // frames with 10 taps, stride 5 and no padding give 390 / 5 + 1 = 79 output frames.
    const std::int64_t span = static_cast<std::int64_t>(frames) + 2 * static_cast<std::int64_t>(padding) - taps;
    // Truncation means an input short by less than one stride still gives a frame: 8 frames, 10
    // taps and stride 5 make -2 / 5 + 1 = 1, with the two missing taps read as zero.
    const std::int64_t count = span / stride + 1; // truncated toward zero
    if (count <= 0)
    {
        outFrames = 0;
        return {};
    }
    outFrames = static_cast<std::int32_t>(count);
    const auto o = static_cast<std::size_t>(outChannels);
    std::vector<float> out(static_cast<std::size_t>(count) * o, 0.0f);

    // groups must divide the output channels evenly; channels left over would keep their initial
    // zeros.
    const std::int32_t groupOutputs = outChannels / groups;
    const std::size_t row = static_cast<std::size_t>(groupInputs) * static_cast<std::size_t>(taps);
    const std::int32_t chunk = std::min<std::int32_t>(kConvChunkFrames, outFrames);
    // Sized for the largest chunk and reused for each group and chunk, so memory for unfolding
    // does not grow with the length of the input.
    std::vector<float> unfolded(static_cast<std::size_t>(chunk) * row);
    std::vector<float> product(static_cast<std::size_t>(chunk) * static_cast<std::size_t>(groupOutputs));
    for (std::int32_t t0 = 0; t0 < outFrames; t0 += kConvChunkFrames)
    {
        const std::int32_t chunkFrames = std::min(kConvChunkFrames, outFrames - t0);
        for (std::int32_t g = 0; g < groups; ++g)
        {
            for (std::int32_t t = 0; t < chunkFrames; ++t)
            {
                // One row gathers the input values that one output frame sees, channel after
                // channel with the taps of a channel side by side. That is the order of a weight
                // row [I, K], so the convolution becomes a matrix product.
                float* unfoldedRow = unfolded.data() + static_cast<std::size_t>(t) * row;
                // Negative while the kernel reaches into the left padding: with padding 1 and
                // stride 1, frame 0 starts at -1 and its first tap reads zero.
                const std::int64_t first = static_cast<std::int64_t>(t0 + t) * stride - padding;
                for (std::int32_t c = 0; c < groupInputs; ++c)
                {
                    const std::size_t channel = static_cast<std::size_t>(g) * static_cast<std::size_t>(groupInputs)
                                                + static_cast<std::size_t>(c);
                    float* taps0 = unfoldedRow + static_cast<std::size_t>(c) * static_cast<std::size_t>(taps);
                    for (std::int32_t j = 0; j < taps; ++j)
                    {
                        const std::int64_t q = first + j;
                        taps0[j] = q < 0 || q >= frames
                                       ? 0.0f
                                       : input[static_cast<std::size_t>(q) * static_cast<std::size_t>(inputStride) + channel];
                    }
                }
            }
            // The weights of a group are contiguous, groupOutputs rows of I * K values, and are
            // passed as the transposed right-hand side.
            const float* groupWeight = weight.data.data() + static_cast<std::size_t>(g) * static_cast<std::size_t>(groupOutputs) * row;
            matMul(unfolded.data(), groupWeight, product.data(), chunkFrames, groupOutputs, static_cast<std::int32_t>(row),
                   true, 1.0f, 0.0f);
            for (std::int32_t t = 0; t < chunkFrames; ++t)
            {
                float* outRow = out.data() + static_cast<std::size_t>(t0 + t) * o
                                + static_cast<std::size_t>(g) * static_cast<std::size_t>(groupOutputs);
                const float* p = product.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(groupOutputs);
                const float* b = bias != nullptr ? bias->data.data() + static_cast<std::size_t>(g) * static_cast<std::size_t>(groupOutputs)
                                                 : nullptr;
                for (std::int32_t j = 0; j < groupOutputs; ++j)
                    outRow[j] = b != nullptr ? b[j] + p[j] : p[j];
            }
        }
    }
    return out;
}

void linear(const float* input, std::int32_t rows, std::int32_t inputs, const VoiceTensor& weight,
            const VoiceTensor* bias, float* output)
{
    const std::int32_t outputs = weight.shape[0];
    // The output is written while input is still being read, so the two must not overlap. inputs
    // has to equal the weight's second dimension, because matMul steps through the weight by it.
    matMul(input, weight.data.data(), output, rows, outputs, inputs, true, 1.0f, 0.0f);
    if (bias == nullptr)
        return;
    const float* b = bias->data.data();
    for (std::int32_t r = 0; r < rows; ++r)
    {
        float* outRow = output + static_cast<std::size_t>(r) * static_cast<std::size_t>(outputs);
        for (std::int32_t j = 0; j < outputs; ++j)
            outRow[j] += b[j];
    }
}

void layerNorm(float* x, std::int32_t rows, std::int32_t n, const VoiceTensor& gain, const VoiceTensor& bias,
               float epsilon)
{
    if (n <= 0)
        return;
    const float* g = gain.data.data();
    const float* b = bias.data.data();
    for (std::int32_t r = 0; r < rows; ++r)
    {
        float* v = x + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
        double sum = 0.0;
        for (std::int32_t j = 0; j < n; ++j)
            sum += v[j];
        const double mean = sum / n;
        double squares = 0.0;
        for (std::int32_t j = 0; j < n; ++j)
        {
            const double d = v[j] - mean;
            squares += d * d;
        }
        // Divides by n, not n - 1: the row {1, 3} has mean 2 and variance 1.
        const double variance = squares / n;
        // A constant row has variance 0; a positive epsilon keeps the scale finite, and the row
        // then becomes just the bias.
        const auto scale = static_cast<float>(1.0 / std::sqrt(variance + static_cast<double>(epsilon)));
        for (std::int32_t j = 0; j < n; ++j)
        {
            // The mean is subtracted in double and rounded once, so small differences between
            // large values survive.
            const auto centred = static_cast<float>(v[j] - mean);
            v[j] = centred * scale * g[j] + b[j];
        }
    }
}

void gelu(float* x, std::size_t count)
{
    // Holds exp(-x * x / 2) for one block, 4 KB on the stack; the exponentials are done first and
    // the polynomial reads them in a second pass.
    float e[kGeluBlock];
    for (std::size_t start = 0; start < count; start += kGeluBlock)
    {
        const std::size_t size = std::min(kGeluBlock, count - start);
        float* v = x + start;
        for (std::size_t i = 0; i < size; ++i)
        {
            // u is |x| / sqrt(2), the argument at which GELU needs the error function. The
            // approximation holds for non-negative arguments only, hence the absolute value.
            const float u = std::fabs(v[i]) * 0.70710677f;
            e[i] = std::exp(-(u * u));
        }
        for (std::size_t i = 0; i < size; ++i)
        {
            const float u = std::fabs(v[i]) * 0.70710677f;
            const float k = 1.0f / (u * 0.3275911f + 1.0f);
            const float poly = ((((1.0614054f * k - 1.4531521f) * k + 1.4214138f) * k - 0.28449672f) * k + 0.2548296f) * k * e[i];
            float erf = 1.0f - poly;
            // The error function is odd, so the sign lost to the absolute value is put back here.
            if (v[i] < 0.0f)
                erf = -erf;
            // x times the normal distribution function: x = 1 gives about 0.841 and x = -1 about
            // -0.159.
            v[i] = v[i] * 0.5f * (erf + 1.0f);
        }
    }
}

void softmaxRows(float* x, std::int32_t rows, std::int32_t n)
{
    if (n <= 0)
        return;
    for (std::int32_t r = 0; r < rows; ++r)
    {
        float* v = x + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
        float largest = v[0];
        for (std::int32_t j = 1; j < n; ++j)
            if (v[j] > largest)
                largest = v[j];
        double sum = 0.0;
        for (std::int32_t j = 0; j < n; ++j)
        {
            // Subtracting the row's maximum leaves the result unchanged but makes the largest term
            // exp(0) = 1, so nothing overflows and the sum is at least 1. {1000, 1000} becomes {1,
            // 1} and then {0.5, 0.5}.
            v[j] = std::exp(v[j] - largest);
            sum += v[j];
        }
        const auto scale = static_cast<float>(1.0 / sum);
        for (std::int32_t j = 0; j < n; ++j)
            v[j] *= scale;
    }
}

void multiHeadAttention(const float* q, const float* k, const float* v, float* output, std::int32_t frames,
                        std::int32_t channels, std::int32_t heads)
{
    if (frames <= 0 || heads <= 0)
        return;
    // channels should be a multiple of heads; a remainder would leave the last output channels
    // unwritten.
    const std::int32_t size = channels / heads;
    // Passed to matMul as alpha, so the scores are scaled before the softmax; 64 channels per head
    // give 1 / 8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(size));
    const auto t = static_cast<std::size_t>(frames);
    const auto d = static_cast<std::size_t>(size);
    const auto width = static_cast<std::size_t>(channels);
    std::vector<float> qh(t * d);
    std::vector<float> kh(t * d);
    std::vector<float> vh(t * d);
    std::vector<float> result(t * d);
    std::vector<float> scores(static_cast<std::size_t>(std::min(kAttentionQueryBlock, frames)) * t);
    for (std::int32_t h = 0; h < heads; ++h)
    {
        const std::size_t first = static_cast<std::size_t>(h) * d;
        // matMul takes no row stride, so the head's channels are first copied out of the
        // interleaved frames into dense matrices.
        for (std::size_t f = 0; f < t; ++f)
        {
            std::copy_n(q + f * width + first, d, qh.data() + f * d);
            std::copy_n(k + f * width + first, d, kh.data() + f * d);
            std::copy_n(v + f * width + first, d, vh.data() + f * d);
        }
        // Each query's scores depend on no other query, so splitting them changes only the memory
        // needed: 3000 frames take 256 x 3000 scores at a time instead of 3000 x 3000.
        for (std::int32_t q0 = 0; q0 < frames; q0 += kAttentionQueryBlock)
        {
            const std::int32_t block = std::min(kAttentionQueryBlock, frames - q0);
            matMul(qh.data() + static_cast<std::size_t>(q0) * d, kh.data(), scores.data(), block, frames, size, true, scale,
                   0.0f);
            // Runs over all frames, not just the block, so each query's weights over the whole
            // sequence add up to 1.
            softmaxRows(scores.data(), block, frames);
            matMul(scores.data(), vh.data(), result.data() + static_cast<std::size_t>(q0) * d, block, size, frames, false,
                   1.0f, 0.0f);
        }
        // Only this head's channels are written, after they were copied from q, k and v, and later
        // heads read other channels. output may therefore be the same array as one of the inputs.
        for (std::size_t f = 0; f < t; ++f)
            std::copy_n(result.data() + f * d, d, output + f * width + first);
    }
}

} // namespace torvalune
