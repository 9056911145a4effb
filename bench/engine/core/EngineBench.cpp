/*
 * Measures what the engine costs when no voice sounds, and what one pre-render key costs. The idle
 * rig sends the same lead block again and again while the playhead moves on, and no notes are
 * given to the engine. Running it with an empty and with a full choir shows what the requested
 * slots add by themselves.
 */
#include "engine/core/ChoirEngine.h"
#include "engine/prerender/PrerenderKey.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace torvalune {
namespace {

struct IdleEngine
{
    std::unique_ptr<ChoirEngine> engine = std::make_unique<ChoirEngine>();
    ChoirSettings settings;
    PlayheadInfo playhead;
    std::vector<float> lead;
    std::array<std::vector<float>, ChoirEngine::kChannelCount> out;
    std::array<float*, ChoirEngine::kChannelCount> pointers{};

    // The block size sets the lead, the outputs and the prepared maximum together, so `block` can
    // use the lead's size for all of them.
    IdleEngine(std::int32_t block, bool fullChoir) : lead(static_cast<std::size_t>(block))
    {
        engine->prepare(48000.0, block);
        // A steady sine of amplitude 0.2 and 0.03 radians per sample, about 229 Hz at 48 kHz.
        for (std::size_t i = 0; i < lead.size(); ++i)
            lead[i] = 0.2f * static_cast<float>(std::sin(0.03 * static_cast<double>(i)));
        for (std::size_t c = 0; c < out.size(); ++c)
        {
            out[c].assign(lead.size(), 0.0f);
            // These pointers stay valid because the output vectors are not resized after this.
            pointers[c] = out[c].data();
        }
        playhead.positionValid = playhead.isPlaying = 1;
        for (SectionSettings& section : settings.sections)
        {
            section.enabled = fullChoir;
            // 24 people in each section make up the full choir; otherwise each section is disabled
            // and empty.
            section.people = fullChoir ? 24 : 0;
        }
    }

    void block()
    {
        engine->process(lead.data(), nullptr, pointers.data(), static_cast<std::int32_t>(lead.size()), &settings,
                        nullptr, 0, playhead);
        // The position grows without wrapping, so the engine sees continuous playback.
        playhead.timeSamples += static_cast<std::int64_t>(lead.size());
    }
};

// One host block with no sounding voice: the whole idle step (hand-off takes, analysis, key,
// lead delay, rings).
void BM_ProcessIdle(benchmark::State& state)
{
    IdleEngine rig(static_cast<std::int32_t>(state.range(0)), false);
    for (auto _ : state)
        rig.block();
    // Items are samples, so the reported rate can be compared between the 512 and 64 blocks.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessIdle)->Arg(512)->Arg(64);

// The same with all 96 slots asked for while none sounds; compare with BM_ProcessIdle/512.
void BM_ProcessIdleFullChoir(benchmark::State& state)
{
    IdleEngine rig(512, true);
    for (auto _ : state)
        rig.block();
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_ProcessIdleFullChoir);

// The key the audio thread recomputes at every step.
void BM_PrerenderKey(benchmark::State& state)
{
    CapturedPerformance performance;
    performance.fingerprint = 0x1234;
    ChoirSettings settings;
    settings.tone = 1;
    SingerSourceBank bank;
    bank.name = "TORVALUNE Development Bank";
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(prerenderKey(performance, settings, &bank));
        // The compiler must assume that memory has changed, so it cannot reuse the key from an
        // earlier iteration.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PrerenderKey);

} // namespace
} // namespace torvalune
