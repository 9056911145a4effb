// The editor's 66 ms timer tick at scale 1 (1180 x 780), idle with refreshes arriving, with the
// fallback clock doing the stage's work (no refreshes), and while a render's progress moves.
// Run from build/release: bench/torvalune_ui_bench (needs a display; use xvfb-run).

#include "plugin/TorvaluneProcessor.h"
#include "ui/Theme.h"
#include "ui/TorvaluneEditor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <memory>

namespace torvalune {
namespace {

struct Window
{
    juce::ScopedJuceInitialiser_GUI gui;
    TorvaluneProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor{processor.createEditor()};
    ui::TorvaluneEditor& view() { return dynamic_cast<ui::TorvaluneEditor&>(*editor); }
    double now = 1000.0;
    Window()
    {
        view().setClockForTest([this] { return now; });
        view().tickForTest(); // the first tick sets every text
    }
    ~Window()
    {
        editor.reset();
        ui::Theme::release();
    }
};

// 0: refreshes arrive (the timer only copies state); 1: none arrive (the timer ticks the stage);
// 2: a render runs and its progress bar moves every tick.
void EditorTimerTick(benchmark::State& state)
{
    Window window;
    auto& e = window.view();
    const auto mode = state.range(0);
    if (mode == 2)
    {
        e.setStatusInputsForTest(ui::TorvaluneEditor::StatusInputs{kLearnIdle, false, true, 1, false});
        window.processor.getStudioProgress().progress.store(0.4f);
    }
    double seconds = 10.0;
    for (auto _ : state)
    {
        if (mode != 1)
        {
            state.PauseTiming();
            e.onVBlank(seconds += 1.0 / 60.0);
            state.ResumeTiming();
        }
        window.now += 66.0;
        e.tickForTest();
    }
}
BENCHMARK(EditorTimerTick)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace torvalune
