/*
 * Times the content encoder from file to features, and the timbre profile lookup apart from it.
 * The file benchmark reads the weights anew in each iteration, while the two network benchmarks
 * share one encoder that is loaded on first use, before their timed loops. Both feed it the same
 * kind of synthetic voice, one window through `forward` or three minutes through `encode`. The
 * profile benchmark writes its own random profile to a temporary file, loads it and then asks for
 * envelopes only.
 */
#include "ai/ContentEncoder.h"
#include "ai/TimbreProfile.h"
#include "ai/VoiceFile.h"

#include "support/ai/SyntheticContent.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace {

// The static is filled by the first caller and kept until the program ends, so the returned
// reference stays valid. A failed load throws out of the initialiser, which leaves the static
// unset, and the next call tries again.
const torvalune::ContentEncoder& syntheticEncoder()
{
    static const std::unique_ptr<torvalune::ContentEncoder> encoder = [] {
        auto loaded = std::make_unique<torvalune::ContentEncoder>();
        std::string error;
        if (!loaded->load(torvalune::test::syntheticContentPath(), error))
            throw std::runtime_error(error);
        return loaded;
    }();
    return *encoder;
}

// A 220 Hz sine at 16 kHz with noise of up to 0.05 on top, so samples stay within about 0.45. The
// fixed generator seed makes the signal the same in each run.
std::vector<float> voiceLike(std::size_t count)
{
    std::vector<float> signal(count);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < count; ++i)
        signal[i] = 0.4f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
    return signal;
}

// Reading the full-size synthetic content.cvw (189 MB of f16 weights).
void readSyntheticContentFile(benchmark::State& state)
{
    const std::string& path = torvalune::test::syntheticContentPath();
    for (auto _ : state)
    {
        // A new VoiceFile in each iteration means that allocating and freeing the tensors is timed
        // along with the read.
        torvalune::VoiceFile file;
        std::string error;
        if (!torvalune::readVoiceFile(file, path, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(file.tensors.size());
    }
}
BENCHMARK(readSyntheticContentFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// One 30 s window (480000 samples, 1500 frames) through the network on one thread.
void forwardOneWindow(benchmark::State& state)
{
    const torvalune::ContentEncoder& encoder = syntheticEncoder();
    const std::vector<float> signal = voiceLike(torvalune::kContentWindowSamples);
    for (auto _ : state)
    {
        std::int32_t frames = 0;
        benchmark::DoNotOptimize(encoder.forward(signal.data(), torvalune::kContentWindowSamples, frames));
    }
}
// One pass is long enough to time, so the iteration count is fixed instead of being searched for.
BENCHMARK(forwardOneWindow)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// 180 s (seven windows) on the given number of threads; "s/window" is wall time per window.
void encodeThreeMinutes(benchmark::State& state)
{
    const torvalune::ContentEncoder& encoder = syntheticEncoder();
    const std::vector<float> signal = voiceLike(180u * 16000u);
    // Asks the encoder's own segmentation for the window count, so the per-window figure follows
    // any change to it.
    const auto windows = static_cast<double>(torvalune::contentSegments(static_cast<std::int32_t>(signal.size())).size());
    for (auto _ : state)
    {
        std::int32_t frames = 0;
        benchmark::DoNotOptimize(encoder.encode(signal, frames, static_cast<std::int32_t>(state.range(0))));
    }
    // The rate is windows times iterations over elapsed time, and the inversion turns it into time
    // per window: 14 s for seven windows shows as 2 s.
    state.counters["s/window"] = benchmark::Counter(windows, benchmark::Counter::kIsIterationInvariantRate
                                                                 | benchmark::Counter::kInvert);
}
// Wall time is needed here because the main thread's CPU time would not include work done on other
// threads.
BENCHMARK(encodeThreeMinutes)->Arg(1)->Arg(6)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A default-sized profile (64 classes, 19 bands of 3 semitones) of 8 singers, written to a
// temporary file.
std::string writeProfile()
{
    const int singers = 8, classes = 64, bands = 20;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    std::uniform_real_distribution<float> count(0.0f, 6.0f);
    // The order of this list is the order of the values in the file. The largest entry, "table",
    // has 8 x 64 x 20 x 128 = 1310720 floats, about 5 MB.
    const struct
    {
        const char* name;
        std::vector<int> shape;
        bool counts;
    } tensors[] = {{"centroids", {classes, 768}, false},          {"table", {singers, classes, bands, 128}, false},
                   {"counts", {singers, classes, bands}, true},    {"class_mean", {singers, classes, 128}, false},
                   {"slope", {singers, 128}, false},               {"loud_ref", {singers}, false}};
    // The class count is written here as text and must be kept equal to `classes` above, which
    // sets the tensor shapes.
    std::string header = "{\"meta\":{\"classes\":64,\"singers\":[";
    for (int s = 0; s < singers; ++s)
        header += (s > 0 ? "," : "") + std::string("{\"name\":\"S") + std::to_string(s) + "\"}";
    header += "]},\"tensors\":[";
    std::string data;
    for (std::size_t t = 0; t < std::size(tensors); ++t)
    {
        std::size_t n = 1;
        std::string shape;
        for (int size : tensors[t].shape)
        {
            n *= static_cast<std::size_t>(size);
            shape += (shape.empty() ? "" : ",") + std::to_string(size);
        }
        // The offset is taken before this tensor's values are appended, so it counts bytes from
        // the start of the data block: "centroids" is at 0 and "table" at 64 x 768 x 4 = 196608.
        header += (t > 0 ? "," : "") + std::string("{\"name\":\"") + tensors[t].name + "\",\"shape\":[" + shape
                  + "],\"offset\":" + std::to_string(data.size()) + "}";
        std::vector<float> values(n);
        // Counts are floored to whole numbers, so 3.7 becomes 3; the other tensors keep their
        // fractions.
        for (float& v : values)
            v = tensors[t].counts ? std::floor(count(rng)) : value(rng);
        data.append(reinterpret_cast<const char*>(values.data()), n * sizeof(float));
    }
    header += "]}";
    const std::string path = (std::filesystem::temp_directory_path() / ("torvalune-bench-profiles-" + std::to_string(::getpid()) + ".cvw")).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The file is an 8-byte tag, the header length as 4 bytes in the machine's byte order, the
    // JSON header and then the raw floats. The length must be taken after the header is closed.
    const auto length = static_cast<std::uint32_t>(header.size());
    out.write("TVLNCVW1", 8);
    out.write(reinterpret_cast<const char*>(&length), 4);
    out << header << data;
    return path;
}

// The envelopes of one second of a full choir: 96 slots x 100 analysis frames.
void envelopeOneChoirSecond(benchmark::State& state)
{
    const std::string path = writeProfile();
    torvalune::TimbreProfile profile;
    std::string error;
    const bool loaded = profile.load(path, error);
    // Deleted before the result is checked, so a failed load leaves no file behind.
    std::filesystem::remove(path);
    if (!loaded)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    float out[128];
    // Runs on across slots and iterations, so consecutive calls ask for different classes and
    // pitches. One iteration makes 96 x 100 = 9600 calls.
    std::int32_t frame = 0;
    for (auto _ : state)
    {
        for (int slot = 0; slot < 96; ++slot)
            for (int f = 0; f < 100; ++f, ++frame)
            {
                // Every seventh frame has pitch 0. The others step in semitones from 110 Hz to
                // about 831 Hz over 36 frames; frame 12, for example, gives 220 Hz.
                const float pitch = (frame % 7) == 0 ? 0.0f : 110.0f * std::exp2(static_cast<float>(frame % 36) / 12.0f);
                profile.envelope(slot % 8, frame % 64, pitch, -20.0f, out);
                benchmark::DoNotOptimize(out);
            }
    }
}
BENCHMARK(envelopeOneChoirSecond)->Unit(benchmark::kMicrosecond);

} // namespace
