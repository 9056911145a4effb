#pragma once

#include "ai/VoiceFile.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvalune {

// The content encoder's numeric kernels, in single precision on the CPU. Matrices are row-major
// float arrays (element (r, c) of an R x C matrix at r*C + c), activations one row per frame.
// Every sum runs in a fixed order with each product rounded before it is added (no fused
// multiply-add), and double precision only for normalisation statistics and softmax sums, so the
// results are the same bits on every IEEE machine, apart from the platform's float exp. None of
// them reports errors: callers check the shapes of the tensors they pass. All are re-entrant;
// the only state that outlives a call is the calling thread's `matMul` scratch.

// C = A * B for A (M x K), B (K x N), C (M x N); C's previous contents are ignored. Each element
// is the sum over k in increasing order, starting from zero, of A[r][k] * B[k][c], leaving out
// the terms whose left factor is +-0 (a NaN is not zero, and 0 x infinity contributes nothing).
// Works on blocks of 8 rows by 256 columns.
void matMulBlocked(const float* a, const float* b, float* c, std::int32_t m, std::int32_t n, std::int32_t k);

// C = alpha * (A * B) + beta * C, with B given as N x K and read transposed when `transposeB`.
// K <= 0 scales C by beta (zeros when beta is exactly 0, so NaNs in C do not survive). Uses two
// scratch buffers owned by the calling thread (a transposed B, an intermediate product), grown
// on demand and kept until the thread ends, so it allocates only when a call needs more.
void matMul(const float* a, const float* b, float* c, std::int32_t m, std::int32_t n, std::int32_t k, bool transposeB,
            float alpha, float beta);

// Grouped one-dimensional convolution of `frames` input frames (channel c of frame t at
// input[t * inputStride + c]) with a weight [O, I, K] (I input channels per group) and an
// optional bias [O]. Returns the (outFrames x O) output, outFrames = (frames + 2 * padding - K)
// / stride + 1 (truncated; empty when that is not positive). Unfolds at most 2048 output frames
// at a time.
std::vector<float> conv1d(const float* input, std::int32_t frames, std::int32_t inputStride, const VoiceTensor& weight,
                          const VoiceTensor* bias, std::int32_t stride, std::int32_t padding, std::int32_t groups,
                          std::int32_t& outFrames);

// output (R x O) = input (R x I) * weight^T + bias, weight [O, I], bias [O] or none.
void linear(const float* input, std::int32_t rows, std::int32_t inputs, const VoiceTensor& weight,
            const VoiceTensor* bias, float* output);

// Normalises each row of an R x n matrix in place: mean and variance in double, then
// (x - mean) * scale * gain[j] + bias[j] in single precision.
void layerNorm(float* x, std::int32_t rows, std::int32_t n, const VoiceTensor& gain, const VoiceTensor& bias,
               float epsilon);

// GELU with the error function of Abramowitz and Stegun's 7.1.26, in place.
void gelu(float* x, std::size_t count);

// Replaces each row of an R x n matrix by its softmax (float exp, double sum).
void softmaxRows(float* x, std::int32_t rows, std::int32_t n);

// Scaled dot-product attention without a mask, head by head: Q, K, V and the output are T x D,
// each head has D / H channels. The score matrix is bounded to 256 query frames x T.
void multiHeadAttention(const float* q, const float* k, const float* v, float* output, std::int32_t frames,
                        std::int32_t channels, std::int32_t heads);

} // namespace torvalune
