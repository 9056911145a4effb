/*
 * Pulls each 768-float content frame toward the rows of a singer's bank that lie nearest to it,
 * changing the frames in place. Row norms are worked out once, then frames go through in blocks:
 * one matrix product gives a block's dot products, and from these come squared distances, a heap
 * of the nearest rows and their weighted mean. With rate zero, negative or NaN, or with no usable
 * bank, the frames stay as they were.
 */
#include "ai/AiSingers.h"

#include "ai/kernels/EncoderKernels.h"
#include "ai/singers/SingerState.h"

#include <algorithm>
#include <array>
#include <vector>

namespace torvalune {

void retrieveSingerFeatures(const AiSingers& singers, float* frames, std::int32_t count, std::int32_t singer,
                            float rate)
{
    const std::int32_t rows = singers.bank();
    const VoiceFile& file = singers.voiceFile();
    // Written as a negation so that a NaN rate also returns here.
    if (!(rate > 0.0f) || rows < 1 || count <= 0 || !file.hasTensor("banks"))
        return;
    const VoiceTensor& banks = file.tensor("banks");
    // The load checked [singers, bank, 768]; an index outside it has no rows to pull toward.
    if (singer < 0 || banks.shape.size() != 3 || singer >= banks.shape[0] || banks.shape[1] != rows
        || banks.shape[2] != 768)
        return;
    const float* bank = banks.data.data() + static_cast<std::size_t>(singer) * rows * 768;
    // A bank with fewer rows than the limit uses what it has, so the heap never names a row that
    // does not exist.
    const std::int32_t keep = std::min(kRetrievalRows, rows);

    std::vector<float> norm(static_cast<std::size_t>(rows));
    for (std::int32_t r = 0; r < rows; ++r)
    {
        const float* row = bank + static_cast<std::size_t>(r) * 768;
        float sum = 0.0f;
        for (int j = 0; j < 768; ++j)
            sum += row[j] * row[j];
        norm[static_cast<std::size_t>(r)] = sum;
    }

    // Sized for the largest block; a shorter last block fills only the front of the buffer.
    const std::int32_t block = std::min(count, kContentBlockFrames);
    std::vector<float> dots(static_cast<std::size_t>(block) * rows);
    std::vector<float> distance(static_cast<std::size_t>(rows));
    std::vector<std::int32_t> heap(static_cast<std::size_t>(keep));
    std::array<float, 768> acc{};
    const float keepShare = 1.0f - rate;
    // Reads the current frame's distances by reference, so the heap order holds for one frame only
    // and is rebuilt for the next. Less-than puts the farthest kept row at the front.
    const auto farther = [&](std::int32_t a, std::int32_t b) {
        return distance[static_cast<std::size_t>(a)] < distance[static_cast<std::size_t>(b)];
    };

    for (std::int32_t first = 0; first < count; first += kContentBlockFrames)
    {
        const std::int32_t m = std::min(kContentBlockFrames, count - first);
        float* blockFrames = frames + static_cast<std::size_t>(first) * 768;
        matMul(blockFrames, bank, dots.data(), m, rows, 768, true, 1.0f, 0.0f);
        for (std::int32_t f = 0; f < m; ++f)
        {
            float* x = blockFrames + static_cast<std::size_t>(f) * 768;
            const float* dot = dots.data() + static_cast<std::size_t>(f) * rows;
            float xx = 0.0f;
            for (int j = 0; j < 768; ++j)
                xx += x[j] * x[j];
            // Squared distance as |x|² + |row|² - 2x·row. Rounding can take it slightly below zero
            // for a near match, which would spoil the weight, hence the clamp.
            for (std::int32_t r = 0; r < rows; ++r)
                distance[static_cast<std::size_t>(r)] =
                    std::max(0.0f, (xx + norm[static_cast<std::size_t>(r)]) - (dot[r] + dot[r]));

            // The nearest `keep` rows: a max-heap of the first ones; a later row enters only when
            // strictly nearer than the farthest kept, then the heap is sorted nearest first.
            for (std::int32_t r = 0; r < keep; ++r)
                heap[static_cast<std::size_t>(r)] = r;
            std::make_heap(heap.begin(), heap.end(), farther);
            for (std::int32_t r = keep; r < rows; ++r)
            {
                if (distance[static_cast<std::size_t>(r)] < distance[static_cast<std::size_t>(heap.front())])
                {
                    // pop_heap moves the farthest row to the back, where the new one overwrites
                    // it.
                    std::pop_heap(heap.begin(), heap.end(), farther);
                    heap.back() = r;
                    std::push_heap(heap.begin(), heap.end(), farther);
                }
            }
            std::sort_heap(heap.begin(), heap.end(), farther);

            acc.fill(0.0f);
            double total = 0.0;
            for (const std::int32_t r : heap)
            {
                // The small term keeps the weight finite when a frame equals a row. Distances 1
                // and 3 give weights of about 1 and 1/3, so shares of 3/4 and 1/4.
                const float w = 1.0f / (distance[static_cast<std::size_t>(r)] + 0.000001f);
                total += w;
                const float* row = bank + static_cast<std::size_t>(r) * 768;
                for (int j = 0; j < 768; ++j)
                    acc[static_cast<std::size_t>(j)] += w * row[j];
            }
            for (int j = 0; j < 768; ++j)
            {
                const auto mean = static_cast<float>(static_cast<double>(acc[static_cast<std::size_t>(j)]) / total);
                // With rate 0.25 the result is a quarter mean and three quarters original frame.
                x[j] = mean * rate + keepShare * x[j];
            }
        }
    }
}

} // namespace torvalune
