#include "engine/core/ChoirEngine.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

constexpr double kPi = 3.14159265358979323846;

float dbToGain(float db) noexcept
{
    return std::pow(10.0f, db / 20.0f);
}

// Levels at -59.9 dB or below are exact silence.
float levelGain(float db) noexcept
{
    return db <= -59.9f ? 0.0f : dbToGain(db);
}

float finiteOrZero(float v) noexcept
{
    return std::isfinite(v) ? v : 0.0f;
}

// Linear up to the threshold, then a tanh knee that never passes threshold + headroom.
float softClip(float v, float threshold, float headroom) noexcept
{
    const float a = std::fabs(v);
    if (!(a > threshold))
        return v;
    return std::copysign(threshold + headroom * std::tanh((a - threshold) / headroom), v);
}

constexpr float kEchoBeats[6] = {0.25f, 0.5f, 0.75f, 1.0f, 1.5f, 2.0f};

} // namespace

// Audio thread: finishes the step in flight: the remaining voices, the choir stage's outputs,
// the gains, the lead (delayed and, when moved, staged), the echo, the soft clippers, the peak and
// the output rings.
void ChoirEngine::mixStep() noexcept
{
    renderVoices(activeCount_);
    const std::int32_t n = stepSize_;
    const ChoirSettings& settings = stepSettings_;

    if (slotsOnly)
    {
        std::fill(drySum_.begin(), drySum_.end(), 0.0f);
        for (std::vector<float>& bus : choirBuses_)
            std::fill(bus.begin(), bus.end(), 0.0f);
    }
    else
    {
        renderEnsembleLayer(settings);
        std::array<StereoOut, 4> sections{};
        for (std::size_t j = 0; j < 4; ++j)
            sections[j] = StereoOut{choirBuses_[2 * j].data(), choirBuses_[2 * j + 1].data()};
        choirStage_.renderBuses(sections, StereoOut{choirBuses_[8].data(), choirBuses_[9].data()}, n);
        applyBrightnessShelf(settings, n);
    }

    // Gains.
    std::int32_t sounding = 0;
    for (const SingerIdentitySection& section : identities_.sections)
        sounding += section.soundingCount;
    const float normaliser = std::pow(static_cast<float>(std::max<std::int32_t>(1, sounding)), -0.42f);
    const float outGain = dbToGain(settings.outGainDb);
    const float choirSide = settings.blend >= 0.5f ? 1.0f : 2.0f * settings.blend;
    const float leadSide = settings.blend <= 0.5f ? 1.0f : 2.0f * (1.0f - settings.blend);
    const float choirTarget = levelGain(settings.choirLevelDb) * conductor_.gain * 0.6f * normaliser * choirSide * outGain
                              * (settings.leadSolo ? 0.0f : 1.0f);
    const float leadTarget = settings.leadMute ? 0.0f : leadSide * levelGain(settings.dryLevelDb) * outGain;
    const float roomTarget = std::isnan(settings.reverb) ? 0.0f : std::clamp(settings.reverb, 0.0f, 1.5f);
    const float step = static_cast<float>(n);
    const float choirIncrement = (choirTarget - choirGain_) / step;
    const float leadIncrement = (leadTarget - leadGain_) / step;
    const float roomIncrement = (roomTarget - roomGain_) / step;

    delayLead();

    // Lead staging: the delayed lead as voice 0 of the lead stage.
    const bool staging = leadStaged_ && !slotsOnly;
    const float weightTarget = settings.leadDistanceWeight();
    if (staging)
    {
        leadStage_.processVoice(0, delayedLead_.data(), n);
        const std::array<StereoOut, 4> sections{StereoOut{leadBuses_[0].data(), leadBuses_[1].data()}, StereoOut{},
                                                StereoOut{}, StereoOut{}};
        leadStage_.renderBuses(sections, StereoOut{leadBuses_[2].data(), leadBuses_[3].data()}, n);
    }

    // Echo: a tempo-synced ping-pong delay whose feedback crosses sides through a band-pass.
    const auto capacity = static_cast<std::int32_t>(echoLeft_.size());
    const bool echoOn = capacity >= 2;
    echoDelay_ = 0;
    if (echoOn)
    {
        const double tempo = playhead_.tempoValid && std::isfinite(playhead_.bpm) && playhead_.bpm > 20.0 ? playhead_.bpm : 120.0;
        const float beats = kEchoBeats[std::clamp<std::int32_t>(settings.echoTime, 0, 5)];
        const double delay = std::round(static_cast<double>(beats) * 60.0 / tempo * sampleRate_);
        echoDelay_ = static_cast<std::int32_t>(std::clamp(delay, 1.0, static_cast<double>(capacity - 1)));
    }
    const float echoLevel = std::isnan(settings.echo) ? 0.0f : std::clamp(settings.echo, 0.0f, 1.0f);
    const float feedback = std::isnan(settings.echoFeedback) ? 0.0f : std::clamp(settings.echoFeedback, 0.0f, 0.85f);
    const auto a = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 3500.0 / sampleRate_));
    const auto b = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 250.0 / sampleRate_));

    float peak = 0.0f;
    for (std::int32_t k = 0; k < n; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        // Sample k of each ramp: the stored gain plus k increments.
        const float c = choirGain_ + static_cast<float>(k) * choirIncrement;
        const float l = leadGain_ + static_cast<float>(k) * leadIncrement;
        const float r = roomGain_ + static_cast<float>(k) * roomIncrement;
        for (std::size_t j = 0; j < 4; ++j)
        {
            stemStep_[2 + 2 * j][i] = finiteOrZero(c * choirBuses_[2 * j][i]);
            stemStep_[3 + 2 * j][i] = finiteOrZero(c * choirBuses_[2 * j + 1][i]);
        }
        float choirLeft = r * choirBuses_[8][i] + choirBuses_[0][i] + choirBuses_[2][i] + choirBuses_[4][i] + choirBuses_[6][i];
        float choirRight = r * choirBuses_[9][i] + choirBuses_[1][i] + choirBuses_[3][i] + choirBuses_[5][i] + choirBuses_[7][i];

        if (echoOn)
        {
            std::int32_t read = echoWrite_ - echoDelay_;
            if (read < 0)
                read += capacity;
            const float readLeft = echoLeft_[static_cast<std::size_t>(read)];
            const float readRight = echoRight_[static_cast<std::size_t>(read)];
            echoLowRight_ += (readRight - echoLowRight_) * a;
            echoLowLeft_ += (readLeft - echoLowLeft_) * a;
            echoHighRight_ += (echoLowRight_ - echoHighRight_) * b;
            echoHighLeft_ += (echoLowLeft_ - echoHighLeft_) * b;
            const float bandRight = echoLowRight_ - echoHighRight_;
            const float bandLeft = echoLowLeft_ - echoHighLeft_;
            echoLeft_[static_cast<std::size_t>(echoWrite_)] = finiteOrZero(choirLeft + feedback * bandRight);
            echoRight_[static_cast<std::size_t>(echoWrite_)] = finiteOrZero(choirRight + feedback * bandLeft);
            if (++echoWrite_ == capacity)
                echoWrite_ = 0;
            choirLeft += echoLevel * readLeft;
            choirRight += echoLevel * readRight;
        }

        const float delayed = delayedLead_[i];
        float leadLeft = delayed;
        float leadRight = delayed;
        if (staging)
        {
            const float w = leadWeight_ + static_cast<float>(k + 1) * (weightTarget - leadWeight_) / step;
            const float stagedLeft = (r * leadBuses_[2][i] + leadBuses_[0][i]) * 0.5f;
            const float stagedRight = (r * leadBuses_[3][i] + leadBuses_[1][i]) * 0.5f;
            leadLeft = delayed + (stagedLeft - delayed) * w;
            leadRight = delayed + (stagedRight - delayed) * w;
        }

        const float yLeft = finiteOrZero(softClip(softClip(c * choirLeft, 0.8f, 0.2f) + leadLeft * l, 0.95f, 0.05f));
        const float yRight = finiteOrZero(softClip(softClip(c * choirRight, 0.8f, 0.2f) + leadRight * l, 0.95f, 0.05f));
        stemStep_[0][i] = yLeft;
        stemStep_[1][i] = yRight;
        stemStep_[10][i] = finiteOrZero(r * c * choirBuses_[8][i]);
        stemStep_[11][i] = finiteOrZero(r * c * choirBuses_[9][i]);
        stemStep_[12][i] = leadLeft;
        stemStep_[13][i] = leadRight;
        peak = std::max(peak, std::max(std::fabs(yLeft), std::fabs(yRight)));
    }

    choirGain_ = choirTarget;
    leadGain_ = leadTarget;
    roomGain_ = roomTarget;
    leadWeight_ = weightTarget;
    if (staging && !(weightTarget > 0.0f))
    {
        leadStaged_ = false;
        leadStage_.reset();
    }
    outputPeak_ = peak;

    publishSnapshot();
    mixedPosition_ += stepSize_;
    writeOutputRings();
    stepInFlight_ = false;
}

// Audio thread: renders the listed slots from renderedCount up to min(limit, activeCount): each
// voice (or its pre-rendered track) into the scratch buffer, the slot sink before any gain, the
// section gain ramp into drySum and the choir stage; an idle disabled slot leaves the list.
// With voice threads (offline only) the voices render on them, each into its own part of the
// scratch buffer, and are mixed here in list order as they finish.
void ChoirEngine::renderVoices(std::int32_t limit) noexcept
{
    const std::int32_t end = std::min(limit, activeCount_);
    if (end <= renderedCount_)
        return;
    const auto step = static_cast<std::size_t>(stepSize_);
    StageBatch batch;
    if (voiceWorkers_ != nullptr)
    {
        voiceWorkers_->run(end - renderedCount_, [this, step, &batch](std::int32_t i) {
            mixVoice(renderedCount_ + i, voiceScratch_.data() + static_cast<std::size_t>(i) * step, batch);
        });
    }
    else
    {
        // A part of the scratch buffer per voice of a stage batch.
        for (std::int32_t e = renderedCount_; e < end; ++e)
        {
            float* const out = voiceScratch_.data() + static_cast<std::size_t>(batch.count) * step;
            renderVoiceSamples(e, out, stepControl_);
            mixVoice(e, out, batch);
        }
    }
    stageVoices(batch);
    renderedCount_ = end;
}

// A voice thread's share of renderVoices: entry renderedCount + index into its own part of the
// scratch buffer, with a control record of its own.
void ChoirEngine::renderVoiceTask(void* engine, std::int32_t index) noexcept
{
    auto& self = *static_cast<ChoirEngine*>(engine);
    VoiceStepControl control = self.stepControl_;
    float* out = self.voiceScratch_.data() + static_cast<std::size_t>(index) * static_cast<std::size_t>(self.stepSize_);
    self.renderVoiceSamples(self.renderedCount_ + index, out, control);
}

// Audio thread or a voice thread: the step of the listed entry's voice (or its pre-rendered
// track) into out. Touches only that slot's voice and track and the control record.
void ChoirEngine::renderVoiceSamples(std::int32_t entry, float* out, VoiceStepControl& control) noexcept
{
    const std::int32_t n = stepSize_;
    const std::int32_t slot = activeSlots_[static_cast<std::size_t>(entry)];
    const auto k = static_cast<std::size_t>(slot);

    // On an engine whose singers all come pre-rendered, and for a slot whose track plays this
    // step, only the voice's control part runs (what the snapshot shows); its samples would be
    // replaced or zeroed below anyway.
    prepareVoiceControl(slot, control);
    SingerVoice& voice = voices_[k];
    PrerenderedSingerRenderer& track = prerendered_[k];
    const bool fromTrack = usePrerendered_ && track.hasBuffer();
    for (std::int32_t m = 0; m < n; m += voiceChunk_)
    {
        control.position = mixedPosition_ + m;
        const std::int32_t chunk = std::min(voiceChunk_, n - m);
        if (preRenderedOnly || fromTrack)
            voice.renderControl(out + m, chunk, control);
        else
            voice.render(out + m, chunk, control);
    }

    if (fromTrack)
    {
        // base = the cache's start offset plus the hand-off offset, so a cache handed over
        // with an offset plays at its own place.
        const VoiceControl trackControl;
        track.setPosition(hostStepPosition_ - track.base());
        for (std::int32_t m = 0; m < n; m += voiceChunk_)
            track.render(out + m, std::min(voiceChunk_, n - m), trackControl);
    }
    else if (preRenderedOnly)
        std::fill(out, out + n, 0.0f);
}

// Audio thread: what follows a listed entry's rendered step, in list order: the sounding count,
// the slot sink, the section gain into drySum, then the choir stage and the slot's leaving once
// the batch is full (the samples stay until then).
void ChoirEngine::mixVoice(std::int32_t entry, float* samples, StageBatch& batch) noexcept
{
    const std::int32_t n = stepSize_;
    const std::int32_t slot = activeSlots_[static_cast<std::size_t>(entry)];
    const auto k = static_cast<std::size_t>(slot);
    const auto section = static_cast<std::size_t>(slot / kSingersPerSection);
    if (voices_[k].envelope > 0.01f)
        ++stepSoundingCount_;

    if (slotSink)
        slotSink(slot, samples, n, hostStepPosition_);

    const float g0 = sectionGainStart_[section];
    const float dg = sectionGainIncrement_[section];
    rampAndSumOn(choirStage_.kernelPath, samples, drySum_.data(), n, g0, dg);

    const auto b = static_cast<std::size_t>(batch.count++);
    batch.entries[b] = entry;
    batch.samples[b] = samples;
    if (batch.count == StageAcoustics::kBatchVoices)
        stageVoices(batch);
}

// Audio thread: the batch's voices into the choir stage (their filters together, their writes in
// list order), then each slot that is disabled and idle leaves the list.
void ChoirEngine::stageVoices(StageBatch& batch) noexcept
{
    const auto count = static_cast<std::size_t>(batch.count);
    std::array<std::int32_t, StageAcoustics::kBatchVoices> slots{};
    for (std::size_t b = 0; b < count; ++b)
        slots[b] = activeSlots_[static_cast<std::size_t>(batch.entries[b])];
    if (!slotsOnly)
        choirStage_.processVoices(slots.data(), batch.samples.data(), batch.count, stepSize_);
    for (std::size_t b = 0; b < count; ++b)
    {
        const std::int32_t slot = slots[b];
        const auto k = static_cast<std::size_t>(slot);
        if (!slotEnabled_[k] && voiceIdle(slot))
        {
            slotActive_[k] = false;
            choirStage_.switchVoiceOff(slot);
        }
    }
    batch.count = 0;
}

// Audio thread: the step's lead exactly lookahead samples late.
void ChoirEngine::delayLead() noexcept
{
    const auto capacity = static_cast<std::int32_t>(leadDelayRing_.size());
    for (std::int32_t i = 0; i < stepSize_; ++i)
    {
        leadDelayRing_[static_cast<std::size_t>(leadDelayWrite_)] = leadStepCopy_[static_cast<std::size_t>(i)];
        std::int32_t read = leadDelayWrite_ - lookahead_;
        if (read < 0)
            read += capacity;
        delayedLead_[static_cast<std::size_t>(i)] = leadDelayRing_[static_cast<std::size_t>(read)];
        if (++leadDelayWrite_ == capacity)
            leadDelayWrite_ = 0;
    }
}

// Audio thread.
void ChoirEngine::writeOutputRings() noexcept
{
    for (int c = 0; c < kChannelCount; ++c)
    {
        std::vector<float>& ring = outputRings_[static_cast<std::size_t>(c)];
        const std::vector<float>& stem = stemStep_[static_cast<std::size_t>(c)];
        for (std::int32_t i = 0; i < stepSize_; ++i)
            ring[(ringWrite_ + static_cast<std::uint64_t>(i)) & ringMask_] = stem[static_cast<std::size_t>(i)];
    }
    ringWrite_ += static_cast<std::uint64_t>(stepSize_);
}

} // namespace torvalune
