#include "plugin/TorvaluneProcessor.h"

#include "plugin/records/MidiTranslation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace torvalune {

namespace {

constexpr int kOutputPairs = ChoirEngine::kChannelCount / 2;

// Audio thread: the mean of a bus's channels at samples [start, start + count).
void mixToMono(const juce::AudioBuffer<float>& buffer, int firstChannel, int channels, int start, int count,
               float* out) noexcept
{
    if (channels <= 0)
    {
        std::fill(out, out + count, 0.0f);
        return;
    }
    const float scale = 1.0f / static_cast<float>(channels);
    for (int k = 0; k < count; ++k)
    {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += buffer.getReadPointer(firstChannel + c)[start + k];
        out[k] = sum * scale;
    }
}

} // namespace

// Audio thread: never locks, waits or allocates; every buffer was sized in prepareToPlay.
void TorvaluneProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();

    // Events: host MIDI first, then the preview queue, up to the reserved capacity.
    blockEvents.clear();
    for (const auto metadata : midi)
    {
        if (blockEvents.size() >= static_cast<std::size_t>(kEventCapacity))
            break;
        MidiEvent event;
        if (translateMidi(metadata.data, metadata.numBytes, metadata.samplePosition, event))
            blockEvents.push_back(event);
    }
    MidiEvent preview;
    while (blockEvents.size() < static_cast<std::size_t>(kEventCapacity) && previewMidi.pop(preview))
    {
        preview.sampleOffset = 0;
        blockEvents.push_back(preview);
    }
    midi.clear();

    // Buses.
    const auto* mainInBus = getBusCount(true) > 0 ? getBus(true, 0) : nullptr;
    const int mainInChannels = mainInBus != nullptr && mainInBus->isEnabled() ? mainInBus->getNumberOfChannels() : 0;
    const int mainInFirst = mainInChannels > 0 ? getChannelIndexInProcessBlockBuffer(true, 0, 0) : 0;
    const auto* sideBus = getBusCount(true) > 1 ? getBus(true, 1) : nullptr;
    const int sideChannels = sideBus != nullptr && sideBus->isEnabled() ? sideBus->getNumberOfChannels() : 0;
    const int sideFirst = sideChannels > 0 ? getChannelIndexInProcessBlockBuffer(true, 1, 0) : 0;

    // Settings.
    ChoirSettings settings{};
    readSettings(settings);
    if (settings.bypass || learnState.load() == kLearnCapturing || alignState.load() == kAlignWaiting)
        settings.choirLevelDb = -60.0f;

    // Transport. The standalone player's play head reports a time but never plays: it counts as
    // no transport, so a capture there records from its first sample.
    PlayheadInfo transport;
    bool looping = false;
    std::int64_t loopStart = 0;
    if (auto* playHead = getPlayHead(); playHead != nullptr && wrapperType != wrapperType_Standalone)
    {
        if (const auto position = playHead->getPosition())
        {
            transport.positionValid = 1;
            transport.isPlaying = position->getIsPlaying() ? 1 : 0;
            const auto time = position->getTimeInSamples();
            if (time)
                transport.timeSamples = *time;
            else
                transport.positionValid = 0;
            const auto bpm = position->getBpm();
            const auto ppq = position->getPpqPosition();
            if (bpm && ppq && *bpm > 1.0)
            {
                transport.tempoValid = 1;
                transport.bpm = *bpm;
                transport.ppqPosition = *ppq;
                transport.ppqBarStart = position->getPpqPositionOfLastBarStart().orFallback(0.0);
                const auto signature = position->getTimeSignature().orFallback(juce::AudioPlayHead::TimeSignature{});
                transport.timeSigNumerator = std::max(signature.numerator, 1);
                transport.timeSigDenominator = std::max(signature.denominator, 1);
                if (time)
                {
                    hostBpm.exchange(transport.bpm);
                    hostPpq.exchange(transport.ppqPosition);
                    hostBarStartPpq.exchange(transport.ppqBarStart);
                    hostTime.exchange(transport.timeSamples);
                    hostNumerator.exchange(transport.timeSigNumerator);
                    hostDenominator.exchange(transport.timeSigDenominator);
                }
            }
            // The loop's start, while the host loops over the current position.
            if (const auto loop = position->getLoopPoints(); position->getIsLooping() && loop
                && transport.tempoValid != 0 && transport.ppqPosition >= loop->ppqStart
                && transport.ppqPosition < loop->ppqEnd)
            {
                const double samplesPerQuarter = 60.0 / transport.bpm * sampleRate;
                looping = true;
                loopStart = transport.timeSamples
                            - static_cast<std::int64_t>(
                                std::nearbyint((transport.ppqPosition - loop->ppqStart) * samplesPerQuarter));
            }
        }
    }
    const bool hostValid = transport.positionValid != 0;
    const bool hostPlaying = transport.isPlaying != 0;
    const std::int64_t hostPosition = transport.timeSamples;

    leadAudio.adopt();

    // The audition plays the learned lead at a position of its own; without a lead to play it
    // ends. The flag is read before the start and the position (startAudition stores it last).
    const std::vector<float>* lead = leadAudio.current();
    bool audition = auditioning.load();
    if (audition && (lead == nullptr || lead->empty()))
    {
        audition = false;
        stopAudition();
    }
    const std::int64_t auditionFirst = auditionStart.load();
    const std::int64_t auditionEnd = lead != nullptr ? auditionFirst + static_cast<std::int64_t>(lead->size()) : 0;
    const std::int64_t auditionAtStart = auditionPosition.load();
    std::int64_t auditionAt = auditionAtStart;
    bool auditionEnded = false;
    // At the lead's end the audition starts again from the lead's start, or ends.
    const auto wrapAudition = [&]() noexcept {
        if (!audition || (auditionAt >= auditionFirst && auditionAt < auditionEnd))
            return;
        if (auditionAt < auditionFirst || auditionLoop.load())
            auditionAt = auditionFirst;
        else
        {
            audition = false;
            auditionEnded = true;
            auditionAt = 0;
        }
    };
    wrapAudition();
    hostStopped.exchange(!(hostValid && hostPlaying) && !audition);

    if (!hostValid)
    {
        transport.positionValid = 1;
        transport.isPlaying = 0;
        transport.timeSamples = auditionAt;
    }
    // Where the user listens: the studio render starts streaming there.
    listeningPosition.exchange(audition ? auditionAt : looping ? loopStart : transport.timeSamples);

    // Outputs.
    const int outputBuses = getBusCount(false);
    const auto* mainOutBus = outputBuses > 0 ? getBus(false, 0) : nullptr;
    const bool monoOut = mainOutBus != nullptr && mainOutBus->isEnabled() && mainOutBus->getNumberOfChannels() == 1;
    const int mainOutFirst = monoOut ? getChannelIndexInProcessBlockBuffer(false, 0, 0) : 0;

    const auto block = static_cast<int>(leadScratch.size());
    const auto captureSize = static_cast<std::int64_t>(captureBuffer.size());
    const auto halfSecond = static_cast<std::int64_t>(sampleRate * 0.5);
    const auto alignSize = static_cast<std::int64_t>(alignBuffer.size());
    float* pairs[ChoirEngine::kChannelCount];

    for (int j = 0; j < numSamples && block > 0;)
    {
        int m = std::min(numSamples - j, block);
        // An audition sub-block ends at the lead's end, so each engine call sees a steady transport.
        wrapAudition();
        if (audition)
            m = static_cast<int>(std::min<std::int64_t>(m, auditionEnd - auditionAt));
        mixToMono(buffer, mainInFirst, mainInChannels, j, m, leadScratch.data());
        mixToMono(buffer, sideFirst, sideChannels, j, m, sideScratch.data());
        if (audition)
            std::copy_n(lead->data() + (auditionAt - auditionFirst), m, leadScratch.data());

        // Capture of the lead while a vocal is learned.
        if (learnState.load() == kLearnCapturing)
        {
            const std::int64_t p = capturedCount.load();
            bool record = true;
            if (hostValid)
            {
                const std::int64_t q = hostPosition + j;
                if (!hostPlaying)
                {
                    record = false;
                    if (p > halfSecond)
                        learnState.exchange(kLearnEnded);
                }
                else if (p >= 1)
                {
                    if (std::llabs(p + captureStart.load() - q) >= 3)
                    {
                        record = false;
                        learnState.exchange(kLearnEnded);
                    }
                }
                else
                    captureStart.exchange(q);
            }
            else if (p == 0)
                captureStart.exchange(auditionPosition.load() + j);

            if (record)
            {
                const auto w = std::max<std::int64_t>(0, std::min<std::int64_t>(m, captureSize - p));
                std::copy_n(leadScratch.data(), w, captureBuffer.data() + p);
                capturedCount.exchange(static_cast<std::int32_t>(p + w));
                if (w < m)
                    learnState.exchange(kLearnEnded);
            }
        }

        // The ring of recent host audio while a vocal file is lined up with the song.
        if (alignState.load() == kAlignWaiting && hostValid && hostPlaying && learnState.load() != kLearnCapturing
            && alignSize > 0)
        {
            std::int64_t p = alignWritten.load();
            const std::int64_t q = hostPosition + j;
            if (p >= 1 && q != alignStart.load() + p)
                p = 0;
            if (p == 0)
                alignStart.exchange(q);
            // The worker copies the ring while this writes it: relaxed atomic samples on both sides.
            for (int k = 0; k < m; ++k)
                std::atomic_ref<float>(alignBuffer[static_cast<std::size_t>((p + k) % alignSize)])
                    .store(leadScratch[static_cast<std::size_t>(k)], std::memory_order_relaxed);
            alignWritten.exchange(p + m);
        }

        // The engine writes its seven stereo pairs straight into the output buses.
        for (int i = 0; i < kOutputPairs; ++i)
        {
            pairs[2 * i] = nullptr;
            pairs[2 * i + 1] = nullptr;
            if (i >= outputBuses)
                continue;
            const auto* bus = getBus(false, i);
            if (bus == nullptr || !bus->isEnabled())
                continue;
            if (bus->getNumberOfChannels() >= 2)
            {
                const int first = getChannelIndexInProcessBlockBuffer(false, i, 0);
                pairs[2 * i] = buffer.getWritePointer(first) + j;
                pairs[2 * i + 1] = buffer.getWritePointer(first + 1) + j;
            }
            else if (i == 0 && monoOut)
            {
                pairs[0] = monoOutScratch.getWritePointer(0);
                pairs[1] = monoOutScratch.getWritePointer(1);
            }
        }

        PlayheadInfo subTransport = transport;
        if (audition)
        {
            subTransport = PlayheadInfo{};
            subTransport.positionValid = 1;
            subTransport.isPlaying = 1;
            subTransport.timeSamples = auditionAt;
        }
        else if (auditionEnded && !hostValid)
        {
            // An audition that ended in this block leaves the transport stopped at 0.
            subTransport.timeSamples = 0;
        }
        else
        {
            if (subTransport.positionValid != 0)
                subTransport.timeSamples += j;
            if (subTransport.tempoValid != 0 && subTransport.isPlaying != 0)
                subTransport.ppqPosition += j / (60.0 / subTransport.bpm * sampleRate);
        }

        const bool first = j == 0;
        engine.process(leadScratch.data(), sideChannels > 0 ? sideScratch.data() : nullptr, pairs, m, &settings,
                       first ? blockEvents.data() : nullptr,
                       first ? static_cast<std::int32_t>(blockEvents.size()) : 0, subTransport);

        if (monoOut)
        {
            auto* out = buffer.getWritePointer(mainOutFirst) + j;
            const auto* left = monoOutScratch.getReadPointer(0);
            const auto* right = monoOutScratch.getReadPointer(1);
            for (int k = 0; k < m; ++k)
                out[k] = 0.5f * (left[k] + right[k]);
        }
        if (audition)
            auditionAt += m;
        j += m;
    }

    // The audition's new position, unless the message thread moved it meanwhile (a stop or a new
    // start); a stop that came after the exchange is seen in the flag and undone here.
    if (auditionAt != auditionAtStart)
    {
        std::int64_t expected = auditionAtStart;
        if (auditionPosition.compare_exchange_strong(expected, auditionAt) && !audition)
            auditioning.store(false);
        expected = auditionAt;
        if (!auditioning.load())
            auditionPosition.compare_exchange_strong(expected, 0);
    }
}

} // namespace torvalune
