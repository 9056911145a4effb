// A full repaint of the vocal strip (1148 x 120, buttons included) at scale 1: the learned vocal's
// 1200-bin waveform while a render runs (the shimmer), the playhead and the drag badge under the
// mouse; and the same with the live capture picture of a 60 s capture. Run from build/release:
// bench/torvalune_ui_bench --benchmark_filter=Strip (needs a display; use xvfb-run).

#include "analysis/CapturedPerformance.h"
#include "plugin/TorvaluneProcessor.h"
#include "ui/Theme.h"
#include "ui/TorvaluneLook.h"
#include "ui/VocalStrip.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <vector>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

std::vector<float> sungTones(double seconds)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const int note = 60 + static_cast<int>(i / 24000) % 7;
        phase += 440.0 * std::pow(2.0, (note - 69) / 12.0) / kRate;
        const double envelope = 0.5 + 0.5 * std::sin(static_cast<double>(i) * 0.0003);
        out[i] = static_cast<float>(0.25 * envelope * std::sin(2.0 * M_PI * phase));
    }
    return out;
}

struct Strip
{
    juce::ScopedJuceInitialiser_GUI gui;
    ui::TorvaluneLook look;
    TorvaluneProcessor processor;
    VocalStrip strip{processor};
    juce::Image image{juce::Image::ARGB, 1148, 120, true};

    Strip()
    {
        strip.setLookAndFeel(&look);
        strip.setSize(1148, 120);
        ui::Theme::retain();
    }
    ~Strip()
    {
        strip.setLookAndFeel(nullptr);
        ui::Theme::release();
    }
    void paint()
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colours::black);
        strip.paintEntireComponent(g, false);
        benchmark::DoNotOptimize(image.getPixelAt(600, 60));
    }
};

void StripRepaintLearned(benchmark::State& state)
{
    Strip s;
    const auto samples = sungTones(30.0);
    auto made = performanceFromAudio(samples.data(), static_cast<int>(samples.size()), kRate,
                                     s.processor.makeArrangementRequest());
    s.processor.setPerformance(std::move(made), &samples);
    s.processor.studioState.store(1);
    s.processor.readyFraction.store(0.3f);
    StageSnapshot snapshot;
    snapshot.takePlaying = true;
    snapshot.takePosSeconds = 12.0;
    s.strip.updateState(snapshot);
    const auto centre = s.strip.cardBounds().getCentre().toFloat();
    s.strip.mouseMove(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), centre, {},
                                       juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &s.strip,
                                       &s.strip, juce::Time::getCurrentTime(), centre, juce::Time::getCurrentTime(),
                                       0, false));
    for (auto _ : state)
        s.paint();
}
BENCHMARK(StripRepaintLearned)->Unit(benchmark::kMillisecond);

void StripRepaintCapture(benchmark::State& state)
{
    Strip s;
    s.processor.setPlayConfigDetails(2, 2, kRate, 512);
    s.processor.prepareToPlay(kRate, 512);
    s.processor.learnState.store(kLearnCapturing);
    s.processor.capturedCount.store(static_cast<std::int32_t>(60.0 * kRate));
    StageSnapshot snapshot;
    snapshot.leadF0 = 220.0f;
    snapshot.leadClarity = 0.9f;
    // One tick per 50 ms of capture: a 60 s picture with its pitch trace.
    for (int k = 1; k <= 1200; ++k)
    {
        s.processor.capturedCount.store(static_cast<std::int32_t>(k * 0.05 * kRate));
        snapshot.leadF0 = 220.0f * std::pow(2.0f, static_cast<float>(k % 24) / 12.0f);
        s.strip.tickCapture(snapshot);
    }
    s.strip.updateState(snapshot);
    for (auto _ : state)
        s.paint();
    s.processor.learnState.store(kLearnIdle);
    s.processor.releaseResources();
}
BENCHMARK(StripRepaintCapture)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace torvalune
