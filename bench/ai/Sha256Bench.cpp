/*
 * Measures hashing throughput, once on a buffer in memory and once through the identity of a file
 * on disk. Both use the same generated bytes and report bytes per second.
 */
#include "ai/hash/Sha256.h"
#include "ai/onnx/OnnxModel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A xorshift generator that keeps the low byte of each state. The start value must not be zero,
// because zero would stay zero for ever.
std::vector<std::uint8_t> patternBytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t x = 2463534242u;
    for (std::uint8_t& b : bytes)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// One chunk key: about 1.7 MB of inputs for a chunk of 300 frames.
void chunkKey(benchmark::State& state)
{
    const std::vector<std::uint8_t> bytes = patternBytes(1'700'000);
    for (auto _ : state)
    {
        // A new hash in each iteration, so each digest covers these bytes only.
        torvalune::studio::Sha256 hash;
        hash.update(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(hash.hex(32));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(chunkKey)->Unit(benchmark::kMillisecond);

// A whole model file's identity, read from disk in pieces of 1 MiB (warm page cache).
void modelFile(benchmark::State& state)
{
    // The argument is in MiB: 64 becomes 67108864 bytes.
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::filesystem::path path = std::filesystem::temp_directory_path()
                                       / ("torvalune-bench-model-" + std::to_string(::getpid()) + ".onnx");
    {
        const std::vector<std::uint8_t> bytes = patternBytes(size);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is read. The enclosing block then frees the buffer before timing starts.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(torvalune::studio::modelFileIdentity(path.string()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    std::filesystem::remove(path);
}
BENCHMARK(modelFile)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace
