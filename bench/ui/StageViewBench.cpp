// StageView::paint at 1180 x 632 with 96 singers at scales 1 and 2 (through the view's frame image
// and straight onto the context), and one tick with its frame signature. Run from build/release: bench/torvalune_ui_bench (needs a display; use xvfb-run).

#include "engine/handoff/StageSnapshot.h"
#include "plugin/TorvaluneProcessor.h"
#include "settings/ChoirSettings.h"
#include "ui/StageView.h"
#include "ui/Theme.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <memory>

namespace torvalune {
namespace {

StageSnapshot fullChoir(const TorvaluneProcessor& processor, float phase)
{
    StageSnapshot s;
    for (int i = 0; i < kSlotCount; ++i)
    {
        auto& singer = s.singers[static_cast<std::size_t>(i)];
        const int section = i / kSingersPerSection, place = i % kSingersPerSection;
        singer.enabled = 1;
        singer.x = static_cast<float>(section - 1.5) * 3.2f + static_cast<float>(place % 6 - 2.5) * 0.5f;
        singer.y = 2.0f + static_cast<float>(place / 6) * 0.8f;
        singer.envelope = 0.5f + 0.5f * std::sin(phase + static_cast<float>(i));
    }
    const auto settings = processor.readSettings();
    s.mainArray = {settings.mainX, settings.mainY, 1.5f};
    s.leadLevelDb = -20.0f;
    return s;
}

struct Stage
{
    juce::ScopedJuceInitialiser_GUI gui;
    TorvaluneProcessor processor;
    ui::StageView view{processor};
    Stage()
    {
        view.setSize(1180, 632);
        const auto snapshot = fullChoir(processor, 0.0f);
        for (int i = 0; i < 300; ++i)
            view.tick(snapshot, 1.0f / 60.0f);
    }
    ~Stage() { ui::Theme::release(); }
};

// Every frame after a set's first three, out of line so that callgrind can count the settled
// frames alone: --toggle-collect='*settledPaint*'.
[[gnu::noinline]] void settledPaint(ui::StageView& view, juce::Graphics& g) { view.paint(g); }

void paintFrames(benchmark::State& state, bool frameBuffered)
{
    Stage stage;
    stage.view.setFrameBuffered(frameBuffered);
    const float scale = static_cast<float>(state.range(0));
    juce::Image image(juce::Image::ARGB, juce::roundToInt(1180 * scale), juce::roundToInt(632 * scale), true);
    float phase = 0.0f;
    int frames = 0;
    for (auto _ : state)
    {
        // Singers sing: the lit figures and floor glows change every frame.
        stage.view.tick(fullChoir(stage.processor, phase += 0.1f), 1.0f / 60.0f);
        juce::Graphics g(image);
        g.addTransform(juce::AffineTransform::scale(scale));
        if (++frames > 3)
            settledPaint(stage.view, g);
        else
            stage.view.paint(g);
        benchmark::DoNotOptimize(image.getPixelAt(10, 10));
    }
}
void StagePaint(benchmark::State& state) { paintFrames(state, true); }
BENCHMARK(StagePaint)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The same frames drawn straight onto the context, without the view's frame image.
void StagePaintDirect(benchmark::State& state) { paintFrames(state, false); }
BENCHMARK(StagePaintDirect)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void StageTick(benchmark::State& state)
{
    Stage stage;
    const auto snapshot = fullChoir(stage.processor, 0.0f);
    for (auto _ : state)
    {
        stage.view.tick(snapshot, 1.0f / 60.0f);
        benchmark::DoNotOptimize(stage.view.frameSignature());
    }
}
BENCHMARK(StageTick)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace torvalune
