/*
 * Turns host blocks of varying length into engine steps of stepSize_ samples. process cuts a long
 * block into pieces of at most subBlock_ samples and moves audio pointers, events and playhead
 * along with each piece. processSubBlock gathers the cleaned input until a step is full, renders
 * that step, and copies the output from rings that mixStep fills. When spreadSamples_ is not zero,
 * the voices of a step are rendered in portions and the step stays in flight until all are done,
 * at the latest when the next step fills.
 */
#include "engine/core/ChoirEngine.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

float cleanInput(float v) noexcept
{
    if (!std::isfinite(v))
        return 0.0f;
    return std::clamp(v, -4.0f, 4.0f);
}

} // namespace

// Audio thread.
void ChoirEngine::process(const float* leadIn, const float* sideIn, float* const* outputs, std::int32_t numSamples,
                          const ChoirSettings* settings, const MidiEvent* events, std::int32_t numEvents,
                          const PlayheadInfo& playhead) noexcept
{
    if (settings == nullptr)
        return;
    numSamples = std::max<std::int32_t>(numSamples, 0);
    if (events == nullptr)
        numEvents = 0;
    if (leadStep_.empty())
    {
        // Not prepared: silence rather than a read of unsized buffers.
        for (int ch = 0; outputs != nullptr && ch < kChannelCount; ++ch)
            if (outputs[ch] != nullptr)
                std::fill(outputs[ch], outputs[ch] + numSamples, 0.0f);
        return;
    }
    // At least 1, since a zero piece length would keep the split loop from advancing.
    const std::int32_t c = std::max<std::int32_t>(1, subBlock_);
    if (numSamples <= c)
    {
        processSubBlock(leadIn, sideIn, outputs, numSamples, *settings, events, numEvents, playhead);
        return;
    }

    std::array<MidiEvent, kEventCapacity> pieceEvents;
    std::array<float*, kChannelCount> pieceOutputs{};
    for (std::int32_t o = 0; o < numSamples; o += c)
    {
        const std::int32_t m = std::min(c, numSamples - o);
        const bool lastPiece = o + m == numSamples;
        for (int ch = 0; ch < kChannelCount; ++ch)
            pieceOutputs[static_cast<std::size_t>(ch)] =
                outputs != nullptr && outputs[ch] != nullptr ? outputs[ch] + o : nullptr;

        std::int32_t taken = 0;
        for (std::int32_t i = 0; i < numEvents && taken < kEventCapacity; ++i)
        {
            // A negative offset belongs to the block's first sample, as in an unsplit block, so
            // that a note-off before the block is never lost.
            const std::int32_t offset = std::max<std::int32_t>(events[i].sampleOffset, 0);
            // Each event lands in one piece at most; the last piece also takes offsets past the
            // block's end. With pieces of 128 in a block of 300, offset 130 becomes 2 in the
            // second piece, and 400 becomes 144 in the last, which processSubBlock clamps to 43.
            if (offset >= o && (offset < o + m || lastPiece))
            {
                MidiEvent e = events[i];
                e.sampleOffset = offset - o;
                pieceEvents[static_cast<std::size_t>(taken++)] = e;
            }
        }

        PlayheadInfo piece = playhead;
        piece.timeSamples = playhead.timeSamples + o;
        // The piece's quarter-note position moves with it, so the beat grid is not re-anchored
        // at a stale position.
        if (playhead.tempoValid && playhead.bpm > 0.0 && std::isfinite(playhead.bpm))
            piece.ppqPosition = playhead.ppqPosition + static_cast<double>(o) * playhead.bpm / (60.0 * sampleRate_);

        // Null inputs stay null instead of becoming an offset from null, because processSubBlock
        // reads a null sideIn as no side chain.
        processSubBlock(leadIn != nullptr ? leadIn + o : nullptr, sideIn != nullptr ? sideIn + o : nullptr,
                        outputs != nullptr ? pieceOutputs.data() : nullptr, m, *settings,
                        taken > 0 ? pieceEvents.data() : nullptr, taken, piece);
    }
}

// Audio thread.
void ChoirEngine::processSubBlock(const float* leadIn, const float* sideIn, float* const* outputs, std::int32_t n,
                                  const ChoirSettings& settings, const MidiEvent* events, std::int32_t numEvents,
                                  const PlayheadInfo& playhead) noexcept
{
    // Engine position of this call's first sample. mixedPosition_ moves only once a step is mixed,
    // so a step in flight adds its whole length: 1024 mixed, 512 in flight and 100 collected give
    // 1636.
    const std::int64_t p = mixedPosition_ + (stepInFlight_ ? stepSize_ : 0) + stepFill_;

    playhead_ = playhead;
    if (playhead.positionValid)
    {
        hostOffset_ = playhead.timeSamples - p;
        if (playhead.tempoValid && playhead.bpm > 1.0)
        {
            // The grid is kept while tempo and meter match and its own prediction lies within 0.02
            // quarter notes of the host, so small rounding differences do not move the anchor. A
            // jump or loop exceeds that and re-anchors at p.
            const bool sameGrid = beatGrid_.valid && beatGrid_.bpm == playhead.bpm
                                  && beatGrid_.numerator == playhead.timeSigNumerator
                                  && beatGrid_.denominator == playhead.timeSigDenominator
                                  && std::abs(beatGrid_.ppqAt(p, sampleRate_) - playhead.ppqPosition) <= 0.02;
            if (!sameGrid)
            {
                beatGrid_.valid = true;
                beatGrid_.bpm = playhead.bpm;
                beatGrid_.anchorPpq = playhead.ppqPosition;
                beatGrid_.barStartPpq = playhead.ppqBarStart;
                beatGrid_.anchorSample = p;
                beatGrid_.numerator = std::max<std::int32_t>(1, playhead.timeSigNumerator);
                beatGrid_.denominator = std::max<std::int32_t>(1, playhead.timeSigDenominator);
            }
        }
    }

    incomingSettings_ = settings;
    // A step in flight must be mixed with the settings it was rendered with, so new ones wait in
    // incomingSettings_.
    if (!stepInFlight_)
        stepSettings_ = settings;
    sideChainPresent_ = sideIn != nullptr;

    const std::int32_t lastOffset = std::max<std::int32_t>(n - 1, 0);
    for (std::int32_t i = 0; i < numEvents && eventCount_ < kEventCapacity; ++i)
    {
        EngineEvent& e = eventFifo_[static_cast<std::size_t>(eventCount_++)];
        // Stored as an absolute engine position, because the event may belong to a step that fills
        // in a later call.
        e.position = p + std::clamp(events[i].sampleOffset, 0, lastOffset);
        e.kind = events[i].kind;
        e.note = events[i].note;
        e.velocity = events[i].velocity;
    }

    for (std::int32_t i = 0; i < n; ++i)
    {
        leadStep_[static_cast<std::size_t>(stepFill_)] = cleanInput(leadIn != nullptr ? leadIn[i] : 0.0f);
        sideStep_[static_cast<std::size_t>(stepFill_)] = cleanInput(sideIn != nullptr ? sideIn[i] : 0.0f);
        if (++stepFill_ == stepSize_)
        {
            // The old step has to be mixed before stepSettings_ and the step buffers are reused
            // below. mixStep first renders whatever voices are left.
            if (stepInFlight_)
                mixStep();
            stepSettings_ = incomingSettings_;
            renderStep(inputPosition_ + i + 1);
            stepFill_ = 0;
            if (spreadSamples_ == 0)
                mixStep();
        }
    }
    inputPosition_ += n;

    if (stepInFlight_)
    {
        // Voices due by now, rounded up, with one sub-block of head start. With 10 voices, a step
        // of 512, a sub-block of 128 and input exactly at the step's end, e is 128 and k is (1280
        // + 511) / 512 = 3.
        const std::int64_t e = subBlock_ - stepEndPosition_ + inputPosition_;
        std::int32_t k = activeCount_;
        if (e < stepSize_)
            k = static_cast<std::int32_t>((activeCount_ * e + stepSize_ - 1) / stepSize_);
        renderVoices(k);
        if (renderedCount_ >= activeCount_)
            mixStep();
    }

    if (outputs != nullptr)
    {
        for (int c = 0; c < kChannelCount; ++c)
        {
            float* out = outputs[c];
            if (out == nullptr)
                continue;
            const std::vector<float>& ring = outputRings_[static_cast<std::size_t>(c)];
            for (std::int32_t j = 0; j < n; ++j)
                out[j] = ring[(ringRead_ + static_cast<std::uint64_t>(j)) & ringMask_];
        }
    }
    // Advances even when no output is wanted, so the reader keeps its distance from ringWrite_.
    ringRead_ += static_cast<std::uint64_t>(n);
}

} // namespace torvalune
