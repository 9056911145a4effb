/*
 * Plays a synthetic captured take through the engine and checks that frames, segments, breaths and
 * phonemes arrive when they should. The take is built with recognisable values, handed to the
 * engine, and then followed by stepping the harness while its playhead stands for the host
 * transport. Two conversions in the fixture link the time scales: performance samples to engine
 * samples, and the engine's expected position back to the start of the last step. Seeks, small
 * drifts, phrase gaps and a stopped transport are tested one by one, followed by complete runs
 * that render audio and record every phoneme.
 */
#include "engine/core/EngineHarness.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace torvalune {
namespace {

using Access = EngineTestAccess;

constexpr std::uint8_t kAh = 4;
constexpr std::uint8_t kT = 37;

struct PhraseSpan
{
    double start, end; // seconds
};

// A learned take: frames whose f0 is 100 + their index, a phoneme every 0.1 s inside the
// phrases, one note and one take segment every 0.3 s of them (the chord changing on every other).
std::unique_ptr<CapturedPerformance> learnedTake(double rate, const std::vector<PhraseSpan>& phrases, double seconds)
{
    auto p = test::framedTake(rate, seconds, [](std::int64_t k) {
        AnalysisFrame f;
        // The pitch encodes the frame index, so frame 250 reads 350 and a value read back from the
        // ring tells which frame it came from.
        f.f0 = 100.0f + static_cast<float>(k);
        f.clarity = 0.9f;
        f.rms = 0.1f;
        f.note = 60;
        return f;
    });
    VocalAnalysis& a = p->analysis;
    const std::int32_t pitches[] = {60, 64, 67, 65, 62, 59};
    // Counts notes across all phrases and is not reset between them, so the pitch cycle and the
    // chord pattern run on through the gaps.
    std::int32_t n = 0;
    for (std::size_t i = 0; i < phrases.size(); ++i)
    {
        const auto start = static_cast<std::int64_t>(phrases[i].start * rate);
        const auto end = static_cast<std::int64_t>(phrases[i].end * rate);
        Phrase phrase;
        phrase.index = static_cast<std::int32_t>(i);
        phrase.start = start;
        phrase.end = end;
        a.phrases.push_back(phrase);
        // Spans are half-open: at 48000 Hz a phrase from 0.2 to 1.2 s gets ten events 4800 samples
        // apart, the last one at 1.1 s.
        for (std::int64_t t = start; t < end; t += static_cast<std::int64_t>(0.1 * rate))
        {
            PhonemeEvent e;
            e.index = static_cast<std::int32_t>(a.events.size());
            // Even indices get kT and odd ones kAh, so events 2k and 2k + 1 form one syllable. The
            // test of the humanised times relies on this pairing.
            e.phoneme = a.events.size() % 2 == 0 ? kT : kAh;
            e.start = t;
            // Events 0, 3, 6 and so on carry no strength. For the vowels among them the
            // humanisation test expects a level of 0.7 instead.
            e.strength = a.events.size() % 3 == 0 ? 0.0f : 0.8f;
            a.events.push_back(e);
        }
        for (std::int64_t t = start; t < end; t += static_cast<std::int64_t>(0.3 * rate), ++n)
        {
            SungNote note;
            note.start = t;
            // The length is not cut at the end of the phrase: in a phrase of 1 s the fourth note
            // starts at 0.9 s and ends 0.2 s after the phrase.
            note.length = static_cast<std::int32_t>(0.3 * rate);
            note.pitch = pitches[n % 6];
            note.level = 0.7f;
            p->harmonyNotes.push_back(note);
            TakeSegment segment;
            segment.start = t;
            segment.end = t + note.length;
            // The first chord field goes 0, 0, 7, 7 and repeats. It changes at each even n, which
            // is where the chordChanged flag below is set, so the two lines must be altered
            // together.
            segment.chord = Chord{n % 4 < 2 ? 0 : 7, 0, -1, 0.9f};
            segment.leadPitch = note.pitch;
            segment.noteOnset = 1;
            segment.chordChanged = n % 2 == 0 ? 1 : 0;
            segment.voicing = Voicing{72, 67, 64, 48};
            // All takes get identical segments, so a test may compare against the first take
            // whichever one is sung.
            for (ArrangedTake& take : p->takes)
                take.segments.push_back(segment);
        }
    }
    return p;
}

// An engine singing a learned take: CAPTURED, choir singers as voice source, transport playing.
struct LearnedTakeTest : ::testing::Test
{
    test::EngineHarness harness;
    ChoirEngine& engine = *harness.engine;

    void SetUp() override
    {
        // These go into harness.settings and no step is run, so a test can still change settings
        // and choose the host time before the engine sees anything.
        harness.settings.source = 1;
        harness.settings.mode = 0;
        harness.settings.voiceSource = 1;
        harness.settings.key = 0;
        harness.settings.drone = 0;
    }
    void install(std::unique_ptr<CapturedPerformance> p, std::int64_t hostTime)
    {
        // The host time is set before the take is handed over, so the first step with it already
        // starts there. Ownership passes to the engine; tests read the take back through
        // engine.performance() once steps have run.
        harness.playhead.timeSamples = hostTime;
        engine.setPerformance(std::move(p));
    }
    // The engine time of a performance sample once the host runs steadily (ratio r).
    double engineTime(double x) const
    {
        // Performance samples per engine sample. For a take at 44100 Hz in an engine at 48000 Hz
        // this is 0.91875, so sample 44100 lies 48000 engine samples after the start.
        const double r = engine.performance()->sampleRate / engine.sampleRate();
        return x / r + static_cast<double>(engine.performance()->hostStart - Access::hostOffset(engine));
    }
    // The performance position the last step began at.
    double stepStartPos() const
    {
        const double r = engine.performance()->sampleRate / engine.sampleRate();
        // The expected position has already been moved to the next step, so one step is taken off,
        // converted to performance samples. With equal rates and a step of 128, 12800 gives 12672.
        return Access::expectedPos(engine) - Access::stepSize(engine) * r;
    }
};

TEST_F(LearnedTakeTest, FramesLandInTheRingAtTheirEngineTime)
{
    // The second rate differs from the engine's, so the check also covers the conversion between
    // the two time scales.
    for (const double rate : {48000.0, 44100.0})
    {
        install(learnedTake(rate, {{0.2, 1.8}}, 2.0), 0);
        for (int i = 0; i < 300; ++i)
            harness.step();
        ASSERT_TRUE(Access::takePlaying(engine));
        const double end = Access::expectedPos(engine);
        const std::int32_t hop = engine.performance()->analysis.hop;
        // Goes back from a frame safely behind the current position towards the first one, trying
        // every seventh. A frame written at the wrong time would return the pitch of a neighbour,
        // which differs by at least 1.
        for (auto k = static_cast<std::int64_t>(end / hop) - 1; k >= 0; k -= 7)
        {
            const auto t = static_cast<std::int64_t>(std::llround(engineTime(static_cast<double>(k * hop))));
            EXPECT_EQ(Access::frameRing(engine).frameAt(t).f0, 100.0f + static_cast<float>(k)) << rate << " frame " << k;
        }
    }
}

TEST_F(LearnedTakeTest, SeekInsideAPhraseStartsAtTheNextEventsAndCountsTheChordChanges)
{
    harness.settings.mode = 1;
    install(learnedTake(48000.0, {{0.2, 3.8}}, 4.0), 48000); // about 1.0 s in
    harness.step();
    ASSERT_TRUE(Access::tracking(engine));
    const CapturedPerformance& p = *engine.performance();
    // The bounds only make sure that the seek landed near 1 s. The expected cursor is then worked
    // out from the actual start of the step.
    const double u = stepStartPos();
    ASSERT_GT(u, 0.8 * 48000);
    ASSERT_LT(u, 1.1 * 48000);
    std::uint64_t firstSegment = 0;
    const auto& segments = p.takes[0].segments;
    // The start of the step is cut to a whole sample, so a segment beginning on that very sample
    // still counts as the next one. Segments start at 9600, 24000, 38400 and 52800; from a
    // position near 48000 the next is number 3.
    while (static_cast<double>(segments[firstSegment].start) < std::trunc(u))
        ++firstSegment;
    EXPECT_EQ(Access::nextSegment(engine), firstSegment);
    std::int32_t changes = 0;
    // Counting begins at 1, because the first segment opens the take and its flag is not a change.
    // With segment 3 next, segments 1 and 2 contribute 0 + 1 = 1.
    for (std::uint64_t j = 1; j < firstSegment; ++j)
        changes += segments[j].chordChanged;
    EXPECT_EQ(Access::chordChanges(engine), changes);
    EXPECT_EQ(Access::leadPitch(engine), -1) << "the segment sounding at the seek is not sung";
    EXPECT_EQ(Access::currentNotes(engine).count[0], 0);

    // Runs until the cursor moves, which is the step that starts the segment. Only then may the
    // choir hold notes and the lead pitch be that of the segment.
    while (Access::nextSegment(engine) == firstSegment)
        harness.step();
    EXPECT_EQ(Access::leadPitch(engine), segments[firstSegment].leadPitch);
    EXPECT_GT(Access::currentNotes(engine).count[0], 0);
}

TEST_F(LearnedTakeTest, DriftUpToTwoHopsIsAbsorbedAndThreeSeek)
{
    install(learnedTake(48000.0, {{0.2, 3.8}}, 4.0), 24000);
    for (int i = 0; i < 40; ++i)
        harness.step();
    struct Case
    {
        std::int64_t jump;
        bool seeks;
    };
    // A hop is 192 samples here, so the limit lies between 384 and 576. The first two jumps cancel
    // each other, which puts the host back in line before the larger ones are tried.
    for (const Case c : {Case{2 * 192, false}, Case{-2 * 192, false}, Case{3 * 192, true}, Case{-3 * 192, true}})
    {
        const double before = Access::expectedPos(engine);
        harness.playhead.timeSamples += c.jump;
        harness.step();
        // Both rates are equal, so a step moves the position by its own size. An absorbed jump
        // leaves no trace in the position, while a seek adds the whole jump.
        const double expected = before + (c.seeks ? static_cast<double>(c.jump) : 0.0) + Access::stepSize(engine);
        EXPECT_DOUBLE_EQ(Access::expectedPos(engine), expected) << c.jump;
        harness.step();
    }
}

TEST_F(LearnedTakeTest, PhraseGapsBreatheExceptAfterTheLastPhrase)
{
    install(learnedTake(48000.0, {{0.6, 1.4}, {2.0, 2.6}, {3.0, 3.4}}, 4.0), 0);
    std::vector<double> breathsAt;
    std::int32_t breaths = Access::breathCounter(engine);
    // The performance can still be null before the first step, so this is tested before the
    // expected position is used.
    while (engine.performance() == nullptr || Access::expectedPos(engine) < 4.0 * 48000)
    {
        harness.step();
        // The counter is compared once per step, and the time noted is where that step began,
        // which is why the checks below allow 0.01 s.
        if (Access::breathCounter(engine) != breaths)
        {
            breaths = Access::breathCounter(engine);
            breathsAt.push_back(stepStartPos() / 48000.0);
        }
    }
    // The first phrase is 0.6 s away at the start, far enough for a breath. The gaps add one each
    // at 1.4 and 2.6 s, and the end of the last phrase at 3.4 s adds none.
    ASSERT_EQ(breathsAt.size(), 3u) << "the first breath and one per gap";
    EXPECT_LT(breathsAt[0], 0.1);
    EXPECT_NEAR(breathsAt[1], 1.4, 0.01);
    EXPECT_NEAR(breathsAt[2], 2.6, 0.01);
}

TEST_F(LearnedTakeTest, FirstBreathOnlyWhenThePhraseIsMoreThanPointFourFiveSecondsAhead)
{
    install(learnedTake(48000.0, {{3.5, 3.9}}, 4.0), 0);
    harness.step();
    ASSERT_TRUE(Access::tracking(engine));
    EXPECT_EQ(Access::breathCounter(engine), 1);
    const double phrase = 3.5 * 48000;
    std::int32_t queued = 0;
    for (int v = 0; v < kSlotCount; ++v)
    {
        const SingerVoice& voice = Access::voice(engine, v);
        for (std::int32_t i = 0; i < voice.eventCount; ++i)
        {
            const VoiceEvent& e = voice.events[static_cast<std::size_t>(i)];
            if (e.kind != VoiceEventKind::Breath)
                continue;
            ++queued;
            // Breath events are spread over the 1.1 s before the phrase and shifted by the
            // lookahead, like everything that is queued. One sample of slack at the lower end
            // allows for rounding.
            EXPECT_GE(static_cast<double>(e.time), engineTime(phrase - 1.1 * 48000) + Access::lookahead(engine) - 1);
            EXPECT_LE(static_cast<double>(e.time), engineTime(phrase) + Access::lookahead(engine));
        }
    }
    EXPECT_GT(queued, 0);

    // A seek 0.3 s before the phrase: no breath.
    const std::int32_t before = Access::breathCounter(engine);
    // Moves the host by the distance from the start of the last step to 0.3 s before the phrase.
    // The next step begins one step size beyond that, still more than 0.25 s ahead, as the check
    // after it confirms.
    harness.playhead.timeSamples += static_cast<std::int64_t>(phrase - 0.3 * 48000 - stepStartPos());
    harness.step();
    EXPECT_LT(stepStartPos(), phrase - 0.25 * 48000);
    EXPECT_EQ(Access::breathCounter(engine), before);
}

TEST_F(LearnedTakeTest, StoppedTransportReleasesTheVoicesAndWritesDefaultFrames)
{
    install(learnedTake(48000.0, {{0.1, 1.9}}, 2.0), 0);
    for (int i = 0; i < 200; ++i)
        harness.step();
    // Makes sure the choir was singing, since the checks for silence below would otherwise pass on
    // an engine that never started.
    ASSERT_GE(Access::leadPitch(engine), 0);
    harness.playhead.isPlaying = 0;
    harness.step();
    EXPECT_FALSE(Access::takePlaying(engine));
    EXPECT_FALSE(Access::tracking(engine));
    for (int v = 0; v < kSlotCount; ++v)
        EXPECT_EQ(Access::slotNote(engine, v), -1);
    // A step is shorter than a hop of 192 samples, so a single step may write no frame at all.
    for (int i = 0; i < 3; ++i) // at least one frame boundary
        harness.step();
    // Asking for a time far in the future returns the newest frame. Frames of the take have a
    // pitch of at least 100, so 0 cannot be a leftover.
    EXPECT_EQ(Access::frameRing(engine).frameAt(INT64_MAX / 2).f0, 0.0f) << "the newest frame is a default one";
}

// A whole take sung by a few singers per section on an engine that renders: every slot's notes
// are among its section's current notes, phonemes reach every singer, the output stays finite
// and the same run gives the same events.
TEST(LearnedTakeEndToEnd, AFewSingersSingTheArrangedTakeThrough)
{
    // Each call builds its own harness and take, so the second run starts from the same state and
    // its list of notes can be compared entry by entry.
    auto run = []() {
        test::EngineHarness harness;
        harness.settings.source = 1;
        harness.settings.mode = 1;
        harness.settings.voiceSource = 1;
        harness.settings.key = 0;
        harness.settings.people = 8;
        ChoirEngine& engine = *harness.engine;
        engine.setPerformance(learnedTake(48000.0, {{0.2, 1.2}, {1.5, 2.4}}, 2.6));
        engine.startPhonemeRecording(8192);
        std::vector<std::int32_t> trace;
        // The lead input is silent, so the sound that is measured comes from the take and not from
        // live singing.
        std::vector<float> lead(static_cast<std::size_t>(Access::stepSize(engine)), 0.0f);
        std::array<std::vector<float>, ChoirEngine::kChannelCount> out;
        std::array<float*, ChoirEngine::kChannelCount> pointers{};
        for (std::size_t c = 0; c < out.size(); ++c)
        {
            out[c].assign(lead.size(), 0.0f);
            pointers[c] = out[c].data();
        }
        double energy = 0.0;
        std::int32_t checked = 0;
        // With steps of 128 samples these are 750 + 150 = 900 steps, or 2.4 s, exactly up to the
        // end of the second phrase.
        for (int step = 0; step < 2 * 48000 / 128 + 150; ++step)
        {
            harness.process(lead.data(), Access::stepSize(engine), pointers.data());
            for (const float x : out[0])
            {
                EXPECT_TRUE(std::isfinite(x));
                energy += static_cast<double>(x) * x;
            }
            const PartNotes& notes = Access::currentNotes(engine);
            for (int v = 0; v < kSlotCount; ++v)
            {
                const std::int32_t note = Access::slotNote(engine, v);
                if (note < 0)
                    continue;
                const auto s = static_cast<std::size_t>(v / kSingersPerSection);
                const auto* begin = notes.notes[s].begin();
                // Only the first count[s] entries of a section are current, so the search stops
                // there and does not accept a value left beyond them.
                EXPECT_NE(std::find(begin, begin + notes.count[s], static_cast<std::int8_t>(note)), begin + notes.count[s])
                    << "slot " << v << " step " << step;
                ++checked;
                trace.push_back(note);
            }
        }
        // Guards against a run in which no slot ever held a note and the membership check was
        // never reached.
        EXPECT_GT(checked, 1000);
        EXPECT_GT(energy, 0.0);
        std::array<std::int32_t, kSlotCount> phonemes{};
        for (const RecordedPhoneme& r : engine.recordedNotes())
            ++phonemes[static_cast<std::size_t>(r.slot)];
        std::int32_t singers = 0;
        for (int v = 0; v < kSlotCount; ++v)
        {
            if (!Access::slotEnabled(engine, v))
                continue;
            ++singers;
            // Each enabled singer must get each event exactly once. The phrases hold 10 and 9
            // events, so every such slot counts 19.
            EXPECT_EQ(phonemes[static_cast<std::size_t>(v)],
                      static_cast<std::int32_t>(engine.performance()->analysis.events.size())) << "slot " << v;
        }
        EXPECT_GT(singers, 3);
        EXPECT_LT(singers, 40);
        return trace;
    };
    EXPECT_EQ(run(), run());
}


// On a running engine every phoneme of the take reaches every enabled singer at its nominal time
// plus the lookahead plus that singer's humanised offset: a consonant's own onset, a vowel its
// syllable's onset and vowel delay. Nothing is pushed here: the events lie 0.1 s apart.
TEST_F(LearnedTakeTest, PhonemesLandAtTheirHumanisedTimesOnARunningEngine)
{
    install(learnedTake(48000.0, {{0.2, 2.2}}, 2.6), 0);
    // Recording starts before the first block so that no phoneme is missed; the counts at the end
    // depend on it.
    engine.startPhonemeRecording(65536);
    harness.run(std::vector<float>(static_cast<std::size_t>(2.6 * 48000), 0.0f), 512);

    const auto& events = engine.performance()->analysis.events;
    StageSnapshot shown;
    engine.readSnapshot(shown);
    // Each T begins a syllable whose vowel follows: the first vowel sang syllable `first`.
    const auto vowels = static_cast<std::int32_t>(std::count_if(events.begin(), events.end(),
                                                                [](const PhonemeEvent& e) { return e.phoneme == kAh; }));
    // The syllable number feeds the humanisation, so the engine's own count has to be recovered.
    // The 20 events hold 10 vowels; if the count stands at 10 after the run, the first vowel was
    // syllable 1.
    const std::int32_t first = shown.syllableCount - vowels + 1;
    const double rate = engine.sampleRate();
    // Milliseconds to whole samples, rounded to nearest, so 10 ms become 480 at 48000 Hz. The
    // times are compared exactly, so this rounding must match the engine's.
    const auto ms = [&](float offset) { return static_cast<std::int64_t>(std::rint(offset * 0.001 * rate)); };

    std::array<std::int32_t, kSlotCount> placed{};
    std::int32_t differing = 0;
    for (const RecordedPhoneme& r : engine.recordedNotes())
    {
        // The number is used as an index on the next lines, so a bad one has to stop the test
        // here.
        ASSERT_GE(r.number, 0);
        ASSERT_LT(static_cast<std::size_t>(r.number), events.size());
        const PhonemeEvent& e = events[static_cast<std::size_t>(r.number)];
        const SingerIdentity& id = engine.identities().slot(r.slot);
        const SectionPerformance& perf = Access::sectionPerformance(engine, r.slot / kSingersPerSection);
        std::int64_t offset = 0;
        if (e.phoneme == kT)
            offset = ms(consonantTiming(id, perf, static_cast<std::uint32_t>(r.number), kT).onsetMs);
        else
        {
            // Halving the event number gives the syllable within the take: event 7 belongs to
            // syllable first + 3.
            const auto syllable = static_cast<std::uint32_t>(first + r.number / 2);
            const float level = e.strength > 0.0f ? e.strength : 0.7f;
            // A vowel adds half of the singer's vowel delay, scaled by the section's human amount,
            // to the timing of the note. Both are summed in milliseconds and rounded once, since
            // rounding them separately could be a sample off.
            offset = ms(noteHumanisation(id, perf, syllable, level, false).timingMs + perf.human * id.vowelDelayMs * 0.5f);
        }
        const auto nominal = std::llrint(engineTime(static_cast<double>(e.start)));
        EXPECT_EQ(r.time, nominal + Access::lookahead(engine) + offset) << "slot " << r.slot << ", phoneme " << r.number;
        differing += offset != 0 ? 1 : 0;
        ++placed[static_cast<std::size_t>(r.slot)];
    }
    // If no singer had an offset, the comparison above would also pass on an engine that ignores
    // the humanisation.
    EXPECT_GT(differing, 0) << "the singers are humanised";
    for (int v = 0; v < kSlotCount; ++v)
        EXPECT_EQ(placed[static_cast<std::size_t>(v)], Access::slotEnabled(engine, v) ? static_cast<std::int32_t>(events.size()) : 0)
            << "slot " << v;
}

} // namespace
} // namespace torvalune
