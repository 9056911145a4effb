/*
 * Times the plug-in's audio callback and, for comparison, the engine call on its own, each with
 * and without a prerendered phrase cache. A ProcessorRig owns a prepared processor, its buffers
 * and a simulated transport, and both benchmarks advance that transport by one block per call,
 * going back to 0 after ten seconds. Each run builds its own rig, plays 200 blocks to settle,
 * checks that a requested cache really plays and then starts timing. The cache itself is shared by
 * all rigs.
 */
#include "plugin/TorvaluneProcessor.h"
#include "support/EngineTestAccess.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;

class PlayingHead final : public juce::AudioPlayHead
{
public:
    std::int64_t time = 0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples(time);
        info.setBpm(120.0);
        // A quarter note lasts half a second at 120 BPM, that is 24000 samples, so sample 48000 is
        // position 2.
        info.setPpqPosition(static_cast<double>(time) / (kRate * 0.5));
        info.setPpqPositionOfLastBarStart(0.0);
        return info;
    }
};

constexpr double kLoopSeconds = 10.0;

// 96 tracks of 12 s, made once for every benchmark.
std::shared_ptr<const PhraseCache> sharedCache()
{
    // Built on first use and kept until exit: 96 tracks of 576000 floats take about 221 MB, too
    // much to make again for each rig. The two seconds beyond the loop keep a block that straddles
    // the loop's end inside the track.
    static const std::shared_ptr<const PhraseCache> cache = [] {
        auto made = std::make_shared<PhraseCache>();
        made->key = 1;
        made->sampleRate = kRate;
        for (int slot = 0; slot < kSlotCount; ++slot)
        {
            auto& track = made->slots[static_cast<std::size_t>(slot)];
            track.resize(static_cast<std::size_t>(kRate * (kLoopSeconds + 2.0)));
            // A quiet ramp from -0.01 to just under 0.01, repeated at a rate that differs by slot.
            // Slot 0 advances by 7 in 200 per sample, so sample 30 is 0.01 * (10 / 100 - 1) =
            // -0.009.
            for (std::size_t i = 0; i < track.size(); ++i)
                track[i] = 0.01f * static_cast<float>(((i * (slot + 7)) % 200) / 100.0 - 1.0);
        }
        return made;
    }();
    return cache;
}

// A processor in a temporary home, prepared at 48 kHz, with the host playing. With a cache, the
// engine plays a 96-slot phrase cache that fits the current performance's position.
struct ProcessorRig
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::filesystem::path home;
    std::unique_ptr<TorvaluneProcessor> processor;
    PlayingHead playHead;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::vector<float> lead;
    std::array<std::vector<float>, ChoirEngine::kChannelCount> out;
    std::array<float*, ChoirEngine::kChannelCount> pointers{};
    ChoirSettings settings{};

    ProcessorRig(int block, bool withCache)
        : home(std::filesystem::temp_directory_path() / ("torvalune-bench-" + std::to_string(::getpid())))
    {
        // The environment is changed before the processor exists, so that whatever it looks up
        // through these variables leads into the temporary home.
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        processor = std::make_unique<TorvaluneProcessor>();
        processor->setPlayHead(&playHead);
        // No plug-in wrapper is there to do it, so the rig itself gives JUCE's base class the rate
        // and block size before prepareToPlay().
        processor->setRateAndBufferSizeDetails(kRate, block);
        processor->prepareToPlay(kRate, block);
        buffer.setSize(2, block);
        lead.resize(static_cast<std::size_t>(block));
        for (auto& channel : out)
            channel.assign(static_cast<std::size_t>(block), 0.0f);
        for (std::size_t c = 0; c < out.size(); ++c)
            pointers[c] = out[c].data();
        if (withCache)
        {
            processor->setParameter("source", 1.0f); // CAPTURED
            auto performance = std::make_unique<CapturedPerformance>();
            performance->hostStart = 0;
            processor->getEngine().setPerformance(std::move(performance));
            processor->getEngine().setPhraseCache(sharedCache(), 0);
        }
        // Read after the source is set, so that engineOnly() hands the engine a copy that includes
        // CAPTURED when a cache is wanted.
        processor->readSettings(settings);
    }

    ~ProcessorRig()
    {
        // The processor holds a pointer to playHead, which is declared later and would otherwise
        // be destroyed first. It also has to be gone before its home is deleted.
        processor.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    void fill()
    {
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < buffer.getNumSamples(); ++k)
                buffer.setSample(c, k, 0.2f * std::sin(0.03f * static_cast<float>(playHead.time + k)));
    }

    void processBlock()
    {
        processor->processBlock(buffer, midi);
        playHead.time += buffer.getNumSamples();
        // With 512-sample blocks the head reaches 480256 after 938 calls and starts again at 0; a
        // head at exactly 480000 still plays one more block.
        if (playHead.time > static_cast<std::int64_t>(kRate * kLoopSeconds))
            playHead.time = 0;
    }

    void engineOnly()
    {
        PlayheadInfo info;
        info.positionValid = info.isPlaying = 1;
        info.timeSamples = playHead.time;
        processor->getEngine().process(lead.data(), nullptr, pointers.data(), static_cast<std::int32_t>(lead.size()),
                                       &settings, nullptr, 0, info);
        playHead.time += static_cast<std::int64_t>(lead.size());
        if (playHead.time > static_cast<std::int64_t>(kRate * kLoopSeconds))
            playHead.time = 0;
    }
};

void report(benchmark::State& state, int block)
{
    // Items are samples, so the reported items per second divided by 48000 tell how many times
    // faster than real time the call runs.
    state.SetItemsProcessed(state.iterations() * block);
    // Seconds of audio per call; the per-call time over it is the fraction of one core.
    state.counters["block_ms"] = 1000.0 * block / kRate;
}

// The whole audio callback: arg 0 the host block, arg 1 whether a fitting 96-slot cache plays.
void BM_ProcessBlock(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    ProcessorRig rig(block, state.range(1) != 0);
    rig.fill();
    for (int i = 0; i < 200; ++i)
        rig.processBlock();
    // Asked after the warm-up, when the engine has had blocks in which to take up the cache.
    // Without the check, a cache that was not taken up would give a figure for the wrong path.
    if (state.range(1) != 0 && !EngineTestAccess::usePrerendered(rig.processor->getEngine()))
        state.SkipWithError("the cache does not play");
    for (auto _ : state)
        rig.processBlock();
    report(state, block);
}
BENCHMARK(BM_ProcessBlock)->Args({64, 0})->Args({512, 0})->Args({64, 1})->Args({512, 1})->Unit(benchmark::kMicrosecond);

// ChoirEngine::process alone under the same conditions; BM_ProcessBlock minus this is the
// processor's own share.
void BM_EngineProcess(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    ProcessorRig rig(block, state.range(1) != 0);
    for (int i = 0; i < 200; ++i)
        rig.engineOnly();
    if (state.range(1) != 0 && !EngineTestAccess::usePrerendered(rig.processor->getEngine()))
        state.SkipWithError("the cache does not play");
    for (auto _ : state)
        rig.engineOnly();
    report(state, block);
}
BENCHMARK(BM_EngineProcess)->Args({64, 0})->Args({512, 0})->Args({64, 1})->Args({512, 1})->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace torvalune
