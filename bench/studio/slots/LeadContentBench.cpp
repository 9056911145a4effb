#include "studio/StudioVoices.h"
#include "studio/slots/LeadContent.h"

#include "support/ai/SyntheticContent.h"
#include "support/studio/StudioVoicesFiles.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using torvalune::studio::ContentStream;
using torvalune::studio::StudioVoices;

constexpr double kCaptureRate = 48000.0;
constexpr double kCaptureSeconds = 180.0;

// The synthetic full-size content encoder and the small test profile.
const StudioVoices& syntheticVoices()
{
    static const std::unique_ptr<StudioVoices> voices = [] {
        auto loaded = std::make_unique<StudioVoices>();
        std::string error;
        if (!loaded->contentEncoder.load(torvalune::test::syntheticContentPath(), error))
            throw std::runtime_error(error);
        const torvalune::test::TempFolder temp("torvalune-bench-voices");
        if (!loaded->timbreProfile.load(temp.write("profiles.cvw", torvalune::test::profileFileBytes()).string(), error))
            throw std::runtime_error(error);
        return loaded;
    }();
    return *voices;
}

const std::vector<float>& capture()
{
    static const std::vector<float> lead = [] {
        std::vector<float> signal(static_cast<std::size_t>(kCaptureRate * kCaptureSeconds));
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        for (std::size_t i = 0; i < signal.size(); ++i)
            signal[i] = 0.4f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f) + noise(rng);
        return signal;
    }();
    return lead;
}

// The capture's stream with five of its six full segments finished, as the worker leaves it
// (the sixth is still waiting for audio, the last, shorter one always is).
const ContentStream& streamWithFiveSegments()
{
    static const ContentStream stream = [] {
        ContentStream built;
        built.sampleRate = kCaptureRate;
        const std::vector<float>& lead = capture();
        for (std::size_t count = 48000; count <= lead.size() && built.segments.size() < 5; count += 48000)
            built.update(syntheticVoices(), lead.data(), count);
        return built;
    }();
    return stream;
}

// Learning after the stop of a 180 s capture: the two segments the stream lacks.
void learnAfterStop180s(benchmark::State& state)
{
    const ContentStream& stream = streamWithFiveSegments();
    if (stream.segments.size() != 5)
    {
        state.SkipWithError("the stream did not finish five segments");
        return;
    }
    for (auto _ : state)
    {
        int frames = 0;
        benchmark::DoNotOptimize(
            torvalune::studio::leadContentFeatures(stream, syntheticVoices(), capture(), frames, static_cast<int>(state.range(0))));
    }
}
BENCHMARK(learnAfterStop180s)->Arg(0)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same capture encoded without a stream (seven windows).
void encodeLead180s(benchmark::State& state)
{
    syntheticVoices();
    for (auto _ : state)
    {
        int frames = 0;
        benchmark::DoNotOptimize(torvalune::studio::encodeLeadContent(syntheticVoices(), capture(), kCaptureRate, frames,
                                                                      static_cast<int>(state.range(0))));
    }
}
BENCHMARK(encodeLead180s)->Arg(0)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One 30 s window through the network on one thread, the unit of the figures above.
void forwardOneWindow(benchmark::State& state)
{
    const std::vector<float> window(torvalune::kContentWindowSamples, 0.1f);
    for (auto _ : state)
    {
        torvalune::ContentSegment segment =
            syntheticVoices().contentEncoder.encodeSegment(window.data(), torvalune::kContentWindowSamples);
        benchmark::DoNotOptimize(segment.features.data());
    }
}
BENCHMARK(forwardOneWindow)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
