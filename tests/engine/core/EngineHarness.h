#pragma once

#include "engine/core/ChoirEngine.h"
#include "engine/prerender/PrerenderKey.h"
#include "support/AllocationCounter.h"
#include "support/EngineTestAccess.h"
#include "support/LockCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace torvalune::test {

// 14 output channels of one run, channel by channel.
using Channels = std::array<std::vector<float>, ChoirEngine::kChannelCount>;

// Drives an engine block by block like a host, checking around every process call that the
// calling thread allocates, frees and locks nothing.
struct EngineHarness
{
    std::unique_ptr<ChoirEngine> engine = std::make_unique<ChoirEngine>();
    ChoirSettings settings;
    PlayheadInfo playhead;

    EngineHarness(double rate = 48000.0, std::int32_t maxBlock = 512)
    {
        playhead.positionValid = 1;
        playhead.isPlaying = 1;
        engine->prepare(rate, maxBlock);
    }

    // One process call; outputs may be null. The playhead's host time advances by n.
    void process(const float* lead, std::int32_t n, float* const* outputs = nullptr,
                 const MidiEvent* events = nullptr, std::int32_t numEvents = 0, const float* side = nullptr)
    {
        {
            AllocationScope allocations;
            LockScope locks;
            engine->process(lead, side, outputs, n, &settings, events, numEvents, playhead);
            EXPECT_EQ(allocations.allocations(), 0u) << "process allocated";
            EXPECT_EQ(allocations.deallocations(), 0u) << "process freed";
            EXPECT_EQ(locks.locks(), 0u) << "process locked";
        }
        playhead.timeSamples += n;
    }

    // Silence for one whole engine step, so that everything handed over is taken.
    void step()
    {
        std::vector<float> silence(static_cast<std::size_t>(EngineTestAccess::stepSize(*engine)), 0.0f);
        process(silence.data(), EngineTestAccess::stepSize(*engine));
    }

    // Makes the engine ready to play phrase caches: "source" CAPTURED and a captured performance,
    // taken at one step. Returns the key a cache made for it carries.
    std::uint64_t learnPerformance(std::int64_t hostStart = 0)
    {
        settings.source = 1;
        auto performance = std::make_unique<CapturedPerformance>();
        performance->hostStart = hostStart;
        performance->analysis.length = 48000;
        engine->setPerformance(std::move(performance));
        step();
        return prerenderKey(*engine->performance(), settings, engine->bank());
    }

    // The whole input in blocks of the given size; returns every channel.
    Channels run(const std::vector<float>& lead, std::int32_t block)
    {
        Channels out;
        for (auto& channel : out)
            channel.assign(lead.size(), 0.0f);
        std::array<float*, ChoirEngine::kChannelCount> pointers{};
        for (std::size_t at = 0; at < lead.size(); at += static_cast<std::size_t>(block))
        {
            const auto n = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(block), lead.size() - at));
            for (std::size_t c = 0; c < out.size(); ++c)
                pointers[c] = out[c].data() + at;
            process(lead.data() + at, n, pointers.data());
        }
        return out;
    }
};

// A phrase cache for the given key with a track of `length` samples on each listed slot, silent
// but for one impulse at the slot's `at` sample; its sample 0 lies at host time startOffset.
struct Impulse
{
    int slot;
    std::int64_t at;
    float value;
};
inline std::shared_ptr<PhraseCache> impulseCache(std::uint64_t key, std::int64_t startOffset, std::size_t length,
                                                 const std::vector<Impulse>& impulses)
{
    auto cache = std::make_shared<PhraseCache>();
    cache->key = key;
    cache->startOffset = startOffset;
    for (const Impulse& impulse : impulses)
    {
        std::vector<float>& track = cache->slots[static_cast<std::size_t>(impulse.slot)];
        track.resize(length, 0.0f);
        track.at(static_cast<std::size_t>(impulse.at)) = impulse.value;
    }
    return cache;
}

// The first sample that is not exactly 0, or the length when there is none.
inline std::size_t firstSound(const std::vector<float>& channel)
{
    for (std::size_t i = 0; i < channel.size(); ++i)
        if (channel[i] != 0.0f)
            return i;
    return channel.size();
}

// A reproducible test signal: a sung-like tone with a little noise, in phrases.
inline std::vector<float> testLead(std::size_t length, double rate = 48000.0)
{
    std::vector<float> lead(length);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < length; ++i)
    {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const double t = static_cast<double>(i) / rate;
        const double gate = std::fmod(t, 0.5) < 0.35 ? 1.0 : 0.0;
        lead[i] = static_cast<float>(gate * 0.3 * std::sin(2.0 * 3.14159265358979 * 220.0 * t)
                                     + 0.01 * (static_cast<double>(noise) / 4294967296.0 - 0.5));
    }
    return lead;
}

// A learned performance of `seconds` at `rate` with an analysis frame every 192 samples, frame k
// being frameAt(k); no events, notes or takes yet.
inline std::unique_ptr<CapturedPerformance> framedTake(double rate, double seconds,
                                                       const std::function<AnalysisFrame(std::int64_t)>& frameAt)
{
    auto p = std::make_unique<CapturedPerformance>();
    p->sampleRate = rate;
    VocalAnalysis& a = p->analysis;
    a.sampleRate = rate;
    a.hop = 192;
    a.length = static_cast<std::int64_t>(seconds * rate);
    for (std::int64_t k = 0; k * a.hop < a.length; ++k)
        a.frames.push_back(frameAt(k));
    return p;
}

// A learned take that sings one clear 220 Hz A for `seconds` from host time 0: voiced frames with
// band levels (so that the lead-in gate follows it) and a phoneme event every 0.25 s.
inline std::unique_ptr<CapturedPerformance> sungTake(double seconds, double rate = 48000.0)
{
    AnalysisFrame f;
    f.f0 = 220.0f;
    f.note = 57;
    f.clarity = 0.9f;
    f.rms = 0.1f;
    f.airRms = 0.01f;
    f.presenceRms = 0.02f;
    auto p = framedTake(rate, seconds, [&](std::int64_t) { return f; });
    VocalAnalysis& a = p->analysis;
    for (std::int64_t t = 0; t < a.length; t += static_cast<std::int64_t>(0.25 * rate))
    {
        PhonemeEvent e;
        e.index = static_cast<std::int32_t>(a.events.size());
        e.phoneme = 4;
        e.start = t;
        e.strength = 0.8f;
        a.events.push_back(e);
    }
    return p;
}

} // namespace torvalune::test
