/*
 * Checks the singer voice from two sides: what it asks of its renderer, and what it does to sound
 * and state. For the first, the voice template is built around a recording renderer, so a test can
 * apply or queue events and then read back the calls and the voice's own fields. For the second,
 * voices with a development singer render blocks of 32 samples at 48 kHz, with or without a lead.
 * Time reaches a voice only through the position in its step control, so it has to be advanced
 * before a block is rendered. Events are either queued by time and taken up by a later render, or
 * applied directly to skip the queue.
 */
#include "engine/voice/SingerVoiceImpl.h"

#include "banks/DevelopmentBank.h"
#include "banks/SingerSourceBank.h"
#include "engine/voice/revoicing/LeadFrameRing.h"
#include "engine/voice/revoicing/LeadInput.h"
#include "engine/voice/VoiceFixtures.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace torvalune {
namespace {

// One recorded startConsonant call, with its fields in the order of that call's arguments, because
// the recorder fills it by brace initialisation. Reordering the fields would silently swap level,
// duration and hold.
struct ConsonantCall
{
    std::uint8_t noiseType;
    float level;
    float durationScale;
    float holdMs;
    std::int32_t variant;
};

// Stands in for the unit renderer and remembers what the voice asked of it.
struct WatchingRenderer
{
    std::vector<ConsonantCall> consonants;
    std::int32_t releases = 0;
    std::int32_t renders = 0;
    VoiceControl last{};
    // Starts below zero, a value that no level check expects, so a test can tell a level of 0 set
    // by the voice from one that was never set.
    float fricationS = -1.0f, fricationSh = -1.0f;
    bool idle = true;
    std::array<float, 64> consonantCapture{};

    void prepare(double) {}
    void reset(std::uint64_t) noexcept {}
    void setSinger(const SingerSource*) noexcept {}
    void startConsonant(std::uint8_t t, float l, float d, float h, std::int32_t v) noexcept
    {
        // The vector may allocate here, so the tests that count allocations use SingerVoice
        // instead of the recording one.
        consonants.push_back({t, l, d, h, v});
    }
    void releaseConsonants() noexcept { ++releases; }
    void render(float* out, std::int32_t n, const VoiceControl& control) noexcept
    {
        ++renders;
        // Only the latest control is kept; a test that reads it sees the state of the last
        // rendered block.
        last = control;
        std::fill(out, out + n, 0.0f);
    }
    bool isIdle() const noexcept { return idle; }
    void clearIdle() noexcept {}
    void setFricationLevels(float s, float sh) noexcept
    {
        fricationS = s;
        fricationSh = sh;
    }
    bool consonantSounding() const noexcept { return false; }
    const std::array<float, 64>& consonantOutput() const noexcept { return consonantCapture; }
};

using WatchedVoice = BasicSingerVoice<WatchingRenderer>;

SingerIdentity testIdentity()
{
    return makeSingerIdentity(0x6b2f94d7ull, 1, 3, 12);
}

// The scoop is set to 40 cents, so an untied start at pitch 62 begins at 62 - 0.4 = 61.6. Fields
// not set here keep the event's defaults.
VoiceEvent noteOn(std::int64_t time, float pitch, bool tied = false)
{
    VoiceEvent e;
    e.kind = VoiceEventKind::NoteOn;
    e.time = time;
    e.pitch = pitch;
    e.tied = tied;
    e.shape.scoopCents = 40.0f;
    return e;
}

VoiceEvent phonemeAt(std::int64_t time, const char* name)
{
    VoiceEvent e;
    e.kind = VoiceEventKind::Phoneme;
    e.time = time;
    e.phoneme = phonemeFromName(name);
    return e;
}

// Renders blocks of 32 from position onwards; returns the next position.
template <class Voice>
std::int64_t run(Voice& voice, VoiceStepControl& control, std::int64_t position, int blocks, float* sink = nullptr)
{
    // The caller's control is changed in place: after the run it still holds the position of the
    // last block, not the returned one. A sink needs room for 32 * blocks samples. Passing the
    // returned position into the next run keeps time continuous.
    float out[32];
    for (int b = 0; b < blocks; ++b)
    {
        control.position = position;
        voice.render(out, 32, control);
        if (sink != nullptr)
            std::copy(out, out + 32, sink + 32 * b);
        position += 32;
    }
    return position;
}

// Fills the queue to its 64 places with times that alternate between 500 and 100, so that sorting
// by time and keeping the arrival order of equal times are both put to the test.
TEST(SingerVoiceQueue, KeepsTimeOrderAndArrivalOrderAndRefusesTheSixtyFifth)
{
    WatchedVoice voice;
    voice.prepare(48000.0);
    for (int i = 0; i < 64; ++i)
    {
        VoiceEvent e = phonemeAt(i % 2 == 0 ? 500 : 100, "AA");
        // The variant carries the arrival number, which makes events with the same time
        // distinguishable after sorting.
        e.variant = i;
        ASSERT_TRUE(voice.queueEvent(e));
    }
    EXPECT_FALSE(voice.queueEvent(phonemeAt(0, "AA")));
    EXPECT_EQ(voice.eventCount, 64);
    // Odd arrivals have time 100 and even ones 500. The first half must therefore read 1, 3, ...
    // 63 and the second half 0, 2, ... 62. A sort that isn't stable would break this order.
    for (int i = 0; i < 32; ++i)
    {
        EXPECT_EQ(voice.events[static_cast<std::size_t>(i)].time, 100);
        EXPECT_EQ(voice.events[static_cast<std::size_t>(i)].variant, 2 * i + 1);
        EXPECT_EQ(voice.events[static_cast<std::size_t>(32 + i)].variant, 2 * i);
    }
    // An event already past is applied at the next block's start, with every event due in it.
    VoiceStepControl control;
    control.position = 200;
    float out[32];
    voice.render(out, 32, control);
    // The block covers samples 200 to 231, so the 32 events at 100 are used up and those at 500
    // stay. The freed places let the queue accept events again.
    EXPECT_EQ(voice.eventCount, 32);
    EXPECT_TRUE(voice.queueEvent(phonemeAt(0, "AA")));
}

TEST(SingerVoiceEvents, StartConsonantPerPhonemeClass)
{
    struct Case
    {
        const char* phoneme;
        float voicing;           // expected voicingTarget, < 0: the phoneme's voicing level
        std::int32_t forced;     // -2: the phoneme's vowel row; otherwise the value
        float attackMs;          // < 0: kept
        float releaseMs;         // < 0: kept
        bool lag;                // consonantLag takes the event's lag
        int calls;
        float levelFactor;       // of consonantGain x b
        float holdMs;
    };
    // Negative entries are markers, apart from the hold and the forced vowel -1, which are
    // compared as they stand. For "Z" the expected level is 0.42 * 0.8 * (0.4 * 0.7 + 0.5) =
    // 0.262, with the attack set to 25 ms and the release to 40 ms.
    const Case cases[] = {
        {"SIL", 0.0f, -1, -1.0f, 90.0f, false, 0, 0.0f, 0.0f},
        {"AA", 1.0f, -1, 40.0f, -1.0f, true, 0, 0.0f, 0.0f},
        {"L", -1.0f, -2, 25.0f, 40.0f, true, 0, 0.0f, 0.0f},
        {"M", -1.0f, -2, 25.0f, 40.0f, true, 0, 0.0f, 0.0f},
        {"Z", -1.0f, -2, 25.0f, 40.0f, false, 1, 0.42f, -1.0f},
        {"F", 0.0f, -1, -1.0f, 30.0f, false, 1, 1.0f, -1.0f},
        {"S", 0.0f, -1, -1.0f, 30.0f, false, 1, 1.0f, -1.0f},
        {"D", -1.0f, -2, 12.0f, 20.0f, false, 1, 0.45f, 24.0f},
        {"JH", -1.0f, -2, 12.0f, 20.0f, false, 1, 0.45f, 24.0f},
        {"T", 0.0f, -1, -1.0f, 20.0f, false, 1, 1.0f, -1.0f},
        {"CH", 0.0f, -1, -1.0f, 20.0f, false, 1, 1.0f, -1.0f},
    };
    const VoiceStepControl control;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.phoneme);
        // A fresh voice per case keeps the recorded calls and the changed times of one phoneme out
        // of the next.
        WatchedVoice voice;
        voice.prepare(48000.0);
        // Values that no row of the table uses, so a kept time can be told from one that the
        // phoneme set.
        voice.attackMs = 33.0f;
        voice.releaseMs = 77.0f;
        VoiceEvent e = phonemeAt(0, c.phoneme);
        // 480 samples at 48 kHz are 10 ms. The millisecond value is expected for all the phonemes
        // listed, while the lag in samples is taken over only where the table says so.
        e.lagSamples = 480;
        e.stress = 0.4f;
        e.consonantGain = 0.8f;
        e.consonantDuration = 1.3f;
        e.variant = 7;
        voice.applyEvent(e, control);
        const PhonemeInfo& info = phonemeInfo(e.phoneme);
        EXPECT_FLOAT_EQ(voice.voicingTarget, c.voicing < 0.0f ? info.voicingLevel : c.voicing);
        EXPECT_EQ(voice.forcedVowel, c.forced == -2 ? info.vowelRow : c.forced);
        EXPECT_FLOAT_EQ(voice.attackMs, c.attackMs < 0.0f ? 33.0f : c.attackMs);
        EXPECT_FLOAT_EQ(voice.releaseMs, c.releaseMs < 0.0f ? 77.0f : c.releaseMs);
        EXPECT_EQ(voice.consonantLag, c.lag ? 480 : 0);
        EXPECT_FLOAT_EQ(voice.consonantMs, 10.0f);
        // Even phonemes without noise of their own, such as "SIL" and "AA", must release the
        // consonants that came before.
        EXPECT_EQ(voice.renderer.releases, 1);
        ASSERT_EQ(static_cast<int>(voice.renderer.consonants.size()), c.calls);
        if (c.calls == 1)
        {
            const ConsonantCall& call = voice.renderer.consonants[0];
            EXPECT_EQ(call.noiseType, info.noiseType);
            EXPECT_FLOAT_EQ(call.level, c.levelFactor * 0.8f * (0.4f * 0.7f + 0.5f));
            EXPECT_FLOAT_EQ(call.durationScale, 1.3f);
            EXPECT_FLOAT_EQ(call.holdMs, c.holdMs);
            EXPECT_EQ(call.variant, 7);
        }
    }
}

// Takes the noisy phoneme "S" and sets one suppressing condition per pass: 0 the event's own
// silent flag, 1 sing-on mode 2, 2 a drone section. One condition at a time proves that each is
// enough alone.
TEST(SingerVoiceEvents, NoConsonantNoiseWhenSilencedSungOnOrDrone)
{
    for (int which = 0; which < 3; ++which)
    {
        WatchedVoice voice;
        voice.prepare(48000.0);
        VoiceStepControl control;
        VoiceEvent e = phonemeAt(0, "S");
        e.silentConsonant = which == 0;
        control.singOn = which == 1 ? 2 : 0;
        control.isDroneSection = which == 2;
        voice.applyEvent(e, control);
        EXPECT_TRUE(voice.renderer.consonants.empty()) << which;
    }
}

// With followed frames a phoneme moves the voicing target, the unvoiced flag and the lag, but
// starts no noise, releases none and forces no vowel row. Compare the plain case, where "S" makes
// one call and one release.
TEST(SingerVoiceEvents, FollowingTheLeadOnlySwitchesVoicing)
{
    WatchedVoice voice;
    voice.prepare(48000.0);
    VoiceStepControl control;
    control.followFrames = true;
    VoiceEvent s = phonemeAt(0, "S");
    voice.applyEvent(s, control);
    EXPECT_TRUE(voice.unvoiced);
    EXPECT_EQ(voice.voicingTarget, 0.0f);
    VoiceEvent a = phonemeAt(0, "AA");
    a.lagSamples = 300;
    voice.applyEvent(a, control);
    EXPECT_FALSE(voice.unvoiced);
    EXPECT_EQ(voice.voicingTarget, 1.0f);
    EXPECT_EQ(voice.consonantLag, 300);
    EXPECT_EQ(voice.forcedVowel, -1);
    EXPECT_TRUE(voice.renderer.consonants.empty());
    EXPECT_EQ(voice.renderer.releases, 0);
}

TEST(SingerVoiceNotes, UntiedStartScoopsAndTiedGlideKeepsTheNote)
{
    WatchedVoice voice;
    voice.setSinger(testIdentity(), nullptr);
    voice.prepare(48000.0);
    VoiceStepControl control;
    // A leftover velocity is planted so that the check below proves a fresh start clears it.
    voice.pitchVelocity = 3.0f;
    voice.applyEvent(noteOn(0, 62.0f, true), control); // tied, but nothing sounds: a fresh start
    EXPECT_FLOAT_EQ(voice.pitch, 62.0f - 0.4f);
    EXPECT_EQ(voice.pitchVelocity, 0.0f);
    EXPECT_FALSE(voice.tiedGlide);
    EXPECT_EQ(voice.noteCount, 1);

    voice.applyEvent(phonemeAt(0, "AA"), control);
    // 200 blocks are 6400 samples, about 133 ms, which lets the envelope rise far enough for the
    // next tied note to find a sounding one.
    std::int64_t position = run(voice, control, 0, 200);
    ASSERT_GT(voice.envelope, 0.25f);
    const float noteTime = voice.noteTime;
    const float pitchBefore = voice.pitch;
    ASSERT_TRUE(voice.queueEvent(noteOn(position, 64.0f, true)));
    run(voice, control, position, 1);
    EXPECT_TRUE(voice.tiedGlide);
    // The tied note must not count as a new one: the count stays at 1 and the note time runs on
    // instead of restarting. Only the target moves to 64.
    EXPECT_EQ(voice.noteCount, 1);
    EXPECT_FLOAT_EQ(voice.targetPitch, 64.0f);
    EXPECT_GT(voice.noteTime, noteTime);
    EXPECT_LT(voice.pitch, pitchBefore + 0.5f); // glides, no jump
}

TEST(SingerVoiceRender, SingOnOohSingsRowTenWhateverThePhonemes)
{
    WatchedVoice voice;
    voice.prepare(48000.0);
    VoiceStepControl control;
    control.singOn = 2;
    voice.queueEvent(noteOn(0, 60.0f));
    voice.queueEvent(phonemeAt(0, "IY"));
    voice.queueEvent(phonemeAt(3000, "M"));
    // 150 blocks reach sample 4800, past the "M" at 3000, so both phonemes have been applied when
    // the last control is read.
    run(voice, control, 0, 150);
    EXPECT_GT(voice.renderer.renders, 0);
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(voice.renderer.last.vowelRows[p], 10);
    EXPECT_EQ(voice.renderer.last.vowelWeights[0], 1.0f);
}

TEST(SingerVoiceRender, IdleVoiceWritesZerosAndKeepsItsVibratoRunning)
{
    WatchedVoice voice;
    voice.setSinger(testIdentity(), nullptr);
    voice.prepare(48000.0);
    VoiceStepControl control;
    float out[32];
    // Filled with ones first, so zeros afterwards can only come from the voice writing the block.
    std::fill(out, out + 32, 1.0f);
    const float phase = voice.vibratoPhase;
    control.position = 0;
    voice.render(out, 32, control);
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(voice.renderer.renders, 0);
    EXPECT_EQ(voice.renderer.fricationS, 0.0f);
    // The phase is counted in cycles and wraps at 1. One block of 32 samples adds 32 * rate /
    // 48000 even though the renderer isn't run, so an idle voice doesn't fall out of step with its
    // vibrato.
    const double expected = std::fmod(phase + 32.0 * voice.vibratoRate / 48000.0, 1.0);
    EXPECT_NEAR(voice.vibratoPhase, expected, 1e-6);
    EXPECT_TRUE(voice.isIdle());
}

TEST(SingerVoiceBreaths, OwnBreathsOnlyWithAutoBreathsWhileBreathEventsAlwaysSound)
{
    for (const bool autoBreaths : {false, true})
    {
        SCOPED_TRACE(autoBreaths);
        WatchedVoice voice;
        voice.setSinger(testIdentity(), nullptr);
        voice.prepare(48000.0);
        VoiceStepControl control;
        control.autoBreaths = autoBreaths;
        control.perf.breath = 0.8f;
        voice.queueEvent(noteOn(0, 60.0f));
        voice.queueEvent(phonemeAt(0, "AA"));
        // The next breath is due in seconds, so one second is added for the breath to finish and
        // the sum is turned into blocks: 1500 a second. A due time of 3 s, for example, gives 6000
        // blocks.
        const int blocks = static_cast<int>((voice.nextBreath + 1.0f) * 48000.0f / 32.0f);
        run(voice, control, 0, blocks);
        // Noise type 10 is the one used for breaths. "AA" starts no noise, so the first recorded
        // call, if there is one, isn't the phoneme's.
        const bool breathed = !voice.renderer.consonants.empty() && voice.renderer.consonants[0].noiseType == 10;
        EXPECT_EQ(breathed, autoBreaths);
        if (autoBreaths)
        {
            EXPECT_FLOAT_EQ(voice.renderer.consonants[0].holdMs, 200.0f);
            EXPECT_FLOAT_EQ(voice.renderer.consonants[0].level, 0.8f * 0.5f * voice.identity.breathLevel);
            EXPECT_EQ(voice.breathState, 0); // the cycle came back round
            EXPECT_EQ(voice.breathCount, 1);
        }
    }

    WatchedVoice voice;
    voice.prepare(48000.0);
    VoiceEvent breath;
    breath.kind = VoiceEventKind::Breath;
    breath.breathLevel = 0.3f;
    breath.breathLengthMs = 420.0f;
    breath.variant = 5;
    // A breath event passes its level, length and variant on unchanged, and needs no automatic
    // breaths: the default control is used here.
    voice.applyEvent(breath, VoiceStepControl{});
    ASSERT_EQ(voice.renderer.consonants.size(), 1u);
    EXPECT_EQ(voice.renderer.consonants[0].noiseType, 10);
    EXPECT_FLOAT_EQ(voice.renderer.consonants[0].level, 0.3f);
    EXPECT_FLOAT_EQ(voice.renderer.consonants[0].holdMs, 420.0f);
    EXPECT_EQ(voice.renderer.consonants[0].variant, 5);
    // While a note is voiced a breath event is ignored.
    voice.applyEvent(noteOn(0, 60.0f), VoiceStepControl{});
    voice.applyEvent(phonemeAt(0, "AA"), VoiceStepControl{});
    voice.applyEvent(breath, VoiceStepControl{});
    EXPECT_EQ(voice.renderer.consonants.size(), 1u);
}

// Built once and held until the program ends, so voices in different tests share one bank. Tests
// that count allocations prepare their voice before counting begins, which keeps the building of
// the bank out of their totals.
std::shared_ptr<const SingerSourceBank> developmentBank()
{
    static const std::shared_ptr<const SingerSourceBank> bank = makeDevelopmentBank(2, 11);
    return bank;
}

SingerVoice preparedVoice()
{
    SingerVoice voice;
    voice.prepare(48000.0);
    voice.setSinger(testIdentity(), developmentBank()->singerFor(1, 0));
    return voice;
}

// Two equal voices get the same events, one rendering sound and the other only control. The
// compared values must agree exactly after every block, so a voice can switch between both calls
// without a jump in pitch, envelope, vibrato or breath state.
TEST(SingerVoiceRender, ControlOnlyRenderKeepsTheFullRendersControl)
{
    SingerVoice full = preparedVoice();
    SingerVoice control = preparedVoice();
    VoiceStepControl c;
    c.perf.breath = 0.6f;
    c.autoBreaths = true;
    for (SingerVoice* v : {&full, &control})
    {
        v->queueEvent(noteOn(100, 58.0f));
        v->queueEvent(phonemeAt(100, "AA"));
        v->queueEvent(noteOn(20000, 61.0f, true));
        v->queueEvent(phonemeAt(30000, "S"));
        v->queueEvent(phonemeAt(31000, "IY"));
    }
    float out[32];
    for (std::int64_t position = 0; position < 48000; position += 32)
    {
        c.position = position;
        full.render(out, 32, c);
        control.renderControl(out, 32, c);
        for (float v : out)
            ASSERT_EQ(v, 0.0f);
        ASSERT_EQ(full.f0, control.f0) << position;
        ASSERT_EQ(full.envelope, control.envelope) << position;
        ASSERT_EQ(full.vibratoPhase, control.vibratoPhase);
        ASSERT_EQ(full.vibratoDepth, control.vibratoDepth);
        ASSERT_EQ(full.breathState, control.breathState);
    }
    // Shows that the voices were singing at the end; two silent voices would agree without proving
    // much.
    EXPECT_GT(full.envelope, 0.5f);
}

TEST(SingerVoiceRender, SameIdentityAndEventsGiveTheSameSamples)
{
    std::vector<float> a(32 * 300), b(32 * 300);
    for (std::vector<float>* sink : {&a, &b})
    {
        SingerVoice voice = preparedVoice();
        VoiceStepControl c;
        voice.queueEvent(noteOn(0, 57.0f));
        voice.queueEvent(phonemeAt(0, "AA"));
        voice.queueEvent(phonemeAt(4000, "T"));
        voice.queueEvent(phonemeAt(4800, "OW"));
        run(voice, c, 0, 300, sink->data());
    }
    // Exact equality, not a tolerance: whatever is random in the voice has to follow from its
    // identity and events. The energy check below rules out two silent buffers passing as equal.
    EXPECT_EQ(a, b);
    double energy = 0.0;
    for (float v : a)
        energy += v * v;
    EXPECT_GT(energy, 1.0);
}

TEST(SingerVoiceCapture, HoldsABreathsNoiseAndNothingOfASungVowel)
{
    VoiceStepControl c;
    // The voice adds to its capture as it renders and the reader empties it by setting the count
    // to 0. 32 blocks of 32 samples fill the 1024 places exactly, so reading after each such round
    // loses nothing.
    const auto captured = [&](SingerVoice& voice) {
        voice.captureOn = true;
        voice.captureCount = 0;
        double energy = 0.0;
        std::int64_t position = 0;
        for (int round = 0; round < 8; ++round)
        {
            position = run(voice, c, position, 32);
            EXPECT_EQ(voice.captureCount, 1024);
            for (int i = 0; i < voice.captureCount; ++i)
                energy += voice.capture[static_cast<std::size_t>(i)] * voice.capture[static_cast<std::size_t>(i)];
            voice.captureCount = 0;
        }
        return energy;
    };
    SingerVoice breathing = preparedVoice();
    VoiceEvent breath;
    breath.kind = VoiceEventKind::Breath;
    breath.breathLevel = 0.5f;
    breathing.queueEvent(breath);
    EXPECT_GT(captured(breathing), 1e-4);

    SingerVoice singing = preparedVoice();
    singing.queueEvent(noteOn(0, 57.0f));
    singing.queueEvent(phonemeAt(0, "AA"));
    // Exactly zero, because the capture takes consonant and breath noise only; the sung vowel must
    // not leak into it.
    EXPECT_EQ(captured(singing), 0.0);

    // Past 1024 samples the rest is dropped.
    singing.captureCount = 1000;
    run(singing, c, 0, 1);
    EXPECT_EQ(singing.captureCount, 1024);
}

TEST(SingerVoiceRender, AudioThreadAllocatesNothingAndTakesNoLock)
{
    SingerVoice voice = preparedVoice();
    VoiceStepControl c;
    c.autoBreaths = true;
    c.perf.breath = 0.7f;
    c.tone = 2;
    voice.captureOn = true;
    float out[32];
    // The counting starts after the voice and its bank exist, so setup may allocate but queueing,
    // both kinds of render and the final release may not.
    test::AllocationScope scope;
    test::LockScope locks;
    std::int64_t position = 0;
    for (int round = 0; round < 40; ++round)
    {
        // A round is 100 blocks, or 3200 samples, and its last event lies at 2000. The three
        // events are thus used up before the next round adds more, and the queue never fills.
        voice.queueEvent(noteOn(position + 10, 55.0f + static_cast<float>(round % 5), round % 2 == 1));
        voice.queueEvent(phonemeAt(position + 10, round % 3 == 0 ? "S" : "AA"));
        VoiceEvent breath;
        breath.kind = VoiceEventKind::Breath;
        breath.time = position + 2000;
        voice.queueEvent(breath);
        for (int b = 0; b < 100; ++b, position += 32)
        {
            c.position = position;
            // Alternating the two calls on one voice covers both paths, and the switch between
            // them, in the same run.
            if (b % 2 == 0)
                voice.render(out, 32, c);
            else
                voice.renderControl(out, 32, c);
        }
        voice.captureCount = 0;
    }
    voice.releaseAll();
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.deallocations(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
}

TEST(SingerVoiceRender, FricationOfALongSFadesAfterAFifthOfASecond)
{
    LeadFrameRing ring;
    ring.prepare(4096, 192);
    AnalysisFrame s;
    s.rms = 0.1f;
    s.airRms = 0.1f; // an S twice the reference level, unvoiced
    for (std::int64_t i = 0; i < 400; ++i)
        ring.store(i, s);
    WatchedVoice voice;
    voice.prepare(48000.0);
    VoiceStepControl c;
    c.frames = &ring;
    c.followFrames = true;
    c.referenceLevel = 0.05f;
    std::vector<float> level;
    std::int64_t position = 0;
    for (int b = 0; b < 1500 * 2; ++b)
    {
        position = run(voice, c, position, 1);
        level.push_back(voice.renderer.fricationS);
    }
    // There is one stored level per block, and 48000 / 32 gives 1500 a second, so 0.1 s reads
    // entry 150.
    const auto at = [&](double seconds) { return level[static_cast<std::size_t>(seconds * 1500.0)]; };
    ASSERT_GT(at(0.1), 0.1f);
    EXPECT_FLOAT_EQ(at(0.2), at(0.1));
    // The level holds through 0.2 s, then fades with a time constant of 70 ms counted from about
    // 0.22 s. At 0.29 s it is near exp(-1) = 0.37 of the held level, and at 0.8 s, over eight time
    // constants later, below a thousandth.
    EXPECT_NEAR(at(0.22 + 0.07) / at(0.1), std::exp(-1.0), 0.02);
    EXPECT_LT(at(0.8), 1e-3f * at(0.1));
    EXPECT_GE(voice.renderer.fricationSh, 0.0f);
}

// The rows are given out of order and with equal weights, so the order of the result can only come
// from the tie rule.
TEST(SingerVoiceRender, FollowedVowelsTakeTheThreeLargestRowsWithTiesToTheLowerRow)
{
    LeadFrameRing ring;
    ring.prepare(4096, 192);
    AnalysisFrame vowel;
    vowel.clarity = 0.9f;
    vowel.rms = 0.1f;
    vowel.vowelRows[0] = 5;
    vowel.vowelRows[1] = 3;
    vowel.vowelRows[2] = 12; // above the 11 reference rows: ignored
    vowel.vowelWeights[0] = 0.4f;
    vowel.vowelWeights[1] = 0.4f;
    vowel.vowelWeights[2] = 0.2f;
    for (std::int64_t i = 0; i < 400; ++i)
        ring.store(i, vowel);
    WatchedVoice voice;
    voice.prepare(48000.0);
    VoiceStepControl c;
    c.frames = &ring;
    c.followFrames = true;
    voice.queueEvent(noteOn(0, 60.0f));
    run(voice, c, 0, 1500);
    EXPECT_EQ(voice.vowelRows[0], 3);
    EXPECT_EQ(voice.vowelRows[1], 5);
    EXPECT_EQ(voice.vowelRows[2], 0); // the lowest of the rows left at 0
    // Once row 12 is dropped, 0.4 and 0.4 remain and are scaled to a sum of 1: 0.4 / 0.8 = 0.5
    // each. The tolerance leaves room for weights that approach their goal over the second of
    // rendering.
    EXPECT_NEAR(voice.vowelWeights[0], 0.5f, 1e-3f);
    EXPECT_NEAR(voice.vowelWeights[1], 0.5f, 1e-3f);
    EXPECT_EQ(voice.vowelWeights[2], 0.0f);
    EXPECT_EQ(voice.renderer.last.vowelRows[0], 3);
}

TEST(SingerVoiceRender, ControlOnlyVoiceFallsIdleAfterItsRelease)
{
    SingerVoice voice = preparedVoice();
    VoiceStepControl c;
    voice.queueEvent(noteOn(0, 57.0f));
    voice.queueEvent(phonemeAt(0, "AA"));
    VoiceEvent off;
    off.kind = VoiceEventKind::NoteOff;
    off.time = 9600;
    voice.queueEvent(off);
    float out[32];
    std::int64_t position = 0;
    // A voice is idle before its first note too, so idleness counts only after the note-off at
    // 9600; without that condition the loop could end at once. The limit of one second turns a
    // voice that never falls idle into a failure instead of an endless loop.
    for (; position < 48000 && !(position > 9600 && voice.isIdle()); position += 32)
    {
        c.position = position;
        voice.renderControl(out, 32, c);
    }
    EXPECT_TRUE(voice.isIdle());
    EXPECT_LT(position, 48000);
    EXPECT_EQ(voice.envelope, 0.0f);
}

TEST(SingerVoiceRevoicing, EnvelopeTargetsOneWithASixMillisecondAttack)
{
    LeadInput lead;
    lead.prepare(48000.0, 192);
    SingerVoice voice = preparedVoice();
    VoiceStepControl c;
    c.leadInput = &lead;
    voice.queueEvent(noteOn(0, 57.0f)); // no phoneme: the lead carries its own loudness
    run(voice, c, 0, 9);                // 6 ms
    // 9 blocks are 288 samples, or 6 ms. An envelope of 1 - exp(-3) = 0.950 at that point means a
    // time constant of 2 ms. The next run continues from sample 288, and by about 19 ms the
    // remainder is far below the tolerance.
    EXPECT_NEAR(voice.envelope, 1.0 - std::exp(-3.0), 1e-4);
    run(voice, c, 288, 20);
    EXPECT_NEAR(voice.envelope, 1.0f, 1e-3f);
    EXPECT_FALSE(voice.isIdle());
}

TEST(SingerVoiceRevoicing, ConsonantNoisesStillComeFromTheRendererAndAreCaptured)
{
    LeadInput lead;
    lead.prepare(48000.0, 192);
    SingerVoice voice = preparedVoice();
    VoiceStepControl c;
    c.leadInput = &lead;
    voice.captureOn = true;
    voice.queueEvent(noteOn(0, 57.0f));
    VoiceEvent s = phonemeAt(0, "S");
    // Events of equal time keep the order in which they were queued, so the unvoiced "S" is in
    // force before the breath arrives; a breath during a voiced note would be ignored.
    voice.queueEvent(s);
    VoiceEvent breath;
    breath.kind = VoiceEventKind::Breath;
    breath.breathLevel = 0.6f;
    voice.queueEvent(breath);
    // 30 blocks are 960 samples, which stay below the capture's 1024. The capture therefore holds
    // the whole stretch and its energy can be compared with that of the output.
    std::vector<float> out(32 * 30);
    run(voice, c, 0, 30, out.data());
    double captured = 0.0, heard = 0.0;
    for (int i = 0; i < voice.captureCount; ++i)
        captured += voice.capture[static_cast<std::size_t>(i)] * voice.capture[static_cast<std::size_t>(i)];
    for (float v : out)
        heard += v * v;
    EXPECT_GT(captured, 1e-5);
    EXPECT_NEAR(heard, captured, 1e-3 * captured + 1e-9); // silent lead: only the noises sound
}

// The ratio follows the voice class and is divided by the lead's formant scale, which counts as at
// least 0.5. Results are compared with a base of class 1 and scale 1, so the test doesn't depend
// on the absolute ratio of this singer and lead.
TEST(SingerVoiceRevoicing, FormantRatioIsTheClassOverTheLeadsScaleFlooredAtHalf)
{
    LeadInput lead;
    lead.prepare(48000.0, 192);
    test::feedLead(lead, test::pulseVowelLead(220.0, 24000), test::constantPitch(220.0f));
    // The section's own scale undoes the expected factor, so every case lands on the base ratio
    // well inside the grains' 0.7..1.45 limit.
    const auto ratio = [&](std::uint8_t voiceClass, float leadScale, float factor) {
        SingerVoice voice = preparedVoice();
        VoiceStepControl c;
        c.leadInput = &lead;
        // For class 2 the expected factor is 1.33, so a scale of 1 / 1.33 brings the ratio back to
        // the base. Without this, a factor of 2 would run into the limit and the comparison would
        // say nothing.
        c.formantScale = 1.0f / factor;
        c.voiceClass = voiceClass;
        c.leadFormantScale = leadScale;
        voice.queueEvent(noteOn(8000, 57.0f));
        float out[32];
        for (std::int64_t position = 8000; position < 20000; position += 32)
        {
            c.position = position;
            voice.render(out, 32, c);
        }
        return voice.dsp.formantRatio;
    };
    const float base = ratio(1, 1.0f, 1.0f);
    ASSERT_GT(base, 0.8f);
    ASSERT_LT(base, 1.3f);
    struct Case
    {
        std::uint8_t voiceClass;
        float leadScale;
        float factor;
    };
    // Lead scales 0.5, 0.3 and 0 all expect the factor 2, that is 1 / 0.5. Without the floor, 0.3
    // would give 3.33 and 0 would divide by zero.
    for (const Case c : {Case{0, 1.0f, 1.17f}, Case{2, 1.0f, 1.33f}, Case{1, 1.17f, 1.0f / 1.17f},
                         Case{1, 0.5f, 2.0f}, Case{1, 0.3f, 2.0f}, Case{1, 0.0f, 2.0f}})
        EXPECT_NEAR(ratio(c.voiceClass, c.leadScale, c.factor) / base, 1.0f, 2e-3f)
            << int(c.voiceClass) << " " << c.leadScale;
}

TEST(SingerVoiceRevoicing, RevoicingAllocatesNothing)
{
    LeadInput lead;
    lead.prepare(48000.0, 192);
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f);
    SingerVoice voice = preparedVoice();
    VoiceStepControl c;
    c.leadInput = &lead;
    c.pitchFollow = 0.5f;
    c.shout = 1.0f;
    voice.queueEvent(noteOn(0, 57.0f));
    voice.queueEvent(phonemeAt(2000, "T"));
    float out[32];
    test::AllocationScope scope;
    test::LockScope locks;
    for (std::int64_t position = 0; position < 48000; position += 32)
    {
        // The lead gets its block and marks its pitch before the voice renders the same stretch,
        // so the voice finds that input in place. Both steps run inside the counting scopes, so
        // the lead is held to the same rule as the voice.
        lead.push(tone.data() + position, 32);
        lead.markPitch();
        c.position = position;
        voice.render(out, 32, c);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
}

} // namespace
} // namespace torvalune
