/*
 * Times saving and restoring a plug-in state that carries a three-minute analysis, and listing 200
 * saved choirs. A StateRig builds the analysis in memory, wraps it in a hand-made state document
 * and restores that into a new processor, so no audio has to be analysed. It then keeps the
 * processor's own saved state, which the restore benchmarks load again and again. Each benchmark
 * makes its own rig, whose temporary home is deleted with it.
 */
#include "plugin/TorvaluneProcessor.h"

#include "analysis/records/Ctl1.h"
#include "plugin/state/FramesCodec.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace torvalune {
namespace {

// A 180 s analysis at 48 kHz: 45001 frames of varied content and a note a second.
VocalAnalysis analysis180s()
{
    VocalAnalysis a;
    a.hop = 192;
    a.length = static_cast<std::int64_t>(180 * 48000);
    // Each note ends 8000 samples before the next one starts; the pitches climb from 55 to 66 and
    // begin again.
    for (int s = 0; s < 180; ++s)
    {
        SungNote note;
        note.start = static_cast<std::int64_t>(s) * 48000;
        note.length = 40000;
        note.pitch = 55 + s % 12;
        a.notes.push_back(note);
    }
    a.frames.resize(static_cast<std::size_t>(a.length / a.hop + 1));
    for (std::size_t i = 0; i < a.frames.size(); ++i)
    {
        auto& f = a.frames[i];
        f.f0 = 200.0f + 20.0f * std::sin(0.01f * static_cast<float>(i));
        f.clarity = 0.8f;
        f.rms = 0.1f + 0.05f * std::sin(0.003f * static_cast<float>(i));
        f.loudness = 0.5f;
        f.f1 = 600.0f + static_cast<float>(i % 50);
        // 250 frames of 192 samples are one second, so the frames agree with the note list: frame
        // 3250 gives 55 + 13 % 12 = 56, the pitch of note 13.
        f.note = static_cast<std::int16_t>(55 + (i / 250) % 12);
    }
    return a;
}

// A processor in a temporary home holding the 180 s analysis (no lead WAV).
struct StateRig
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::filesystem::path home;
    std::unique_ptr<TorvaluneProcessor> processor;
    juce::MemoryBlock state;

    StateRig()
        : home(std::filesystem::temp_directory_path() / ("torvalune-state-bench-" + std::to_string(::getpid())))
    {
        // The path differs by process id alone, so one rig must be gone before the next is made in
        // the same process, or they would share a home and the first destructor would delete it
        // for both.
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::unsetenv("APPDATA");
        processor = std::make_unique<TorvaluneProcessor>();

        const auto a = analysis180s();
        juce::XmlElement root("TORVALUNE");
        root.setAttribute("lyrics", "la la la");
        // The root element takes ownership of its children, hence release().
        root.addChildElement(processor->getParameters().copyState().createXml().release());
        auto* timeline = root.createNewChildElement("Timeline");
        timeline->setAttribute("text", juce::String::fromUTF8(writeCtl1(a).c_str()));
        timeline->setAttribute("hostStart", "0");
        timeline->setAttribute("lyricsOnly", "0");
        timeline->setAttribute("frameSize", 72);
        timeline->setAttribute("frames", encodeFrames(a.frames));
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary(root, block);
        processor->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        // Saved by the processor itself: the restore benchmarks load this block, not the hand-made
        // one above.
        processor->getStateInformation(state);
    }

    ~StateRig()
    {
        // Destroyed before its home is deleted, so that it cannot still be using files there.
        processor.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

void BM_SaveState180s(benchmark::State& state)
{
    StateRig rig;
    for (auto _ : state)
    {
        // The rig has already saved once, so these are repeat saves of an unchanged state. The
        // block is new each time, and its allocation is part of the figure.
        juce::MemoryBlock block;
        rig.processor->getStateInformation(block);
        benchmark::DoNotOptimize(block.getData());
    }
    state.counters["bytes"] = static_cast<double>(rig.state.getSize());
}
BENCHMARK(BM_SaveState180s)->Unit(benchmark::kMillisecond);

// The first save after a restore: the Timeline texts are made again.
void BM_SaveState180sAfterRestore(benchmark::State& state)
{
    StateRig rig;
    for (auto _ : state)
    {
        state.PauseTiming();
        rig.processor->setStateInformation(rig.state.getData(), static_cast<int>(rig.state.getSize()));
        // The restore's own jobs finish first, so that only the save is timed.
        while (rig.processor->jobsOrBankPending())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        juce::MemoryBlock block;
        rig.processor->getStateInformation(block);
        benchmark::DoNotOptimize(block.getData());
    }
}
BENCHMARK(BM_SaveState180sAfterRestore)->Unit(benchmark::kMillisecond);

void BM_RestoreState180s(benchmark::State& state)
{
    StateRig rig;
    // Measures the call alone: unlike the benchmark above, it does not wait for the jobs a restore
    // starts.
    for (auto _ : state)
        rig.processor->setStateInformation(rig.state.getData(), static_cast<int>(rig.state.getSize()));
}
BENCHMARK(BM_RestoreState180s)->Unit(benchmark::kMillisecond);

void BM_ListSavedChoirs200(benchmark::State& state)
{
    StateRig rig;
    // Filled before timing starts. The choirs counter below reports how many entries the listing
    // finds, to be compared with these 200.
    for (int i = 0; i < 200; ++i)
        rig.processor->saveChoir("Choir " + juce::String(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(TorvaluneProcessor::savedChoirNames());
    state.counters["choirs"] = static_cast<double>(TorvaluneProcessor::listSavedChoirs().size());
}
BENCHMARK(BM_ListSavedChoirs200)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace torvalune
