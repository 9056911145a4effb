// A cached c = 300 chunk (3 s of audio) on one core: its inputs, its key, its cache read and the
// whole chunk through the chunker; and singer-feature retrieval of 512 frames against 1000 rows.
#include "ai/AiSingers.h"
#include "ai/singers/SingerState.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace torvalune;

// Frames in the one chunk length used throughout. With the 480 samples per frame of the audio
// buffers below it makes 144000 samples.
constexpr std::int32_t kChunk = 300;

// Repeatable filler: the seed sets the start of a linear congruential sequence, so equal seeds
// give equal values and a cache key built from them does not change between runs.
std::vector<float> pattern(std::size_t count, std::uint32_t seed)
{
    std::vector<float> values(count);
    std::uint32_t x = seed * 2654435761u + 1u;
    for (float& v : values)
    {
        // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on.
        x = x * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly and map to [-1, 1): 0 gives -1, 8388608 gives 0 and
        // 16777215 gives just under 1.
        v = static_cast<float>(x >> 8) * 0x1p-23f - 1.0f;
    }
    return values;
}

// Gives the sine input back as audio; the benchmarks only run it to fill the cache.
class EchoModel final : public studio::AiModel
{
public:
    // Only axis 1 of "phone" is reported as fixed, at 300; every other name or axis gets 0.
    std::int64_t fixedDimension(const std::string& name, int axis) const override
    {
        return name == "phone" && axis == 1 ? kChunk : 0;
    }
    bool run(const std::vector<studio::AiInput>& inputs, const std::string&, float* out, std::size_t capacity,
             std::size_t& written, std::string&) override
    {
        const auto* sine = static_cast<const float*>(inputs[4].data);
        // Input 4 must hold at least `capacity` floats, since the copy takes its length from the
        // output and not from the input.
        std::copy(sine, sine + capacity, out);
        written = capacity;
        return true;
    }
    const std::string& identity() const override { return identity_; }

private:
    std::string identity_ = "onnx bench";
};

// Singers of two voices; with `bankRows` > 0 each has that many stored frames.
std::unique_ptr<AiSingers> benchSingers(std::int32_t bankRows)
{
    // The voice file is put together in memory, so no model or voice has to exist on disk.
    VoiceFile file;
    std::string error;
    parseJson("{\"singers\":[\"a\",\"b\"],\"bank\":" + std::to_string(bankRows) + "}", file.meta, error);
    // Each shape must match its value count: 2 x 256 is the 512 floats generated here. The bank
    // below holds 2 x 1000 x 768 = 1536000 floats for 1000 rows.
    file.tensors["speakers"] = {{2, 256}, pattern(512, 3)};
    if (bankRows > 0)
        file.tensors["banks"] = {{2, bankRows, 768}, pattern(static_cast<std::size_t>(2) * bankRows * 768, 4)};
    auto singers = AiSingers::create();
    loadAiSingers(*singers, std::move(file), std::make_unique<EchoModel>(), "bench", error);
    // Reports 2^40 bytes free whatever the real disk holds, so the answer does not depend on the
    // machine.
    singers->setFreeSpaceQuery([](const std::string&, std::uint64_t& available) {
        available = 1ull << 40;
        return true;
    });
    return singers;
}

AiPrep benchPart(std::int32_t frames)
{
    AiPrep part;
    // One feature row serves two pitch frames, plus one at the end: 300 frames give 151 rows of
    // 768 values.
    part.features = pattern(static_cast<std::size_t>(frames / 2 + 1) * 768, 5);
    part.pitch.assign(static_cast<std::size_t>(frames), 220.0f);
    part.seed = 17;
    return part;
}

std::string benchFolder(const std::string& name)
{
    // The process id keeps two runs at the same time out of each other's folder, which matters
    // because the benchmarks delete theirs at the end.
    const auto folder = std::filesystem::temp_directory_path()
                        / ("torvalune-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder.string();
}

void AiChunkInputs(benchmark::State& state)
{
    const std::vector<float> f0(kChunk, 220.0f);
    std::vector<std::int32_t> coarse(kChunk);
    for (auto _ : state)
    {
        // The conversion is repeated in each iteration although f0 is constant, so its cost is
        // part of the measured time.
        for (std::int32_t i = 0; i < kChunk; ++i)
            coarse[static_cast<std::size_t>(i)] = coarsePitch(f0[static_cast<std::size_t>(i)]);
        benchmark::DoNotOptimize(chunkNoise(600, 17, kChunk));
        benchmark::DoNotOptimize(sineExcitation(f0.data(), kChunk, 600 * 7 + 17));
        benchmark::DoNotOptimize(coarse.data());
    }
}
BENCHMARK(AiChunkInputs)->Unit(benchmark::kMillisecond);

void AiChunkKey(benchmark::State& state)
{
    // All inputs are made before the loop, so only the key is timed. The phone features alone are
    // 300 x 768 floats, 921600 bytes.
    const std::vector<float> phone = pattern(kChunk * 768, 1);
    const std::vector<std::int32_t> pitch(kChunk, 40);
    const std::vector<float> speaker = pattern(256, 2);
    const std::vector<float> noise = chunkNoise(0, 1, kChunk);
    const std::vector<float> sine = pattern(kChunk * 480, 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(chunkKey("0123456789abcdef", kChunk, phone.data(), pitch.data(), speaker.data(),
                                          noise.data(), sine.data()));
}
BENCHMARK(AiChunkKey)->Unit(benchmark::kMillisecond);

void AiChunkCacheRead(benchmark::State& state)
{
    const std::string folder = benchFolder("read");
    const std::string path = folder + "/" + std::string(64, 'a') + ".f32";
    const std::vector<float> audio = pattern(kChunk * 480, 6);
    // Written once before timing. The loop then reads the same 576000 bytes of samples into a
    // buffer that is already allocated.
    writeCachedChunk(path, audio.data(), audio.size());
    std::vector<float> read(audio.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(readCachedChunk(path, read.data(), read.size()));
    std::filesystem::remove_all(folder);
}
BENCHMARK(AiChunkCacheRead)->Unit(benchmark::kMillisecond);

// Preparation, key, cache read and overlap-add of one cached chunk, as a render sees it.
void AiCachedChunk(benchmark::State& state)
{
    const std::string folder = benchFolder("cached");
    auto singers = benchSingers(0);
    singers->setChunkCache(folder, 1ull << 32);
    const AiPrep part = benchPart(kChunk);
    std::string error;
    singers->singPart(part, error); // fills the cache
    std::vector<float> out;
    for (auto _ : state)
    {
        out.clear();
        // A new chunker in each iteration starts the part from its beginning again. Clearing `out`
        // keeps its capacity, so later iterations need not grow it.
        const auto chunker = AiPartChunker::create(*singers, part, 0);
        chunker->singNext(out, error);
        benchmark::DoNotOptimize(out.data());
    }
    // Read after the loop as a check: a count of zero would mean the chunks were not served from
    // the cache.
    state.counters["hits"] = singers->chunkCounters().fromCache;
    std::filesystem::remove_all(folder);
}
BENCHMARK(AiCachedChunk)->Unit(benchmark::kMillisecond);

void AiRetrieval(benchmark::State& state)
{
    const auto singers = benchSingers(1000);
    const std::vector<float> frames = pattern(512 * 768, 8);
    std::vector<float> work(frames.size());
    for (auto _ : state)
    {
        // Retrieval gets a writable buffer, so each iteration starts from a new copy of the
        // frames. The copy, 512 x 768 floats or 1.5 MiB, is part of the measured time.
        work = frames;
        retrieveSingerFeatures(*singers, work.data(), 512, 1, 0.75f);
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(AiRetrieval)->Unit(benchmark::kMillisecond);

} // namespace
