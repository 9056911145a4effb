#include "engine/voice/VoiceFixtures.h"
#include "engine/voice/revoicing/LeadInput.h"
#include "engine/voice/revoicing/VoiceDsp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using torvalune::LeadInput;
using torvalune::RevoiceControl;
using torvalune::VoiceDsp;

constexpr double kRate = 48000.0;
constexpr int kStep = 128; // samples per engine step at 48 kHz
constexpr int kChunk = 32; // samples per voice render call
constexpr int kHop = 192;
constexpr double kStepSeconds = kStep / kRate;
constexpr int kVoices = 96;

// Pushes one engine step of the lead, its completed hops' frames, and marks it.
void leadStep(LeadInput& lead, const float* x, float f0)
{
    const std::int64_t hopsBefore = lead.written / kHop;
    lead.push(x, kStep);
    for (std::int64_t h = hopsBefore; h < lead.written / kHop; ++h)
        lead.pushFrame(h, f0, 0.9f, 0.1f, false);
    lead.markPitch();
}

std::unique_ptr<LeadInput> fedLead(double f0, std::size_t length)
{
    auto lead = std::make_unique<LeadInput>();
    lead->prepare(kRate, kHop);
    const std::vector<float> x = torvalune::test::pulseVowelLead(f0, length, kRate);
    for (std::size_t at = 0; at + kStep <= length; at += kStep)
        leadStep(*lead, x.data() + at, static_cast<float>(f0));
    return lead;
}

enum Mode : int
{
    kPlain = 0,
    kLpc = 1,
    kSingOn = 2,
};

// One voice re-voicing a steady lead 4 semitones down (w / P = 1.59, inside the LPC hysteresis,
// so the mode stays as set): plain grains, LPC whitening through the lattice, or a sing-on vowel
// through the formant bank. Arguments: lead f0, mode.
void BM_RevoiceStep(benchmark::State& state)
{
    const auto f0 = static_cast<double>(state.range(0));
    const auto mode = static_cast<Mode>(state.range(1));
    const std::size_t length = 3 * static_cast<std::size_t>(kRate);
    const std::unique_ptr<LeadInput> lead = fedLead(f0, length);
    VoiceDsp dsp;
    dsp.prepare(kRate);
    dsp.lpcMode = mode == kLpc;
    RevoiceControl c;
    c.f0 = static_cast<float>(f0 * std::exp2(-4.0 / 12.0));
    c.voicedGain = 1.0f;
    c.consonantGain = 1.0f;
    c.periodJitter = 0.002f;
    c.airLevel = 0.02f;
    c.singOn = mode == kSingOn ? 1 : 0;
    float out[kStep];
    const std::int64_t start = static_cast<std::int64_t>(0.5 * kRate);
    const std::int64_t end = static_cast<std::int64_t>(2.5 * kRate);
    std::int64_t position = start;
    for (auto _ : state)
    {
        for (int k = 0; k < kStep; k += kChunk)
            dsp.process(out + k, kChunk, position + k, 0, lead.get(), c);
        benchmark::DoNotOptimize(out);
        position += kStep;
        if (position >= end)
            position = start;
    }
    state.counters["us_per_step"] = benchmark::Counter(1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["voices_in_15pct"] = benchmark::Counter(0.15 * kStepSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["lpc"] = dsp.lpcMode ? 1.0 : 0.0;
}
BENCHMARK(BM_RevoiceStep)
    ->ArgNames({"f0", "mode"})
    ->ArgsProduct({{110, 220}, {kPlain, kLpc, kSingOn}})
    ->Unit(benchmark::kMicrosecond);

// The engine's lead input per step: push 128 samples, the completed hops' frames and markPitch.
void BM_LeadMarkStep(benchmark::State& state)
{
    const auto f0 = static_cast<double>(state.range(0));
    const std::size_t length = 4 * static_cast<std::size_t>(kRate);
    const std::vector<float> x = torvalune::test::pulseVowelLead(f0, length, kRate);
    LeadInput lead;
    lead.prepare(kRate, kHop);
    std::size_t at = 0;
    for (auto _ : state)
    {
        leadStep(lead, x.data() + at, static_cast<float>(f0));
        at += kStep;
        if (at + kStep > length)
            at = 0;
    }
    benchmark::DoNotOptimize(lead.marksWritten);
    state.counters["us_per_step"] = benchmark::Counter(1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LeadMarkStep)->ArgName("f0")->Arg(110)->Arg(220)->Unit(benchmark::kMicrosecond);

// The heap memory of 96 prepared re-voicing voices and the engine's lead input.
void BM_PrepareVoices(benchmark::State& state)
{
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        std::vector<VoiceDsp> voices(kVoices);
        for (VoiceDsp& v : voices)
            v.prepare(kRate);
        LeadInput lead;
        lead.prepare(kRate, kHop);
        bytes = sizeof(VoiceDsp) * voices.size();
        for (const VoiceDsp& v : voices)
            bytes += (v.grainStore.size() + v.scratch.size()) * sizeof(float);
        bytes += (lead.raw.size() + lead.filtered.size()) * sizeof(float) + lead.records.size() * sizeof(torvalune::PitchRecord)
                 + lead.marks.size() * sizeof(torvalune::PitchMark) + lead.correlations.size() * sizeof(double) + sizeof(LeadInput);
        benchmark::DoNotOptimize(voices.data());
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PrepareVoices)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
