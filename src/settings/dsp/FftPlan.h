#pragma once

#include <cstdint>
#include <vector>

namespace torvalune {

// An in-place, radix-2, decimation-in-time complex FFT of N = 2^n points over separate real and
// imaginary arrays. forward() computes X[k] = sum over m of x[m] e^(-2 pi i k m / N): negative
// exponent, no scaling, natural order.
//
// The plan is a value type; a transform does not change it, so any number of threads may
// transform with one plan at once.
struct FftPlan
{
    // Sets N = 1 << (n & 31) and fills the tables; allocates, so build plans outside real-time
    // code. n & 31 = 31 would overflow the i32 size and is taken as 30.
    FftPlan& init(std::int32_t n);

    // Transforms re[0..N) and im[0..N) in place. Audio thread: allocates nothing, takes no lock.
    void forward(float* re, float* im) const noexcept;

    std::int32_t size = 0;                 // N
    std::vector<float> cosTable;           // N/2 entries: cos(2 pi k / N)
    std::vector<float> sinTable;           // N/2 entries: sin(2 pi k / N)
    std::vector<std::int32_t> bitReversal; // N entries: i with its lowest n bits reversed
    // The places the reordering swaps, i and bitReversal[i] side by side for every i below it, in
    // increasing i: a list to walk instead of a test per place that the processor cannot predict.
    std::vector<std::int32_t> reversalSwaps;
    // The twiddles of each stage side by side (the stage of half span h at [h - 1, 2h - 1)), copied
    // from the tables above so that a stage reads them in order, four at a time.
    std::vector<float> stageCos;
    std::vector<float> stageSin;
};

} // namespace torvalune
