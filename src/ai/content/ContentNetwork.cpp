/*
 * Turns 16 kHz samples into content frames of 768 floats with the weights of a voice file. Strided
 * convolutions shorten the signal to f frames of 512 channels, a projection widens these to 768, a
 * grouped convolution adds position, and twelve transformer layers then rework the same hidden
 * buffer in turn. Each weight is looked up and its shape checked shortly before its stage uses it.
 * Nothing is kept between calls: the buffers are local and the voice file is only read.
 */
#include "ai/content/ContentNetwork.h"

#include "ai/ContentEncoder.h"
#include "ai/kernels/EncoderKernels.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

// Compiled with -ffp-contract=off like the kernels: the encoder's own sums are part of its bits.

namespace torvalune {

namespace {

constexpr std::int32_t kExtractorChannels = 512;
constexpr std::int32_t kWidth = kContentFrameSize;
constexpr std::int32_t kInnerWidth = 3072;
constexpr std::int32_t kLayers = 12;
constexpr std::int32_t kHeads = 12;
constexpr std::int32_t kExtractorLayers = 7;
// Their product is 5 x 2^6 = 320 and has to stay equal to kContentHop, by which the encoder places
// frames in time.
constexpr std::int32_t kExtractorStrides[kExtractorLayers] = {5, 2, 2, 2, 2, 2, 2};
constexpr std::int32_t kPositionalPadding = 64;
constexpr std::int32_t kPositionalGroups = 16;
constexpr float kEpsilon = 1e-5f;

// A dimension that the file decides, within bounds.
struct Taps
{
    std::int32_t low;
    std::int32_t high;
};

// The whole shape must match. As a tensor holds exactly the product of its shape, this also fixes
// how many floats can be read from it. The reference points into weights.
const VoiceTensor& fetch(const VoiceFile& weights, const std::string& name, std::vector<std::int32_t> shape)
{
    const VoiceTensor& tensor = weights.tensor(name);
    if (tensor.shape != shape)
        throw std::runtime_error("bad weight " + name);
    return tensor;
}

// A convolution weight [outputs, inputs, K] with K within `taps`.
const VoiceTensor& fetchConvolution(const VoiceFile& weights, const std::string& name, std::int32_t outputs,
                                    std::int32_t inputs, Taps taps)
{
    const VoiceTensor& tensor = weights.tensor(name);
    // The rank is tested first, so a tensor with fewer dimensions is refused before its shape is
    // indexed.
    if (tensor.shape.size() != 3 || tensor.shape[0] != outputs || tensor.shape[1] != inputs
        || tensor.shape[2] < taps.low || tensor.shape[2] > taps.high)
        throw std::runtime_error("bad weight " + name);
    return tensor;
}

// Weight and bias of a linear layer or a layer norm. The voice file owns both tensors and must
// outlive the pointers.
struct Dense
{
    const VoiceTensor* weight;
    const VoiceTensor* bias;
};

// The bias is looked up first, so when both tensors are absent the exception names the bias.
Dense fetchDense(const VoiceFile& weights, const std::string& prefix, std::int32_t outputs, std::int32_t inputs)
{
    const VoiceTensor& bias = fetch(weights, prefix + ".bias", {outputs});
    const VoiceTensor& weight = fetch(weights, prefix + ".weight", {outputs, inputs});
    return {&weight, &bias};
}

Dense fetchNorm(const VoiceFile& weights, const std::string& prefix, std::int32_t width)
{
    const VoiceTensor& bias = fetch(weights, prefix + ".bias", {width});
    const VoiceTensor& weight = fetch(weights, prefix + ".weight", {width});
    return {&weight, &bias};
}

void addInto(float* x, const float* y, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        x[i] += y[i];
}

// Normalises each channel of a (frames x channels) matrix over time: statistics in double in
// frame order, then (x - mean) * scale * weight + bias in single precision.
void normaliseOverTime(std::vector<float>& y, std::int32_t frames, std::int32_t channels, const VoiceTensor& weight,
                       const VoiceTensor& bias)
{
    // Without frames the mean below would be 0 / 0.
    if (frames <= 0)
        return;
    const auto c = static_cast<std::size_t>(channels);
    std::vector<double> mean(c, 0.0);
    std::vector<double> squares(c, 0.0);
    for (std::int32_t t = 0; t < frames; ++t)
        for (std::size_t j = 0; j < c; ++j)
            mean[j] += y[static_cast<std::size_t>(t) * c + j];
    for (std::size_t j = 0; j < c; ++j)
        mean[j] /= frames;
    for (std::int32_t t = 0; t < frames; ++t)
        for (std::size_t j = 0; j < c; ++j)
        {
            const double d = y[static_cast<std::size_t>(t) * c + j] - mean[j];
            squares[j] += d * d;
        }
    std::vector<float> scale(c);
    // The variance divides by frames, not frames - 1. The added 1e-5 keeps a constant channel
    // finite, with a scale of about 316. For the values 1 and 3 the mean is 2, the variance 1 and
    // the scale just under 1, so they become about -1 and 1 before weight and bias.
    for (std::size_t j = 0; j < c; ++j)
        scale[j] = static_cast<float>(1.0 / std::sqrt(squares[j] / frames + 1e-5));
    const float* w = weight.data.data();
    const float* b = bias.data.data();
    for (std::int32_t t = 0; t < frames; ++t)
    {
        float* row = y.data() + static_cast<std::size_t>(t) * c;
        for (std::size_t j = 0; j < c; ++j)
        {
            // Subtracted in double and rounded once; the steps after it are in single precision,
            // so regrouping them can change the last bits.
            const auto centred = static_cast<float>(row[j] - mean[j]);
            row[j] = centred * scale[j] * w[j] + b[j];
        }
    }
}

} // namespace

// Runs the whole network in one pass. The count in frames stays 0 until the last step, so neither
// an early return nor an exception from a weight lookup leaves a count without data.
std::vector<float> runContentNetwork(const VoiceFile& weights, const float* samples, std::int32_t count,
                                     std::int32_t& frames)
{
    frames = 0;

    // Feature extractor: seven strided convolutions down to one frame per 320 samples.
    std::vector<float> x;
    const float* input = samples;
    std::int32_t length = count;
    std::int32_t channels = 1;
    for (std::int32_t n = 0; n < kExtractorLayers; ++n)
    {
        const std::string layer = "feature_extractor.conv_layers." + std::to_string(n);
        // The first layer reads one channel, the later ones 512. The kernel length is the file's
        // choice and so affects how many frames a given count yields.
        const VoiceTensor& weight = fetchConvolution(weights, layer + ".conv.weight", kExtractorChannels, channels,
                                                     {1, std::numeric_limits<std::int32_t>::max()});
        std::int32_t outFrames = 0;
        std::vector<float> y = conv1d(input, length, channels, weight, nullptr, kExtractorStrides[n], 0, 1, outFrames);
        // This normalisation takes its statistics from the whole input of the pass, so the same
        // audio can give different frames when it is cut into windows.
        if (n == 0)
        {
            const VoiceTensor& normWeight = fetch(weights, layer + ".layer_norm.weight", {kExtractorChannels});
            const VoiceTensor& normBias = fetch(weights, layer + ".layer_norm.bias", {kExtractorChannels});
            normaliseOverTime(y, outFrames, kExtractorChannels, normWeight, normBias);
        }
        gelu(y.data(), y.size());
        // While y is computed, input may still point into the old x, so x is replaced only
        // afterwards and input is then aimed at the new buffer.
        x = std::move(y);
        input = x.data();
        length = outFrames;
        channels = kExtractorChannels;
    }
    const std::int32_t f = length;
    if (f <= 0)
        return {};
    const auto size = static_cast<std::size_t>(f) * kWidth;

    // Feature projection to the transformer's width.
    const Dense projectionNorm = fetchNorm(weights, "feature_projection.layer_norm", kExtractorChannels);
    layerNorm(x.data(), f, kExtractorChannels, *projectionNorm.weight, *projectionNorm.bias, kEpsilon);
    const Dense projection = fetchDense(weights, "feature_projection.projection", kWidth, kExtractorChannels);
    std::vector<float> hidden(size);
    linear(x.data(), f, kExtractorChannels, *projection.weight, projection.bias, hidden.data());
    x = {};

    // Positional convolution: its first f frames, through GELU, added to the projection. A kernel
    // above 2 x padding + 1 taps would give fewer than f frames.
    {
        const VoiceTensor& bias = fetch(weights, "encoder.pos_conv_embed.conv.bias", {kWidth});
        const VoiceTensor& weight = fetchConvolution(weights, "encoder.pos_conv_embed.conv.weight", kWidth,
                                                     kWidth / kPositionalGroups, {1, 2 * kPositionalPadding + 1});
        std::int32_t outFrames = 0;
        std::vector<float> positional = conv1d(hidden.data(), f, kWidth, weight, &bias, 1, kPositionalPadding,
                                               kPositionalGroups, outFrames);
        // With stride 1 the convolution gives f + 2 x 64 - K + 1 frames: f for K = 129, f + 1 for
        // K = 128. Passing size leaves surplus frames out here and in the addition.
        gelu(positional.data(), size);
        addInto(hidden.data(), positional.data(), size);
    }
    const Dense encoderNorm = fetchNorm(weights, "encoder.layer_norm", kWidth);
    layerNorm(hidden.data(), f, kWidth, *encoderNorm.weight, *encoderNorm.bias, kEpsilon);

    // The transformer's buffers, made once and reused by every layer.
    std::vector<float> q(size), k(size), v(size), attention(size), sum(size);
    std::vector<float> inner(static_cast<std::size_t>(f) * kInnerWidth);
    // Each layer updates hidden twice, by adding the attention output and then the feed-forward
    // output. Each norm follows its addition, an order the trained weights depend on.
    for (std::int32_t l = 0; l < kLayers; ++l)
    {
        const std::string prefix = "encoder.layers." + std::to_string(l);
        const Dense qProj = fetchDense(weights, prefix + ".attention.q_proj", kWidth, kWidth);
        linear(hidden.data(), f, kWidth, *qProj.weight, qProj.bias, q.data());
        const Dense kProj = fetchDense(weights, prefix + ".attention.k_proj", kWidth, kWidth);
        linear(hidden.data(), f, kWidth, *kProj.weight, kProj.bias, k.data());
        const Dense vProj = fetchDense(weights, prefix + ".attention.v_proj", kWidth, kWidth);
        linear(hidden.data(), f, kWidth, *vProj.weight, vProj.bias, v.data());
        // All three inputs come from the same hidden, which stays unchanged until the addition
        // below. The 12 heads share the width, 768 / 12 = 64 floats each.
        multiHeadAttention(q.data(), k.data(), v.data(), attention.data(), f, kWidth, kHeads);
        const Dense outProj = fetchDense(weights, prefix + ".attention.out_proj", kWidth, kWidth);
        // Written to sum because the old values of hidden are still needed for the addition.
        linear(attention.data(), f, kWidth, *outProj.weight, outProj.bias, sum.data());
        addInto(hidden.data(), sum.data(), size);
        const Dense norm = fetchNorm(weights, prefix + ".layer_norm", kWidth);
        layerNorm(hidden.data(), f, kWidth, *norm.weight, *norm.bias, kEpsilon);
        const Dense intermediate = fetchDense(weights, prefix + ".feed_forward.intermediate_dense", kInnerWidth, kWidth);
        // Each frame is widened to 3072 floats, four times its width, then narrowed back into sum,
        // whose attention values are no longer needed.
        linear(hidden.data(), f, kWidth, *intermediate.weight, intermediate.bias, inner.data());
        gelu(inner.data(), inner.size());
        const Dense output = fetchDense(weights, prefix + ".feed_forward.output_dense", kWidth, kInnerWidth);
        linear(inner.data(), f, kInnerWidth, *output.weight, output.bias, sum.data());
        addInto(hidden.data(), sum.data(), size);
        const Dense finalNorm = fetchNorm(weights, prefix + ".final_layer_norm", kWidth);
        layerNorm(hidden.data(), f, kWidth, *finalNorm.weight, *finalNorm.bias, kEpsilon);
    }
    frames = f;
    return hidden;
}

} // namespace torvalune
