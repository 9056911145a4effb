/*
 * Drives a prepared engine over a lead and spreads its output channels across stem files that are
 * already open. renderStems writes the leading silence, then for each block feeds lead samples and
 * a playhead to the engine and hands each stem its channel pair. Write failures do not stop the
 * loop; they stay marked in the stem for closeStemWriters to report. The caller opens the writers
 * beforehand and closes them after any of the three endings.
 */
#include "plugin/jobs/StemRender.h"

#include <algorithm>
#include <array>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace torvalune {
namespace {

constexpr std::int32_t kBlock = 256;
constexpr std::int64_t kSettingsCheckInterval = 51200; // samples: every 200 blocks

void writeStem(StemWriter& stem, const float* left, const float* right, int count)
{
    if (count <= 0 || stem.writeFailed)
        return;
    const float* channels[2] = {left, right};
    if (!stem.writer->writeFromFloatArrays(channels, 2, count))
        stem.writeFailed = true;
}

// The cores this process may run on: its affinity mask where the system has one.
std::int32_t usableCores()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // Under a restricted affinity this is less than the machine has; if the call fails, the count
    // below is used.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
#endif
    // hardware_concurrency returns 0 when it cannot tell, which the clamp in exportVoiceThreads
    // turns into no extra threads.
    return static_cast<std::int32_t>(std::min<unsigned>(std::thread::hardware_concurrency(), 1024u));
}

} // namespace

std::int32_t exportVoiceThreads()
{
    // 2 cores give 0, 8 give 6 and 16 give 7.
    return std::clamp<std::int32_t>(usableCores() - 2, 0, 7);
}

StemRenderEnd renderStems(ChoirEngine& engine, std::vector<StemWriter>& stems, const StemRenderRequest& request)
{
    const double rate = request.sampleRate;
    const std::int64_t latency = engine.latencySamples();
    const std::int64_t total = request.leadCount + latency + static_cast<std::int64_t>(rate * 4.0);

    // Each stem begins where the vocal began before its silence was trimmed.
    std::vector<float> silence(kBlock, 0.0f);
    for (std::int64_t done = 0; done < request.trim;)
    {
        const auto n = static_cast<int>(std::min<std::int64_t>(kBlock, request.trim - done));
        for (auto& stem : stems)
            writeStem(stem, silence.data(), silence.data(), n);
        done += n;
    }

    std::vector<float> input(kBlock, 0.0f);
    std::vector<float> outputs(static_cast<std::size_t>(ChoirEngine::kChannelCount) * kBlock, 0.0f);
    std::array<float*, ChoirEngine::kChannelCount> channels{};
    for (int c = 0; c < ChoirEngine::kChannelCount; ++c)
        channels[static_cast<std::size_t>(c)] = outputs.data() + static_cast<std::size_t>(c) * kBlock;
    // A tempo marked valid must have a bpm above 0, as it divides here; 90 bpm at 48000 Hz gives
    // 32000 samples a quarter note.
    const double samplesPerBeat = request.tempo.valid ? 60.0 / request.tempo.bpm * rate : 1.0;
    std::int64_t remainingLatency = latency;
    for (std::int64_t o = 0; o < total; o += kBlock)
    {
        const auto n = static_cast<int>(std::min<std::int64_t>(kBlock, total - o));
        // The callbacks are optional: calling an empty std::function throws, so each is tested
        // first.
        if (request.stopRequested && request.stopRequested())
            return StemRenderEnd::aborted;
        if (o % kSettingsCheckInterval == 0 && request.settingsChanged && request.settingsChanged())
            return StemRenderEnd::settingsChanged;

        const auto available = std::clamp<std::int64_t>(request.leadCount - o, 0, n);
        std::fill(input.begin(), input.end(), 0.0f);
        if (available > 0)
            std::copy_n(request.lead + o, available, input.data());

        PlayheadInfo playhead;
        playhead.positionValid = 1;
        playhead.isPlaying = 1;
        playhead.timeSamples = request.leadStart + o;
        if (request.tempo.valid)
        {
            playhead.tempoValid = 1;
            playhead.bpm = request.tempo.bpm;
            playhead.ppqPosition = static_cast<double>(o) / samplesPerBeat + request.tempo.leadStartPpq;
            playhead.ppqBarStart = request.tempo.barStartPpq;
            playhead.timeSigNumerator = request.tempo.numerator;
            playhead.timeSigDenominator = request.tempo.denominator;
        }
        engine.process(input.data(), nullptr, channels.data(), n, request.settings, nullptr, 0, playhead);

        // With a latency of 300 the first block is dropped whole, and the second loses 44 samples
        // and writes 212.
        const auto skip = static_cast<int>(std::clamp<std::int64_t>(remainingLatency, 0, n));
        for (auto& stem : stems)
        {
            // Pair 6 reads channels 12 and 13, the last of the 14, so a pair must lie in 0 to 6.
            const auto left = static_cast<std::size_t>(2 * stem.pair);
            writeStem(stem, channels[left] + skip, channels[left + 1] + skip, n - skip);
        }
        remainingLatency -= kBlock;
        if (request.progress != nullptr)
            request.progress->store(static_cast<float>(static_cast<double>(o + n) / static_cast<double>(total)));
    }
    return StemRenderEnd::finished;
}

} // namespace torvalune
