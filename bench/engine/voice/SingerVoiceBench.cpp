#include "banks/DevelopmentBank.h"
#include "banks/SingerSourceBank.h"
#include "engine/voice/SingerVoice.h"
#include "engine/voice/revoicing/LeadInput.h"
#include "settings/PhonemeTable.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;
constexpr std::int32_t kStep = 128;
constexpr std::int32_t kChunk = 32;

const SingerSourceBank& bank()
{
    static const std::unique_ptr<SingerSourceBank> b = makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed);
    return *b;
}

// One voice of the development bank singing a held vowel (or nothing when idle).
struct VoiceRig
{
    SingerVoice voice;
    VoiceStepControl control;
    std::int64_t position = 0;
    float out[kStep] = {};

    explicit VoiceRig(bool sing)
    {
        voice.prepare(kRate);
        voice.setSinger(makeSingerIdentity(0x6b2f94d7ull, 1, 2, 12), bank().singerFor(1, 2));
        control.autoBreaths = true;
        if (sing)
        {
            VoiceEvent on;
            on.kind = VoiceEventKind::NoteOn;
            on.pitch = 57.0f;
            voice.queueEvent(on);
            VoiceEvent vowel;
            vowel.phoneme = phonemeFromName("AA");
            voice.queueEvent(vowel);
        }
    }

    // One engine step of this voice, in chunks as the engine renders it.
    void step() noexcept
    {
        for (std::int32_t m = 0; m < kStep; m += kChunk)
        {
            control.position = position + m;
            voice.render(out + m, kChunk, control);
        }
        position += kStep;
    }
};

void reportPerStep(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * kStep);
    // Seconds of processing per second of audio for this one voice.
    state.counters["core"] = benchmark::Counter(static_cast<double>(state.iterations()) * kStep / kRate,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Offline cost of one slot per step on the renderer path: a sustained vowel with its vibrato,
// drift and breath cycle through the unit renderer.
void BM_VoiceStepRendererPath(benchmark::State& state)
{
    VoiceRig rig(true);
    for (int i = 0; i < 400; ++i)
        rig.step();
    for (auto _ : state)
    {
        rig.step();
        benchmark::DoNotOptimize(rig.out[0]);
    }
    reportPerStep(state);
}
BENCHMARK(BM_VoiceStepRendererPath)->Unit(benchmark::kMicrosecond);

// The same slot re-voicing a 220 Hz lead; the lead's push and pitch marks run once per step for
// all voices and are included here for one.
void BM_VoiceStepRevoicingPath(benchmark::State& state)
{
    VoiceRig rig(true);
    LeadInput lead;
    lead.prepare(kRate, 192);
    rig.control.leadInput = &lead;
    std::vector<float> tone(kStep * 375);
    for (std::size_t i = 0; i < tone.size(); ++i)
    {
        const double t = static_cast<double>(i) / kRate;
        tone[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * 220.0 * t)
                                     + 0.1 * std::sin(2.0 * 3.14159265358979 * 440.0 * t));
    }
    std::size_t at = 0;
    const auto step = [&] {
        lead.push(tone.data() + at, kStep);
        lead.markPitch();
        at = (at + kStep) % tone.size();
        rig.step();
    };
    for (int i = 0; i < 400; ++i)
        step();
    for (auto _ : state)
    {
        step();
        benchmark::DoNotOptimize(rig.out[0]);
    }
    reportPerStep(state);
}
BENCHMARK(BM_VoiceStepRevoicingPath)->Unit(benchmark::kMicrosecond);

// A voice with nothing to sing: the idle test's early exit.
void BM_VoiceStepIdle(benchmark::State& state)
{
    VoiceRig rig(false);
    for (auto _ : state)
    {
        rig.step();
        benchmark::DoNotOptimize(rig.out[0]);
    }
    reportPerStep(state);
}
BENCHMARK(BM_VoiceStepIdle)->Unit(benchmark::kNanosecond);

// The control part only, as a pre-rendered-only engine runs it for a sounding voice.
void BM_VoiceStepControlOnly(benchmark::State& state)
{
    VoiceRig rig(true);
    for (auto _ : state)
    {
        for (std::int32_t m = 0; m < kStep; m += kChunk)
        {
            rig.control.position = rig.position + m;
            rig.voice.renderControl(rig.out + m, kChunk, rig.control);
        }
        rig.position += kStep;
        benchmark::DoNotOptimize(rig.out[0]);
    }
    reportPerStep(state);
}
BENCHMARK(BM_VoiceStepControlOnly)->Unit(benchmark::kNanosecond);

} // namespace
} // namespace torvalune
