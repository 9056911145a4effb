#include "plugin/TorvaluneProcessor.h"

#include "plugin/records/MidiTranslation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace torvalune {

namespace {

constexpr int kOutputPairs = ChoirEngine::kChannelCount / 2;

bool silent(const float* samples, int count) noexcept
{
    return std::all_of(samples, samples + count, [](float x) { return x == 0.0f; });
}

// Audio thread: the mean of a bus's channels at samples [start, start + count). A pair with one
// channel in digital silence for the whole span carries a mono source on the other (a host that
// feeds a mono track into the first pin of a stereo bus only, as Ardour does): that channel
// alone, at its own level.
void mixToMono(const juce::AudioBuffer<float>& buffer, int firstChannel, int channels, int start, int count,
               float* out) noexcept
{
    if (channels <= 0)
    {
        std::fill(out, out + count, 0.0f);
        return;
    }
    if (channels == 2)
    {
        const float* left = buffer.getReadPointer(firstChannel) + start;
        const float* right = buffer.getReadPointer(firstChannel + 1) + start;
        const bool leftSilent = silent(left, count);
        if (leftSilent != silent(right, count))
        {
            std::copy_n(leftSilent ? right : left, count, out);
            return;
        }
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

// One host block's state: each step of the callback fills its part for the steps after it.
struct TorvaluneProcessor::AudioBlock
{
    int numSamples = 0;
    // Buses: first channel and channel count of the main and side-chain inputs, the number of
    // output buses and, when the main output is mono, its channel.
    int mainInFirst = 0, mainInChannels = 0;
    int sideFirst = 0, sideChannels = 0;
    int outputBuses = 0;
    bool monoOut = false;
    int mainOutFirst = 0;
    ChoirSettings settings{};
    // The transport the engine sees, and the host's own view of it before a missing position was
    // filled in.
    PlayheadInfo transport;
    bool hostValid = false, hostPlaying = false;
    std::int64_t hostPosition = 0;
    bool looping = false;
    std::int64_t loopStart = 0; // host samples; while looping only
    // The audition: the adopted lead, the positions [auditionFirst, auditionEnd) it covers, the
    // position at the block's start and now, and whether it ended in this block.
    const std::vector<float>* lead = nullptr;
    bool audition = false, auditionEnded = false;
    std::int64_t auditionFirst = 0, auditionEnd = 0, auditionAtStart = 0, auditionAt = 0;
    // The engine's seven stereo output pairs for the current sub-block.
    float* pairs[ChoirEngine::kChannelCount] = {};
};

// Audio thread: never locks, waits or allocates; every buffer was sized in prepareToPlay.
void TorvaluneProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    AudioBlock block;
    block.numSamples = buffer.getNumSamples();
    collectEvents(midi);
    readBuses(block);
    readBlockSettings(block);
    readTransport(block);
    leadAudio.adopt();
    beginAudition(block);
    publishListening(block);
    processSubBlocks(block, buffer);
    storeAuditionPosition(block);
}

// Audio thread. Host MIDI first, then the preview queue, up to the reserved capacity; the host
// gets no MIDI back.
void TorvaluneProcessor::collectEvents(juce::MidiBuffer& midi) noexcept
{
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
}

// Audio thread.
void TorvaluneProcessor::readBuses(AudioBlock& block) const noexcept
{
    const auto* mainInBus = getBusCount(true) > 0 ? getBus(true, 0) : nullptr;
    block.mainInChannels = mainInBus != nullptr && mainInBus->isEnabled() ? mainInBus->getNumberOfChannels() : 0;
    block.mainInFirst = block.mainInChannels > 0 ? getChannelIndexInProcessBlockBuffer(true, 0, 0) : 0;
    const auto* sideBus = getBusCount(true) > 1 ? getBus(true, 1) : nullptr;
    block.sideChannels = sideBus != nullptr && sideBus->isEnabled() ? sideBus->getNumberOfChannels() : 0;
    block.sideFirst = block.sideChannels > 0 ? getChannelIndexInProcessBlockBuffer(true, 1, 0) : 0;

    block.outputBuses = getBusCount(false);
    const auto* mainOutBus = block.outputBuses > 0 ? getBus(false, 0) : nullptr;
    block.monoOut = mainOutBus != nullptr && mainOutBus->isEnabled() && mainOutBus->getNumberOfChannels() == 1;
    block.mainOutFirst = block.monoOut ? getChannelIndexInProcessBlockBuffer(false, 0, 0) : 0;
}

// Audio thread: one settings snapshot for the whole block; the choir is silenced while a capture
// or an alignment listens to the host.
void TorvaluneProcessor::readBlockSettings(AudioBlock& block) const noexcept
{
    readSettings(block.settings);
    if (block.settings.bypass || learnState.load() == kLearnCapturing || alignState.load() == kAlignWaiting)
        block.settings.choirLevelDb = -60.0f;
}

// Audio thread. The standalone player's play head reports a time but never plays: it counts as
// no transport, so a capture there records from its first sample.
void TorvaluneProcessor::readTransport(AudioBlock& block) noexcept
{
    auto& transport = block.transport;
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
                block.looping = true;
                block.loopStart = transport.timeSamples
                                  - static_cast<std::int64_t>(
                                      std::nearbyint((transport.ppqPosition - loop->ppqStart) * samplesPerQuarter));
            }
        }
    }
    block.hostValid = transport.positionValid != 0;
    block.hostPlaying = transport.isPlaying != 0;
    block.hostPosition = transport.timeSamples;
}

// Audio thread. The audition plays the learned lead at a position of its own; without a lead to
// play it ends. The flag is read before the start and the position (startAudition stores it last).
void TorvaluneProcessor::beginAudition(AudioBlock& block) noexcept
{
    block.lead = leadAudio.current();
    block.audition = auditioning.load();
    if (block.audition && (block.lead == nullptr || block.lead->empty()))
    {
        block.audition = false;
        stopAudition();
    }
    block.auditionFirst = auditionStart.load();
    block.auditionEnd = block.lead != nullptr ? block.auditionFirst + static_cast<std::int64_t>(block.lead->size()) : 0;
    block.auditionAtStart = auditionPosition.load();
    block.auditionAt = block.auditionAtStart;
    wrapAudition(block);
}

// Audio thread. At the lead's end the audition starts again from the lead's start, or ends.
void TorvaluneProcessor::wrapAudition(AudioBlock& block) const noexcept
{
    if (!block.audition || (block.auditionAt >= block.auditionFirst && block.auditionAt < block.auditionEnd))
        return;
    if (block.auditionAt < block.auditionFirst || auditionLoop.load())
        block.auditionAt = block.auditionFirst;
    else
    {
        block.audition = false;
        block.auditionEnded = true;
        block.auditionAt = 0;
    }
}

// Audio thread. Without a host position the engine sees a stopped transport at the audition's
// position; the studio render starts streaming where the user listens.
void TorvaluneProcessor::publishListening(AudioBlock& block) noexcept
{
    hostStopped.exchange(!(block.hostValid && block.hostPlaying) && !block.audition);
    auto& transport = block.transport;
    if (!block.hostValid)
    {
        transport.positionValid = 1;
        transport.isPlaying = 0;
        transport.timeSamples = block.auditionAt;
    }
    listeningPosition.exchange(block.audition ? block.auditionAt : block.looping ? block.loopStart : transport.timeSamples);
}

// Audio thread: the block in sub-blocks of at most the prepared size, each through the engine.
void TorvaluneProcessor::processSubBlocks(AudioBlock& block, juce::AudioBuffer<float>& buffer) noexcept
{
    const auto prepared = static_cast<int>(leadScratch.size());
    for (int j = 0; j < block.numSamples && prepared > 0;)
    {
        int m = std::min(block.numSamples - j, prepared);
        // An audition sub-block ends at the lead's end, so each engine call sees a steady transport.
        wrapAudition(block);
        if (block.audition)
            m = static_cast<int>(std::min<std::int64_t>(m, block.auditionEnd - block.auditionAt));
        mixToMono(buffer, block.mainInFirst, block.mainInChannels, j, m, leadScratch.data());
        mixToMono(buffer, block.sideFirst, block.sideChannels, j, m, sideScratch.data());
        if (block.audition)
            std::copy_n(block.lead->data() + (block.auditionAt - block.auditionFirst), m, leadScratch.data());

        if (learnState.load() == kLearnCapturing)
            captureLead(block, j, m);
        if (alignState.load() == kAlignWaiting && block.hostValid && block.hostPlaying
            && learnState.load() != kLearnCapturing && !alignBuffer.empty())
            writeAlignRing(block, j, m);

        pointOutputs(block, buffer, j);
        const bool first = j == 0;
        engine.process(leadScratch.data(), block.sideChannels > 0 ? sideScratch.data() : nullptr, block.pairs, m,
                       &block.settings, first ? blockEvents.data() : nullptr,
                       first ? static_cast<std::int32_t>(blockEvents.size()) : 0, subBlockTransport(block, j));

        if (block.monoOut)
        {
            auto* out = buffer.getWritePointer(block.mainOutFirst) + j;
            const auto* left = monoOutScratch.getReadPointer(0);
            const auto* right = monoOutScratch.getReadPointer(1);
            for (int k = 0; k < m; ++k)
                out[k] = 0.5f * (left[k] + right[k]);
        }
        if (block.audition)
            block.auditionAt += m;
        j += m;
    }
}

// Audio thread: the sub-block's lead into the capture while a vocal is learned, `j` samples into
// the block; the host's transport decides what is recorded and when the capture ends.
void TorvaluneProcessor::captureLead(const AudioBlock& block, int j, int m) noexcept
{
    const auto captureSize = static_cast<std::int64_t>(captureBuffer.size());
    const auto halfSecond = static_cast<std::int64_t>(sampleRate * 0.5);
    const std::int64_t p = capturedCount.load();
    bool record = true;
    if (block.hostValid)
    {
        const std::int64_t q = block.hostPosition + j;
        if (!block.hostPlaying)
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

// Audio thread: the sub-block's lead into the ring of recent host audio while a vocal file is
// lined up with the song; a jump in the host's position restarts the ring.
void TorvaluneProcessor::writeAlignRing(const AudioBlock& block, int j, int m) noexcept
{
    const auto alignSize = static_cast<std::int64_t>(alignBuffer.size());
    std::int64_t p = alignWritten.load();
    const std::int64_t q = block.hostPosition + j;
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

// Audio thread: the engine writes its seven stereo pairs straight into the output buses, `j`
// samples into the block; a mono main output gets the choir pair through monoOutScratch.
void TorvaluneProcessor::pointOutputs(AudioBlock& block, juce::AudioBuffer<float>& buffer, int j) noexcept
{
    auto* pairs = block.pairs;
    for (int i = 0; i < kOutputPairs; ++i)
    {
        pairs[2 * i] = nullptr;
        pairs[2 * i + 1] = nullptr;
        if (i >= block.outputBuses)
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
        else if (i == 0 && block.monoOut)
        {
            pairs[0] = monoOutScratch.getWritePointer(0);
            pairs[1] = monoOutScratch.getWritePointer(1);
        }
    }
}

// Audio thread: the transport of the sub-block `j` samples into the block.
PlayheadInfo TorvaluneProcessor::subBlockTransport(const AudioBlock& block, int j) const noexcept
{
    PlayheadInfo transport = block.transport;
    if (block.audition)
    {
        transport = PlayheadInfo{};
        transport.positionValid = 1;
        transport.isPlaying = 1;
        transport.timeSamples = block.auditionAt;
    }
    else if (block.auditionEnded && !block.hostValid)
    {
        // An audition that ended in this block leaves the transport stopped at 0.
        transport.timeSamples = 0;
    }
    else
    {
        if (transport.positionValid != 0)
            transport.timeSamples += j;
        if (transport.tempoValid != 0 && transport.isPlaying != 0)
            transport.ppqPosition += j / (60.0 / transport.bpm * sampleRate);
    }
    return transport;
}

// Audio thread. The audition's new position, unless the message thread moved it meanwhile (a stop
// or a new start); a stop that came after the exchange is seen in the flag and undone here.
void TorvaluneProcessor::storeAuditionPosition(const AudioBlock& block) noexcept
{
    if (block.auditionAt == block.auditionAtStart)
        return;
    std::int64_t expected = block.auditionAtStart;
    if (auditionPosition.compare_exchange_strong(expected, block.auditionAt) && !block.audition)
        auditioning.store(false);
    expected = block.auditionAt;
    if (!auditioning.load())
        auditionPosition.compare_exchange_strong(expected, 0);
}

} // namespace torvalune
