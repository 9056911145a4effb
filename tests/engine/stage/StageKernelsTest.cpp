#include "engine/stage/StageKernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace torvalune {
namespace {

constexpr StageKernelPath kVectorPaths[] = {StageKernelPath::Sse2, StageKernelPath::Avx2};

// Deterministic values of both signs and many magnitudes, with signed zeros among them.
std::vector<float> values(std::size_t count, std::uint32_t seed)
{
    std::vector<float> v(count);
    std::uint32_t s = seed * 2654435761u + 1u;
    for (float& f : v)
    {
        s = s * 1664525u + 1013904223u;
        const float u = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
        f = (s & 0x70u) == 0 ? ((s & 0x80u) != 0 ? -0.0f : 0.0f) : u * std::ldexp(1.0f, static_cast<int>(s % 7) - 3);
    }
    return v;
}

using Buffers = std::vector<std::vector<float>>;

bool sameBits(const Buffers& a, const Buffers& b)
{
    bool same = a.size() == b.size();
    for (std::size_t k = 0; same && k < a.size(); ++k)
        same = a[k].size() == b[k].size() && std::memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(float)) == 0;
    return same;
}

// run(path) gives the buffers a kernel left; every vector path the processor has must leave the
// scalar path's bits.
template <class Run>
void expectScalarBitsOnEveryPath(const Run& run, const std::string& what)
{
    const Buffers expected = run(StageKernelPath::Scalar);
    for (const StageKernelPath path : kVectorPaths)
    {
        if (stageKernelPathAvailable(path))
        {
            EXPECT_TRUE(sameBits(run(path), expected)) << "path " << static_cast<int>(path) << ", " << what;
        }
    }
}

// Writes of one to four terms, starting anywhere in a small ring so some wrap, over blocks whose
// lengths leave every kind of tail.
TEST(StageKernels, SteadyWritesGiveTheScalarBitsOnEveryPath)
{
    constexpr std::int32_t kMask = 255;
    constexpr std::int32_t kChains = 6;
    for (const std::int32_t n : {128, 200, 71, 37, 5})
    {
        std::vector<std::vector<float>> chains;
        std::vector<const float*> filtered;
        for (std::int32_t c = 0; c < kChains; ++c)
            chains.push_back(values(static_cast<std::size_t>(n), static_cast<std::uint32_t>(c + 1)));
        for (const std::vector<float>& c : chains)
            filtered.push_back(c.data());
        std::vector<SteadyWrite> writes;
        for (std::int32_t w = 0; w < 12; ++w)
        {
            SteadyWrite write;
            write.delay = 37 * w;
            write.ring = static_cast<std::uint8_t>(w % 2);
            write.terms = static_cast<std::uint8_t>(1 + w % SteadyWrite::kMaxTerms);
            for (std::size_t t = 0; t < write.chain.size(); ++t)
            {
                write.chain[t] = static_cast<std::uint8_t>((w + 2 * t) % kChains);
                write.gain[t] = 0.3f - 0.17f * static_cast<float>(w) + 0.05f * static_cast<float>(t);
            }
            writes.push_back(write);
        }
        auto run = [&](StageKernelPath path) {
            Buffers rings{values(kMask + 1, 90), values(kMask + 1, 91)};
            float* const pointers[2] = {rings[0].data(), rings[1].data()};
            addSteadyWritesOn(path, pointers, 200, kMask, writes.data(), static_cast<std::int32_t>(writes.size()),
                              filtered.data(), n);
            return rings;
        };
        expectScalarBitsOnEveryPath(run, "blocks of " + std::to_string(n));
    }
}

// Groups of one to seventeen voices, each with its own number of chains (one voice with none),
// so the side-by-side filters meet full and part-filled groups and blocks with tails; the outputs
// and the states they leave must be the scalar loop's bits, signed zeros included.
TEST(StageKernels, VoiceFiltersGiveTheScalarBitsOnEveryPath)
{
    constexpr std::int32_t kMaxChains = 12;
    for (const std::int32_t n : {128, 37, 3})
        for (std::int32_t count = 1; count <= 17; ++count)
        {
            std::vector<std::vector<float>> inputs;
            for (std::int32_t v = 0; v < count; ++v)
            {
                inputs.push_back(values(static_cast<std::size_t>(n), static_cast<std::uint32_t>(100 + v)));
                if (v == 2)
                    std::fill(inputs.back().begin(), inputs.back().end(), -0.0f);
            }
            std::vector<float> coefficients(static_cast<std::size_t>(kMaxChains));
            for (std::size_t c = 0; c < coefficients.size(); ++c)
                coefficients[c] = 0.05f + 0.07f * static_cast<float>(c);
            auto run = [&](StageKernelPath path) {
                // The outputs, every row a voice does not have left as it was, and the states.
                Buffers r{std::vector<float>(static_cast<std::size_t>(count * kMaxChains * n), 9.0f),
                          values(static_cast<std::size_t>(count * kMaxChains), 5)};
                std::vector<float>& out = r[0];
                std::vector<float>& states = r[1];
                std::vector<std::array<float*, kMaxChains>> rows(static_cast<std::size_t>(count));
                std::vector<StageLowpassVoice> voices;
                for (std::int32_t v = 0; v < count; ++v)
                {
                    const auto base = static_cast<std::size_t>(v * kMaxChains);
                    for (std::size_t c = 0; c < kMaxChains; ++c)
                        rows[static_cast<std::size_t>(v)][c] = out.data() + (base + c) * static_cast<std::size_t>(n);
                    if (v == 2)
                        std::fill_n(states.begin() + static_cast<std::ptrdiff_t>(base), kMaxChains, -0.0f);
                    voices.push_back({inputs[static_cast<std::size_t>(v)].data(), coefficients.data(),
                                      states.data() + base, rows[static_cast<std::size_t>(v)].data(),
                                      v == 4 ? 0 : 1 + (v * 5) % kMaxChains});
                }
                lowpassVoicesOn(path, voices.data(), count, n);
                return r;
            };
            expectScalarBitsOnEveryPath(run, std::to_string(count) + " voices, blocks of " + std::to_string(n));
        }
}

} // namespace
} // namespace torvalune
