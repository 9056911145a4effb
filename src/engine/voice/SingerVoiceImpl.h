/*
 * Turns queued note and phoneme events, the step control and the lead's analysis frames into one
 * singer's samples, block by block. A block first applies the events that fall due, which set
 * targets such as pitch, voicing, attack and release. A fixed chain of steps then moves pitch,
 * vowels, vibrato, envelope and breath gain, handing results on through the voice's fields and a
 * BlockState. Last, either the renderer sings from the vowels or the VoiceDsp re-voices the lead
 * input. prepare and setSinger both end in a full reset, so events are queued after them.
 */
#pragma once

// The definitions of BasicSingerVoice, included by SingerVoice.cpp (the unit-renderer voice) and
// by tests that give the voice a renderer of their own.

#include "banks/DevelopmentBank.h"
#include "engine/voice/SingerVoice.h"
#include "engine/voice/filters/VoiceEq.h"
#include "settings/HashCombine.h"
#include "settings/PhonemeTable.h"
#include "settings/dsp/Numbers.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace singer_voice_detail {

// Smoothstep with zero slope at both ends: 0.25 gives 0.0625 x 2.5 = 0.156. Outside 0..1 the cubic
// turns back, so callers clamp first.
inline float smooth(float t) noexcept
{
    return t * t * (3.0f - 2.0f * t);
}

// The fraction of the way a one-pole smoother of time constant tc moves in dt.
inline float towards(float dt, float tc) noexcept
{
    // A block of 64 samples at 48 kHz lasts 1.33 ms, so tc = 0.07 s gives about 0.019 of the
    // remaining distance.
    return 1.0f - std::exp(-dt / tc);
}

// mix(hash ^ ((hash << 6) + (hash >> 2) + salt)): the voice's seeds and fixed deviations.
inline std::uint64_t saltedSeed(std::uint64_t hash, std::uint64_t salt) noexcept
{
    return mix64(hash ^ ((hash << 6) + (hash >> 2) + salt));
}

inline constexpr std::uint64_t kRendererSalt = 0x1C5F396597E40F85ull;
inline constexpr std::uint64_t kDspSalt = 0x94800D77ED4E0725ull;
inline constexpr std::uint64_t kNoiseSalt = 0xD95180157CCED68Aull;
inline constexpr std::uint64_t kFormantSalt = 0x5E5EBE58BC6A95D7ull;

} // namespace singer_voice_detail

template <class Renderer>
void BasicSingerVoice<Renderer>::prepare(double rate)
{
    // A zero, negative or non-finite rate falls back to 48 kHz, because the rate is a divisor in
    // the block length.
    sampleRate = rate > 0.0 && std::isfinite(rate) ? rate : 48000.0;
    renderer.prepare(sampleRate);
    dsp.prepare(sampleRate);
    resetState();
}

template <class Renderer>
void BasicSingerVoice<Renderer>::setSinger(const SingerIdentity& singer, const SingerSource* source) noexcept
{
    identity = singer;
    renderer.setSinger(source);
    resetState();
}

// Audio thread.
template <class Renderer>
bool BasicSingerVoice<Renderer>::queueEvent(const VoiceEvent& event) noexcept
{
    if (eventCount >= kQueueCapacity)
        return false;
    // Inserts from the back of a list kept in time order, since applyDueEvents only looks at the
    // first entry. The strict comparison stops at an equal time: into 10, 20, 30 a new 20 lands
    // after the old 20.
    std::int32_t at = eventCount;
    while (at > 0 && events[static_cast<std::size_t>(at - 1)].time > event.time)
    {
        events[static_cast<std::size_t>(at)] = events[static_cast<std::size_t>(at - 1)];
        --at;
    }
    events[static_cast<std::size_t>(at)] = event;
    ++eventCount;
    renderer.clearIdle();
    return true;
}

// Puts the singing state back to its start from the identity, so the seeds, the starting pitch,
// the vibrato phase and the first breath time need the identity stored beforehand. The capture
// switch, the sample rate and the cached coefficients are kept.
template <class Renderer>
void BasicSingerVoice<Renderer>::resetState() noexcept
{
    using namespace singer_voice_detail;
    const std::uint64_t hash = identity.hash;
    renderer.reset(saltedSeed(hash, kRendererSalt));
    dsp.reset(saltedSeed(hash, kDspSalt));
    dsp.setVoiceTone(hash, 3.0f * identity.brightness, 1, 0.0f);
    noise = mix64(saltedSeed(hash, kNoiseSalt)) | 1ull;

    events.fill(VoiceEvent{});
    eventCount = 0;
    phoneme = 0;
    voicingTarget = 0.0f;
    forcedVowel = -1;
    vowelWeights = {1.0f, 0.0f, 0.0f};
    vowelRows = {2, 2, 2};
    rowWeights.fill(0.0f);
    liveVoicing = 0.0f;
    unvoiced = true;
    fricationTime = 0.0f;
    consonantMs = 0.0f;
    releaseMs = 90.0f;
    attackMs = 40.0f;
    envelope = 0.0f;
    expression = 0.7f;
    sounding = false;
    lag = 0.0f;
    consonantLag = 0;
    sharedLag = 0.0f;
    noteOn = false;
    tiedGlide = false;
    targetPitch = static_cast<float>((identity.comfortLow + identity.comfortHigh) / 2);
    pitch = targetPitch;
    pitchVelocity = 0.0f;
    pitchCents = 0.0f;
    scoopCents = 0.0f;
    glideMs = 70.0f;
    overshoot = 0.0f;
    legatoGlideMs = 70.0f;
    vibratoRateHz = 5.5f;
    vibratoDepthCents = 20.0f;
    vibratoDelayMs = 280.0f;
    levelScale = 1.0f;
    noteAttackMs = 40.0f;
    velocity = 1.0f;
    noteTime = 0.0f;
    noteCount = 0;
    drift = jitter = follow = leadDetail = 0.0f;
    vibratoPhase = identity.vibratoPhase;
    vibratoRate = identity.vibratoRateHz;
    vibratoDepth = 0.0f;
    rateWander = 0.0f;
    breathState = 0;
    breathCount = 0;
    singingTime = silentTime = breathTime = 0.0f;
    breathGain = 1.0f;
    nextBreath = staggerBreathTime(identity, 0);
    eqTone = 0;
    eqVariant = 0;
    eq.count = 0;
    eq.clearState();
    toneFormant = 1.0f;
    toneBreath = 1.0f;
    toneTilt = 3.0f * identity.brightness;
    toneClass = 1;
    toneShout = 0.0f;
    pitchShiftSemis = 0.0f;
    vibratoBand = Biquad{};
    vibratoBandRate = 0.0f;
    f0 = 0.0f;
    deviationCents = 0.0f;
    captureCount = 0;
}

template <class Renderer>
void BasicSingerVoice<Renderer>::releaseAll() noexcept
{
    // Only targets change here; the envelope falls over the next rendered blocks. A release of 60
    // ms means a time constant of 20 ms, so about 5% of the level is left after 60 ms.
    releaseMs = 60.0f;
    eventCount = 0;
    noteOn = false;
    voicingTarget = 0.0f;
    phoneme = 0;
    renderer.releaseConsonants();
}

template <class Renderer>
bool BasicSingerVoice<Renderer>::isIdle() const noexcept
{
    return eventCount == 0 && envelope <= 1e-5f && (controlOnlyLast_ || (renderer.isIdle() && dsp.isIdle()))
           && breathState == 0;
}

// The one gate for consonant and breath noises: in a control-only block a phoneme still moves
// voicing, attack and release, but the renderer is not told.
template <class Renderer>
void BasicSingerVoice<Renderer>::startConsonant(std::uint8_t noiseType, float level, float durationScale,
                                                float holdMs, std::int32_t variant) noexcept
{
    if (synthesise_)
        renderer.startConsonant(noiseType, level, durationScale, holdMs, variant);
}

// Audio thread.
template <class Renderer>
void BasicSingerVoice<Renderer>::applyEvent(const VoiceEvent& event, const VoiceStepControl& control) noexcept
{
    switch (event.kind)
    {
    case VoiceEventKind::NoteOn:
    {
        const NoteShape& s = event.shape;
        pitchCents = s.pitchCents;
        scoopCents = s.scoopCents;
        glideMs = s.glideMs;
        overshoot = s.overshoot;
        legatoGlideMs = s.legatoGlideMs;
        vibratoRateHz = s.vibratoRateHz;
        vibratoDepthCents = s.vibratoDepthCents;
        vibratoDelayMs = s.vibratoDelayMs;
        levelScale = s.levelScale;
        noteAttackMs = s.attackMs;
        velocity = event.velocity;
        targetPitch = event.pitch;
        // Judged before noteOn is set below. A running voice glides on from its current pitch and
        // speed; otherwise the pitch starts under the note by the scoop: note 60 with 30 cents
        // starts at 59.7.
        const bool running = noteOn && envelope > 0.25f;
        if (!running)
        {
            pitchVelocity = 0.0f;
            pitch = targetPitch - scoopCents / 100.0f;
        }
        // A tie onto a running note keeps noteTime, so a vibrato already past its delay goes on,
        // and the glide takes legatoGlideMs. A tied event on a silent voice counts as a new note.
        if (event.tied && running)
            tiedGlide = true;
        else
        {
            ++noteCount;
            tiedGlide = false;
            noteTime = 0.0f;
        }
        noteOn = true;
        break;
    }
    case VoiceEventKind::NoteOff:
        noteOn = false;
        releaseMs = event.releaseMs;
        break;
    case VoiceEventKind::Breath:
        // A queued breath is dropped while a note is held with voicing, so it cannot sound over
        // the singing. stepBreathCycle starts the same noise type, 10, for the singer's own
        // breaths.
        if (!(noteOn && voicingTarget > 0.0f))
            startConsonant(10, event.breathLevel, 1.0f, event.breathLengthMs, event.variant);
        break;
    case VoiceEventKind::Phoneme:
        applyPhoneme(event, control);
        break;
    }
}

template <class Renderer>
void BasicSingerVoice<Renderer>::applyPhoneme(const VoiceEvent& event, const VoiceStepControl& control) noexcept
{
    const PhonemeInfo& info = phonemeInfo(event.phoneme);
    const PhonemeClass kind = info.phonemeClass;
    phoneme = event.phoneme;
    consonantMs = static_cast<float>(static_cast<double>(event.lagSamples) * 1000.0 / sampleRate);
    const bool silence = kind == PhonemeClass::Silence || kind == PhonemeClass::Breath;
    const bool vowel = kind == PhonemeClass::Vowel || kind == PhonemeClass::Diphthong;

    if (control.followFrames || control.leadInput != nullptr)
    {
        // The lead decides the vowels; the events only say when the voice sounds.
        if (silence)
        {
            // Silence and breath set unvoiced, a voiced phoneme clears it, and an unvoiced
            // consonant leaves it alone, so a word already sounding stays open through its
            // consonants.
            unvoiced = true;
            releaseMs = event.releaseMs;
        }
        else
        {
            if (info.voiced != 0)
                unvoiced = false;
            if (vowel)
            {
                consonantLag = event.lagSamples;
                // Tested against the previous voicingTarget, which is replaced only afterwards: a
                // vowel after a voiced sound opens in 18 ms, one that starts from silence takes
                // the note's own attack.
                attackMs = voicingTarget >= 0.1f ? 18.0f : noteAttackMs;
            }
        }
        forcedVowel = -1;
        voicingTarget = unvoiced ? 0.0f : 1.0f;
        return;
    }

    if (synthesise_)
        renderer.releaseConsonants();
    const float b = clamp01(event.stress) * 0.7f + 0.5f;
    const bool noise = !event.silentConsonant && control.singOn == 0 && !control.isDroneSection;
    const bool voicedConsonant = info.voiced != 0;
    switch (kind)
    {
    case PhonemeClass::Silence:
    case PhonemeClass::Breath:
        voicingTarget = 0.0f;
        releaseMs = event.releaseMs;
        break;
    case PhonemeClass::Vowel:
    case PhonemeClass::Diphthong:
        attackMs = voicingTarget >= 0.1f ? 18.0f : noteAttackMs;
        voicingTarget = 1.0f;
        forcedVowel = -1;
        if (info.vowelRow >= 0)
        {
            const auto row = static_cast<std::uint8_t>(info.vowelRow);
            vowelRows = {row, row, row};
            vowelWeights = {1.0f, 0.0f, 0.0f};
        }
        consonantLag = event.lagSamples;
        break;
    case PhonemeClass::Approximant:
    case PhonemeClass::Nasal:
        // The consonant sounds at its own voicing level on its forced row, which mixVowels holds
        // against the lead until a later phoneme changes it; a negative row forces nothing.
        voicingTarget = info.voicingLevel;
        forcedVowel = info.vowelRow;
        attackMs = 25.0f;
        releaseMs = 40.0f;
        consonantLag = event.lagSamples;
        break;
    case PhonemeClass::VoicedFricative:
        voicingTarget = info.voicingLevel;
        forcedVowel = info.vowelRow;
        attackMs = 25.0f;
        releaseMs = 40.0f;
        // The noise is reduced because the voice sounds with it: a gain of 1 at stress 0.5 gives
        // 0.42 x 0.85 = 0.357, against 0.85 for an unvoiced fricative.
        if (noise)
            startConsonant(info.noiseType, event.consonantGain * 0.42f * b, event.consonantDuration, -1.0f, event.variant);
        break;
    case PhonemeClass::Fricative:
    case PhonemeClass::Sibilant:
        voicingTarget = 0.0f;
        releaseMs = 30.0f;
        if (noise)
            startConsonant(info.noiseType, event.consonantGain * b, event.consonantDuration, -1.0f, event.variant);
        break;
    case PhonemeClass::VoicedStop:
    case PhonemeClass::Stop:
    case PhonemeClass::Affricate:
        if (voicedConsonant)
        {
            voicingTarget = info.voicingLevel;
            forcedVowel = info.vowelRow;
            attackMs = 12.0f;
            releaseMs = 20.0f;
            if (noise)
                startConsonant(info.noiseType, 0.45f * event.consonantGain * b, event.consonantDuration, 24.0f,
                               event.variant);
        }
        else
        {
            voicingTarget = 0.0f;
            releaseMs = 20.0f;
            if (noise)
                startConsonant(info.noiseType, event.consonantGain * b, event.consonantDuration, -1.0f, event.variant);
        }
        break;
    }
}

// Audio thread.
template <class Renderer>
void BasicSingerVoice<Renderer>::render(float* out, std::int32_t n, const VoiceStepControl& control) noexcept
{
    synthesise_ = true;
    controlOnlyLast_ = false;
    renderBlock(out, n, control);
}

// Audio thread.
template <class Renderer>
void BasicSingerVoice<Renderer>::renderControl(float* out, std::int32_t n, const VoiceStepControl& control) noexcept
{
    synthesise_ = false;
    controlOnlyLast_ = true;
    renderBlock(out, n, control);
    synthesise_ = true;
}

template <class Renderer>
void BasicSingerVoice<Renderer>::appendCapture(const float* samples, std::int32_t n) noexcept
{
    if (!captureOn)
        return;
    // With 1000 samples stored, a block of 64 keeps its first 24. A null pointer stores zeros
    // instead of skipping, which keeps the capture lined up in time with the rendered blocks.
    const std::int32_t room = std::min(n, kCaptureCapacity - captureCount);
    for (std::int32_t i = 0; i < room; ++i)
        capture[static_cast<std::size_t>(captureCount + i)] = samples != nullptr ? samples[i] : 0.0f;
    captureCount += std::max(0, room);
}

// Audio thread: the whole block, control first, then the synthesis (skipped by renderControl).
// Each step reads what the ones before it left in the voice and in the block's record.
template <class Renderer>
void BasicSingerVoice<Renderer>::renderBlock(float* out, std::int32_t n, const VoiceStepControl& c) noexcept
{
    // At most 64 samples are handled, the size of scratch_, and an empty block stops here: its
    // length would otherwise be a divisor of 0 in followLeadContour's block rate.
    n = std::clamp(n, 0, kMaxBlock);
    if (n == 0)
        return;
    BlockState b;
    b.n = n;
    b.dt = static_cast<float>(n / sampleRate);
    b.hu = clamp01(c.perf.human);
    b.lo = clamp01(c.perf.looseness);
    b.revoice = c.leadInput != nullptr;
    updateCoefficients(b.dt);

    applyDueEvents(c, n);
    chooseToneEq(c);
    readLeadFrame(b, c);
    // An early return leaves the noise state, noteTime and the breath cycle where they were, so
    // idle blocks use up no random draws.
    if (restWhenIdle(out, b, c))
        return;
    mixVowels(b, c);
    followFrication(b, c);
    followExpression(b, c);
    glidePitch(b);
    drawDriftAndJitter(b, c);
    followLeadContour(b, c);
    advanceVibrato(b);
    followLeadFinePitch(b, c);
    updatePitch(b, c);
    // The envelope reads the breathGain of the previous block, since the breath cycle steps after
    // it; the cycle in turn needs this block's sounding and target.
    moveEnvelope(b, c);
    stepBreathCycle(b, c);

    if (!synthesise_)
    {
        std::fill(out, out + n, 0.0f);
        appendCapture(nullptr, n);
        return;
    }
    if (b.revoice)
        renderRevoiced(out, n, c);
    else
        renderSynthesised(out, b, c);
    // Runs after the capture is taken, so captured consonants do not carry the tone EQ.
    applyToneEq(out, n);
}

// The smoothers' steps depend only on the block length; blocks are nearly always equal.
template <class Renderer>
void BasicSingerVoice<Renderer>::updateCoefficients(float dt) noexcept
{
    using namespace singer_voice_detail;
    BlockCoefficients& k = coefficients_;
    // The same n and rate give the same dt, so an exact comparison is enough. A new length also
    // invalidates the envelope's coefficient through -1, which moveEnvelope never asks for because
    // its floor is 4 ms.
    if (dt != k.dt)
    {
        k.dt = dt;
        k.vowel = towards(dt, 0.07f);
        k.voicingUp = towards(dt, 0.012f);
        k.voicingDown = towards(dt, 0.035f);
        k.expression = towards(dt, 0.06f);
        k.follow = towards(dt, 0.04f);
        k.followFast = towards(dt, 0.015f);
        k.detail = towards(dt, 0.3f);
        k.shift = towards(dt, 0.1f);
        k.envelopeMs = -1.0f;
    }
}

// Every event due before the block's end acts at its start.
template <class Renderer>
void BasicSingerVoice<Renderer>::applyDueEvents(const VoiceStepControl& c, std::int32_t n) noexcept
{
    // With position 64 and n = 64, an event at 100 acts now, 36 samples early, and one at 128
    // waits. Events already past are applied too.
    while (eventCount > 0 && events[0].time < c.position + n)
    {
        const VoiceEvent event = events[0];
        --eventCount;
        for (std::int32_t i = 0; i < eventCount; ++i)
            events[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i + 1)];
        applyEvent(event, c);
    }
}

// The tone EQ and the preset's formant and breath factors, redesigned when the tone or
// (for a tone other than natural) the voice class changes.
template <class Renderer>
void BasicSingerVoice<Renderer>::chooseToneEq(const VoiceStepControl& c) noexcept
{
    // Tone 0 ignores the class, so switching class there costs no redesign; eqVariant may then lag
    // behind, and the next non-zero tone refreshes both.
    if (c.tone != eqTone || (c.tone != 0 && c.voiceClass != eqVariant))
    {
        eqTone = c.tone;
        eqVariant = c.voiceClass;
        applyVoiceEq(eq, c.tone, c.voiceClass, sampleRate);
        const VoiceEqPreset preset = voiceEqPreset(c.tone, c.voiceClass);
        toneFormant = preset.formantFactor;
        toneBreath = preset.breathFactor;
    }
}

// The lead frame and the lag. The lag moves from where the frame was read, then the
// frame is read again at the new lag.
template <class Renderer>
void BasicSingerVoice<Renderer>::readLeadFrame(BlockState& b, const VoiceStepControl& c) noexcept
{
    const std::int64_t base = c.position - c.frameLag;
    const AnalysisFrame& frame0 = voiceFrameAt(c.frames, base - static_cast<std::int64_t>(lag));
    const bool quiet = frame0.clarity < 0.2f && frame0.rms < 0.05f * c.referenceLevel;
    const float lagTarget = static_cast<float>(consonantLag) + sharedLag;
    // When re-voicing, the lag also goes to the VoiceDsp, so it jumps only while the lead is quiet
    // and otherwise creeps by 0.03 samples per sample. Without re-voicing the limit is 0.25: a
    // change of 2400 samples moves 16 per block of 64 and takes 150 blocks, 200 ms at 48 kHz.
    if (b.revoice && quiet)
        lag = lagTarget;
    else
    {
        const float most = (b.revoice ? 0.03f : 0.25f) * static_cast<float>(b.n);
        lag += std::clamp(lagTarget - lag, -most, most);
    }
    b.frame = &voiceFrameAt(c.frames, base - static_cast<std::int64_t>(lag));
}

// The idle test: true when nothing sounds, nothing waits and the lead gives nothing to
// follow: the block is written as zeros, only the vibrato phase runs on.
template <class Renderer>
bool BasicSingerVoice<Renderer>::restWhenIdle(float* out, const BlockState& b, const VoiceStepControl& c) noexcept
{
    const AnalysisFrame& frame = *b.frame;
    const bool revoice = b.revoice;
    const bool busy = revoice ? (noteOn && c.enabled) : (c.followFrames && c.enabled && frame.rms > 0.02f * c.referenceLevel);
    const bool rendererIdle = !synthesise_ || (renderer.isIdle() && dsp.isIdle());
    // The voicing target counts only when events drive the voice; in the other two modes it can
    // stay at 1 while nothing sounds.
    if (!(eventCount == 0 && envelope <= 1e-5f && (voicingTarget <= 0.0f || c.followFrames || revoice) && !busy
          && rendererIdle && breathState == 0))
        return false;
    std::fill(out, out + b.n, 0.0f);
    advanceVibratoPhase(b.dt);
    if (synthesise_)
        renderer.setFricationLevels(0.0f, 0.0f);
    liveVoicing = 0.0f;
    appendCapture(nullptr, b.n);
    return true;
}

// The vowel mix, from a forced vowel, the lead frames or the vowel the frame names, and
// the sing-on vowel over all of them.
template <class Renderer>
void BasicSingerVoice<Renderer>::mixVowels(const BlockState& b, const VoiceStepControl& c) noexcept
{
    const AnalysisFrame& frame = *b.frame;
    // When no branch applies because the lead is unclear, the last rows and weights stay, so the
    // vowel is held through the gap.
    if (forcedVowel >= 0)
    {
        const auto row = static_cast<std::uint8_t>(std::min(forcedVowel, 255));
        vowelRows = {row, row, row};
        vowelWeights = {1.0f, 0.0f, 0.0f};
    }
    else if (c.followFrames)
    {
        if (frame.clarity > 0.45f)
            followLeadVowels(frame);
    }
    else if (frame.clarity > 0.3f)
    {
        for (std::size_t p = 0; p < 3; ++p)
        {
            vowelRows[p] = frame.vowelRows[p];
            vowelWeights[p] = frame.vowelWeights[p];
        }
    }
    if (c.singOn != 0 && !b.revoice)
    {
        static constexpr std::uint8_t kSingOnRows[5] = {0, 0, 10, 8, 15};
        const std::uint8_t row = kSingOnRows[std::min<std::uint8_t>(c.singOn, 4)];
        vowelRows = {row, row, row};
        vowelWeights = {1.0f, 0.0f, 0.0f};
    }
}

// The vowel mix while following the frames: the row weights move towards the frame's vowels, and the three largest (ties
// to the lower row) become the voice's vowels, their weights normalised over all rows.
template <class Renderer>
void BasicSingerVoice<Renderer>::followLeadVowels(const AnalysisFrame& frame) noexcept
{
    std::array<float, kRowCount> target{};
    for (int j = 0; j < 3; ++j)
        if (frame.vowelRows[j] < kRowCount)
            target[frame.vowelRows[j]] += frame.vowelWeights[j];
    const float a = coefficients_.vowel;
    float sum = 0.0f;
    for (int r = 0; r < kRowCount; ++r)
    {
        rowWeights[static_cast<std::size_t>(r)] += a * (target[static_cast<std::size_t>(r)] - rowWeights[static_cast<std::size_t>(r)]);
        sum += rowWeights[static_cast<std::size_t>(r)];
    }
    // Before any vowel has arrived the sum is near zero; the voice then keeps its vowels rather
    // than dividing by it. The inverted test also catches NaN.
    if (!(sum > 1e-4f))
        return;
    // Insertion into a list of three, largest first. Weights 0.5, 0.3, 0.1 and 0.1 on rows 2, 4, 7
    // and 9 give rows 2, 4 and 7, since row 9 is not larger than row 7. Dividing by the full sum
    // leaves the three weights adding up to 0.9, not 1.
    std::array<int, 3> best{-1, -1, -1};
    std::array<float, 3> value{-1.0f, -1.0f, -1.0f};
    for (int r = 0; r < kRowCount; ++r)
    {
        const float w = rowWeights[static_cast<std::size_t>(r)];
        for (int p = 0; p < 3; ++p)
            if (w > value[static_cast<std::size_t>(p)])
            {
                for (int q = 2; q > p; --q)
                {
                    value[static_cast<std::size_t>(q)] = value[static_cast<std::size_t>(q - 1)];
                    best[static_cast<std::size_t>(q)] = best[static_cast<std::size_t>(q - 1)];
                }
                value[static_cast<std::size_t>(p)] = w;
                best[static_cast<std::size_t>(p)] = r;
                break;
            }
    }
    for (std::size_t p = 0; p < 3; ++p)
    {
        vowelRows[p] = static_cast<std::uint8_t>(best[p]);
        vowelWeights[p] = std::max(value[p], 0.0f) / sum;
    }
}

// Frication from the lead's S and SH bands, and the live voicing, when following the
// frames; a held hiss fades after 0.22 s.
template <class Renderer>
void BasicSingerVoice<Renderer>::followFrication(const BlockState& b, const VoiceStepControl& c) noexcept
{
    using namespace singer_voice_detail;
    const AnalysisFrame& frame = *b.frame;
    float fricationS = 0.0f;
    float fricationSh = 0.0f;
    if (c.followFrames && !b.revoice && !c.isDroneSection)
    {
        // Clarity 0.3 counts as unvoiced and 0.55 as fully voiced. The voicing opens with a 12 ms
        // time constant and closes with 35 ms, and moveEnvelope uses it as the target while
        // following.
        const float v = smooth(clamp01((frame.clarity - 0.3f) * 4.0f));
        liveVoicing += (v > liveVoicing ? coefficients_.voicingUp : coefficients_.voicingDown) * (v - liveVoicing);
        const float ref = std::max(c.referenceLevel, 1e-4f);
        const float u = 1.0f - smooth(clamp01((frame.clarity - 0.2f) / 0.3f));
        float g = ((identity.consonantLevel - 1.0f) * b.hu + 1.0f) * (clamp01(c.perf.diction) * 0.8f + 0.3f);
        if (!c.enabled || c.singOn != 0 || frame.phoneme == 1)
            g = 0.0f;
        // A band 30 dB under the reference gives nothing, one 18 dB under opens fully. At -24 dB,
        // m is 0.5 and r is 0.063, so the result is 0.032 before u and g. The floor of 1e-6 keeps
        // the logarithm finite on silence.
        const auto band = [&](float level) {
            const float r = level / ref;
            const float m = clamp01((20.0f * std::log10(std::max(r, 1e-6f)) + 30.0f) / 12.0f);
            return smooth(m) * r * u * g;
        };
        fricationS = band(frame.airRms);
        fricationSh = band(frame.presenceRms) * 0.8f;
        // Measured before the fade, so the fading does not itself count as the end of the hiss.
        // The time drains four times as fast as it builds: 0.22 s is gone after a gap of 55 ms. At
        // 0.29 s the level is down to 37%.
        if (fricationS + fricationSh > 0.01f)
            fricationTime += b.dt;
        else
            fricationTime = std::max(0.0f, fricationTime - 4.0f * b.dt);
        if (fricationTime >= 0.22f)
        {
            const float fade = std::exp(-(fricationTime - 0.22f) / 0.07f);
            fricationS *= fade;
            fricationSh *= fade;
        }
    }
    if (synthesise_)
        renderer.setFricationLevels(fricationS, fricationSh);
}

// The expression follows the lead's loudness (or settles on the dynamics) and sets the
// block's loudness.
template <class Renderer>
void BasicSingerVoice<Renderer>::followExpression(BlockState& b, const VoiceStepControl& c) noexcept
{
    const AnalysisFrame& frame = *b.frame;
    // Blends dynamics and loudness: 0.6 and 0.9 with a follow of 0.5 aim at 0.75. When a followed
    // lead falls silent, neither branch runs and the expression holds its last value.
    if (frame.clarity > 0.3f || frame.loudness > 0.05f)
        expression += coefficients_.expression * (c.dynamics + (frame.loudness - c.dynamics) * c.expressionFollow - expression);
    else if (c.expressionFollow <= 0.0f)
        expression += coefficients_.expression * (c.dynamics - expression);
    b.loud = clamp01(expression * levelScale * velocity);
}

// The pitch glide in two semi-implicit half steps.
template <class Renderer>
void BasicSingerVoice<Renderer>::glidePitch(const BlockState& b) noexcept
{
    // Wide leaps move faster: up to 2.5 semitones keep the full time, 5 semitones turn 70 ms into
    // 35, and beyond about 8.3 the factor stays at 0.3. The distance is what is still to go, so
    // the time grows back as the pitch arrives.
    float t = (tiedGlide ? legatoGlideMs : glideMs)
              * std::clamp(2.5f / std::max(std::fabs(targetPitch - pitch), 0.01f), 0.3f, 1.0f);
    t = std::max(t, 12.0f);
    // The pitch is a damped spring with angular frequency w and damping z. An overshoot of 0 gives
    // z = 1, which from rest settles without passing the note; larger values lower z, down to 0.5,
    // and let it swing past.
    const float w = 2.6f / (t / 1000.0f);
    const float z = std::clamp(1.0f - overshoot * 0.45f / 14.0f, 0.5f, 1.0f);
    const float h = b.dt * 0.5f;
    for (int half = 0; half < 2; ++half)
    {
        pitchVelocity += (w * w * (targetPitch - pitch) - 2.0f * z * w * pitchVelocity) * h;
        pitch += pitchVelocity * h;
    }
}

// Drift and jitter, one fresh draw per line, in this order.
template <class Renderer>
void BasicSingerVoice<Renderer>::drawDriftAndJitter(const BlockState& b, const VoiceStepControl& c) noexcept
{
    const float dt = b.dt;
    const float hu = b.hu;
    // Drift wanders over about 1.6 s and jitter over 30 ms. Both are pulled back towards 0, and
    // the square root of dt keeps their spread nearly the same whatever the block length. With
    // driftCents 4 and human, looseness and scatter at 0, the drift's scale is 0.6 x 4 x 0.5 = 1.2
    // cents.
    const float g1 = approxGaussian(noise);
    drift += g1 * std::sqrt(2.0f * dt / 1.6f) * (b.lo * 1.6f + 0.6f) * identity.driftCents * (0.5f * hu + 0.5f)
                 * (2.0f * c.perf.pitchScatter + 1.0f)
             - dt * drift / 1.6f;
    const float g2 = approxGaussian(noise);
    jitter += g2 * std::sqrt(2.0f * dt / 0.03f) * (identity.driftCents / 5.5f) * 5.0f * (0.5f * hu + 0.5f)
              - jitter * dt / 0.03f;
}

// The lead's pitch contour, wider and with most of its vibrato taken out when re-voicing.
template <class Renderer>
void BasicSingerVoice<Renderer>::followLeadContour(const BlockState& b, const VoiceStepControl& c) noexcept
{
    using namespace singer_voice_detail;
    const AnalysisFrame& frame = *b.frame;
    const bool revoice = b.revoice;
    const float range = revoice ? 150.0f : 70.0f;
    const float amount = revoice ? clamp01(c.pitchFollow * 2.9f) : c.pitchFollow;
    float d = frame.clarity > 0.3f ? std::clamp(frame.pitchDeviation, -range, range) : 0.0f;
    if (revoice)
    {
        // Keeps small bends and drops runs: up to 30 cents passes whole, 50 cents becomes 30 x 0.5
        // = 15, and 70 or more gives 0.
        if (!c.copyRuns)
            d = std::clamp(d, -30.0f, 30.0f) * (1.0f - smooth(clamp01((std::fabs(d) - 30.0f) / 40.0f)));
        // The re-voiced lead brings its own vibrato; most of it is taken out of the contour.
        d -= 0.8f * vibratoBandOf(d, static_cast<float>(sampleRate / b.n));
    }
    follow += (revoice && c.copyRuns ? coefficients_.followFast : coefficients_.follow) * (d * amount - follow);
}

// The vibrato, its rate wandering and its depth rising after the note's delay; sets the
// block's vibrato in cents.
template <class Renderer>
void BasicSingerVoice<Renderer>::advanceVibrato(BlockState& b) noexcept
{
    using namespace singer_voice_detail;
    const float dt = b.dt;
    noteTime += dt;
    const float g = approxGaussian(noise);
    rateWander += g * std::sqrt(4.0f * dt) * (0.7f * b.hu + 0.3f) * identity.rateJitter - 2.0f * dt * rateWander;
    // The limit bounds the rate to 7.2% and the depth to 21% either way: at 5.5 Hz the rate stays
    // between 5.1 and 5.9 Hz.
    rateWander = std::clamp(rateWander, -0.6f, 0.6f);
    vibratoRate = (rateWander * 0.12f + 1.0f) * vibratoRateHz;
    advanceVibratoPhase(dt);
    // With a delay of 280 ms, a note 430 ms old is halfway through the 300 ms rise and has half
    // its depth. Before the delay the clamp gives exactly 0.
    vibratoDepth = smooth(clamp01((noteTime * 1000.0f - vibratoDelayMs) / 300.0f)) * vibratoDepthCents
                   * (rateWander * 0.35f + 1.0f);
    b.vibrato = std::sin(6.2831853f * vibratoPhase) * vibratoDepth;
}

// Moves the vibrato phase (cycles, 0..1) on by dt seconds at the current rate.
template <class Renderer>
void BasicSingerVoice<Renderer>::advanceVibratoPhase(float dt) noexcept
{
    const float advanced = vibratoPhase + vibratoRate * dt;
    // Taking off the whole part keeps the sine continuous: 0.995 + 0.0073 becomes 0.0023. It also
    // keeps the phase small, so precision does not fade over a long run.
    vibratoPhase = advanced - std::floor(advanced);
}

// The lead's fine pitch (its tuning offset is in hundredths of a cent).
template <class Renderer>
void BasicSingerVoice<Renderer>::followLeadFinePitch(const BlockState& b, const VoiceStepControl& c) noexcept
{
    if (c.followLeadDetail && b.frame->clarity > 0.3f)
        leadDetail += coefficients_.detail * (static_cast<float>(b.frame->tuningOffset) * 0.01f - leadDetail);
}

// The sounding pitch, and its deviation from the written note.
template <class Renderer>
void BasicSingerVoice<Renderer>::updatePitch(const BlockState& b, const VoiceStepControl& c) noexcept
{
    const float cents = drift + pitchCents + jitter + follow + b.vibrato + (c.followLeadDetail ? leadDetail : 0.0f);
    f0 = 440.0f * std::exp2((pitch + cents / 100.0f - 69.0f) / 12.0f);
    deviationCents = (pitch - targetPitch) * 100.0f + cents;
}

// The level envelope towards the block's target, and whether the voice sounds.
template <class Renderer>
void BasicSingerVoice<Renderer>::moveEnvelope(BlockState& b, const VoiceStepControl& c) noexcept
{
    using namespace singer_voice_detail;
    const AnalysisFrame& frame = *b.frame;
    BlockCoefficients& k = coefficients_;
    const bool revoice = b.revoice;
    float target = 0.0f;
    if (noteOn)
    {
        // Re-voicing and drones hold the target open while the note lasts. Otherwise the events
        // set it or, while following, the lead's clarity through liveVoicing, shut by unvoiced.
        if (revoice || c.isDroneSection)
            target = 1.0f;
        else if (!c.followFrames)
            target = voicingTarget;
        else
            target = unvoiced ? 0.0f : liveVoicing;
    }
    target *= breathGain;
    b.target = target;
    // Rising uses the attack, falling or level the release. Dividing by 3000 makes the time
    // constant a third of t in seconds, so with 90 ms it is 30 ms and 95% of the way is done after
    // 90 ms.
    float t = target <= envelope ? releaseMs : (revoice ? 6.0f : attackMs);
    t = std::max(t, 4.0f);
    if (t != k.envelopeMs)
    {
        k.envelopeMs = t;
        k.envelope = towards(b.dt, t / 3000.0f);
    }
    envelope += k.envelope * (target - envelope);
    if (target <= 0.0f && envelope < 1e-5f)
    {
        envelope = 0.0f;
        sounding = false;
    }
    else
        sounding = envelope > 0.3f && (!revoice || frame.clarity > 0.4f || c.isDroneSection);
    // When re-voicing, the envelope stays open through the lead's rests, so this clock reports
    // them instead; past 0.4 s it makes stepBreathCycle start a new phrase.
    if (revoice && frame.clarity <= 0.4f && !c.isDroneSection)
        silentTime += b.dt;
    else
        silentTime = 0.0f;
}

// The breath cycle: singing, fading out, breathing, fading in.
template <class Renderer>
void BasicSingerVoice<Renderer>::stepBreathCycle(const BlockState& b, const VoiceStepControl& c) noexcept
{
    const SectionPerformance& perf = c.perf;
    const float dt = b.dt;
    // A planned breath takes 0.12 s of fade, 0.26 s of breath and 0.15 s of return, about 0.53 s
    // in all, and acts through breathGain, which scales the envelope's target.
    switch (breathState)
    {
    case 0:
        if (sounding)
        {
            singingTime += dt;
            if (c.autoBreaths && perf.breath > 0.02f && singingTime > nextBreath)
            {
                breathState = 1;
                breathTime = 0.0f;
            }
        }
        else if ((envelope < 0.05f && b.target <= 0.0f && singingTime > 0.0f) || silentTime > 0.4f)
        {
            // A natural pause counts as a breath taken: the singing time restarts, while
            // breathCount stays, so the same wait is drawn again.
            singingTime = 0.0f;
            nextBreath = staggerBreathTime(identity, static_cast<std::uint32_t>(breathCount));
        }
        break;
    case 1:
        breathGain -= dt / 0.12f;
        if (breathGain <= 0.0f)
        {
            breathTime = 0.0f;
            breathGain = 0.0f;
            breathState = 2;
            startConsonant(10, perf.breath * 0.5f * identity.breathLevel, 1.0f, 200.0f, breathCount);
        }
        break;
    case 2:
        breathTime += dt;
        if (breathTime > 0.26f)
            breathState = 3;
        break;
    default:
        breathGain += dt / 0.15f;
        if (breathGain >= 1.0f)
        {
            // The count moves only after a full cycle, giving the next wait a new draw; it also
            // serves as the variant of the next breath noise.
            ++breathCount;
            breathGain = 1.0f;
            breathState = 0;
            singingTime = 0.0f;
            nextBreath = staggerBreathTime(identity, static_cast<std::uint32_t>(breathCount));
        }
        break;
    }
}

// Audio thread: the synthesis through the renderer.
template <class Renderer>
void BasicSingerVoice<Renderer>::renderSynthesised(float* out, const BlockState& b, const VoiceStepControl& c) noexcept
{
    const SectionPerformance& perf = c.perf;
    const float hu = b.hu;
    const float loud = b.loud;
    VoiceControl vc;
    vc.f0 = f0;
    vc.level = envelope;
    // Loudness 0.6 is neutral: at 0.9 with response 1 and power 0.5, effort is 0.3 x 0.6 + 0.5 =
    // 0.68. The floor of 0.22 applies only when the section's power is above it.
    float effort = clamp01((loud - 0.6f) * 0.6f * identity.dynamicResponse + perf.power);
    if (perf.power > 0.22f)
        effort = std::max(effort, 0.22f);
    vc.effort = effort;
    vc.breathiness = clamp01((hu * 0.4f + 0.6f) * identity.breathiness + (0.5f - perf.power) * 0.5f) * toneBreath;
    vc.brightness = (0.5f * hu + 0.5f) * identity.brightness;
    for (std::size_t p = 0; p < 3; ++p)
    {
        vc.vowelWeights[p] = vowelWeights[p];
        vc.vowelRows[p] = vowelRows[p];
    }
    vc.formantScale = identity.formantScale * c.formantScale * toneFormant;
    vc.f1Scale = identity.f1Scale;
    vc.f2Scale = identity.f2Scale;
    vc.f3Scale = identity.f3Scale;
    // Loudness 0.7 is 0 dB, 1 adds 6 dB and 0 takes 14 dB off. With human at 0 the singer's own
    // offset is halved, not removed: 2 dB becomes 1 dB.
    vc.gain = std::pow(10.0f, ((0.5f * hu + 0.5f) * identity.levelDb + (loud - 0.7f) * 20.0f) / 20.0f);
    vc.glideMs = ((1.0f - identity.attackSharpness) * 14.0f + 14.0f) * (b.lo * 0.5f + 0.8f);
    renderer.render(out, b.n, vc);
    appendCapture(renderer.consonantOutput().data(), b.n);
}

// Audio thread: the tone EQ over the block, on both paths.
template <class Renderer>
void BasicSingerVoice<Renderer>::applyToneEq(float* out, std::int32_t n) noexcept
{
    if (eq.count > 0)
        eq.process(out, n);
}

// Audio thread: one block rate sample of the contour through the band-pass around the vibrato
// rate (unit peak gain), redesigned when the block rate moves by more than 1 Hz.
template <class Renderer>
float BasicSingerVoice<Renderer>::vibratoBandOf(float deviation, float blockRate) noexcept
{
    if (std::fabs(blockRate - vibratoBandRate) > 1.0f)
    {
        // Band-pass biquad with Q 0.9: b0, b1 and b2 sum to 0, so a steady offset does not pass,
        // only the swing around 5.5 Hz. Blocks of 64 at 48 kHz arrive at 750 Hz; below about 11.2
        // Hz the centre moves down to stay under half the block rate.
        vibratoBandRate = blockRate;
        const double centre = std::min(0.49 * blockRate, 5.5);
        const double w0 = 2.0 * 3.14159265358979323846 * centre / blockRate;
        const double alpha = std::sin(w0) / (2.0 * 0.9);
        const double a0 = 1.0 + alpha;
        vibratoBand.b0 = static_cast<float>(alpha / a0);
        vibratoBand.b1 = 0.0f;
        vibratoBand.b2 = static_cast<float>(-alpha / a0);
        vibratoBand.a1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
        vibratoBand.a2 = static_cast<float>((1.0 - alpha) / a0);
    }
    return vibratoBand.process(deviation);
}

// Audio thread: the live lead re-voiced into this singer, with the renderer adding only
// its consonant noises.
template <class Renderer>
void BasicSingerVoice<Renderer>::renderRevoiced(float* out, std::int32_t n, const VoiceStepControl& c) noexcept
{
    using namespace singer_voice_detail;
    const SectionPerformance& perf = c.perf;
    const float hu = clamp01(perf.human);
    const float a = 0.5f * hu + 0.5f;
    const float la = std::pow(10.0f, a * identity.levelDb / 20.0f);
    const float pw = clamp01(perf.power);
    pitchShiftSemis += coefficients_.shift * (dsp.pitchShiftSemis - pitchShiftSemis);
    const float ff = std::exp2(std::clamp(pitchShiftSemis, -12.0f, 12.0f) * 0.04f / 12.0f);
    // Depends on the hash alone, so the singer keeps one formant offset of up to 4.5% either way
    // in every block. The top 24 bits fit a float exactly.
    const float u = static_cast<float>(mix64(saltedSeed(identity.hash, kFormantSalt)) >> 40) * (1.0f / 16777216.0f);
    const float r = ((2.0f * u - 1.0f) * 0.045f + 1.0f) * identity.formantScale * c.formantScale;
    const std::uint8_t voiceClass = std::min<std::uint8_t>(c.voiceClass, 2);
    static constexpr float kClassRatio[3] = {1.17f, 1.0f, 1.33f};
    static constexpr float kClassAir[3] = {0.0198f, 0.0066f, 0.0264f};
    // The lead's scale divides the formant ratio further down, so it is held at 0.5 or more; NaN
    // gives 0.5 as well.
    const float leadScale = c.leadFormantScale > 0.5f ? c.leadFormantScale : 0.5f;

    RevoiceControl rc;
    rc.f0 = f0;
    rc.glideRate = pitchVelocity;
    // Power 0.5 is neutral; 0 and 1 give 3 dB less or more. The envelope already follows
    // breathGain, so only the consonant gain below multiplies by it.
    rc.voicedGain = std::pow(10.0f, (pw - 0.5f) * 6.0f / 20.0f) * la * envelope;
    rc.consonantGain = (c.enabled && noteOn && !c.isDroneSection ? 1.0f : 0.0f) * c.singerGain
                       * (clamp01(perf.diction) * 0.8f + 0.3f) * ((identity.consonantLevel - 1.0f) * hu + 1.0f)
                       * breathGain * la;
    rc.formantRatio = ff * (kClassRatio[voiceClass] / leadScale) * r * toneFormant;
    rc.lagSamples = std::max(lag, static_cast<float>(-0.01 * sampleRate));
    rc.periodJitter = 0.002f * hu + 0.0015f;
    rc.airLevel = (identity.breathiness * 1.5f + 0.7f) * kClassAir[voiceClass] * std::clamp(1.2f - 0.6f * pw, 0.5f, 1.2f)
                  * toneBreath;
    rc.isDroneSection = c.isDroneSection ? 1 : 0;
    rc.singOn = c.singOn;
    rc.voiceClass = c.voiceClass;
    rc.filterFormantRatio = r * ff * toneFormant;
    rc.holdSeconds = 0.16f;
    rc.holdGain = 0.4f;

    const float tilt = 3.0f * identity.brightness + (pw - 0.5f) * 10.0f;
    // Setting the tone again only past a step of 0.25 spares the work for tiny moves. Tilt changes
    // by 10 per unit of power, so a power change of more than 0.025 is enough on its own.
    if (std::fabs(tilt - toneTilt) > 0.25f || c.voiceClass != toneClass || c.shout != toneShout)
    {
        toneTilt = tilt;
        toneClass = c.voiceClass;
        toneShout = c.shout;
        dsp.setVoiceTone(identity.hash, tilt, c.voiceClass, pw * c.shout);
    }
    dsp.process(out, n, c.position, c.frameLag, c.leadInput, rc);
    renderer.setFricationLevels(0.0f, 0.0f);

    // The renderer runs only for a noise in progress, with level 0 for its voiced part. Its
    // samples go to scratch_ and are added, so the re-voiced lead already in out is kept.
    if (renderer.consonantSounding())
    {
        VoiceControl vc;
        vc.f0 = f0;
        vc.level = 0.0f;
        vc.effort = perf.power;
        vc.breathiness = 0.2f;
        vc.brightness = 0.0f;
        for (std::size_t p = 0; p < 3; ++p)
        {
            vc.vowelWeights[p] = vowelWeights[p];
            vc.vowelRows[p] = vowelRows[p];
        }
        vc.formantScale = vc.f1Scale = vc.f2Scale = vc.f3Scale = 1.0f;
        vc.gain = 1.0f;
        vc.glideMs = 18.0f;
        float* extra = scratch_.data();
        renderer.render(extra, n, vc);
        for (std::int32_t i = 0; i < n; ++i)
            out[i] += extra[i];
        appendCapture(renderer.consonantOutput().data(), n);
    }
    else
        appendCapture(nullptr, n);
}

} // namespace torvalune
