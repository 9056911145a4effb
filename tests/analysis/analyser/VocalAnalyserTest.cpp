/*
 * Runs the whole analyser on synthetic voice signals and checks pitch, notes, phonemes, activity
 * and formants against the way the signals were built. Samples enter in blocks and results leave
 * through a sink; one sink records the calls and checks their order, another counts them without
 * allocating. The analyser has to be prepared first and keeps its state between blocks, so results
 * must not depend on how the input is cut. At 48 kHz a hop is 192 samples, so seconds times 250
 * give a frame index.
 */
#include "analysis/analyser/VocalAnalyser.h"

#include "analysis/fixtures/SyntheticVoice.h"
#include "settings/PhonemeTable.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace torvalune {
namespace {

using test::SyntheticVoice;

// Records everything, with the order of the calls inside each hop.
struct RecordingSink : AnalyzerSink
{
    struct Activity
    {
        std::int64_t sample;
        bool active;
    };
    VocalAnalysis analysis;
    CollectorSink collector{analysis};
    std::vector<Activity> activities;
    bool orderBroken = false;
    // True at a hop boundary: a frame sets it, a phoneme or note clears it. It starts true so that
    // activity in the first hop is accepted.
    bool frameSeenLast = true;

    void frame(std::uint64_t k, const AnalysisFrame& f) override
    {
        collector.frame(k, f);
        frameSeenLast = true;
    }
    void phoneme(const PhonemeEvent& e) override { collector.phoneme(e); frameSeenLast = false; }
    void note(std::int64_t s, std::int32_t p, bool j, float l) override
    {
        collector.note(s, p, j, l);
        frameSeenLast = false;
    }
    void activity(std::int64_t s, bool a) override
    {
        // A phoneme or note since the last frame means that activity came too late in its hop.
        // Once raised, the flag stays set.
        orderBroken |= !frameSeenLast; // activity comes first in a hop
        activities.push_back({s, a});
    }
};

// Counts calls only; allocates nothing.
struct CountingSink final : AnalyzerSink
{
    std::uint64_t frames = 0, phonemes = 0, notes = 0, activities = 0;
    void frame(std::uint64_t, const AnalysisFrame&) override { ++frames; }
    void phoneme(const PhonemeEvent&) override { ++phonemes; }
    void note(std::int64_t, std::int32_t, bool, float) override { ++notes; }
    void activity(std::int64_t, bool) override { ++activities; }
};

// A new analyser per call keeps results independent, so two of them can be compared. The block
// must be above 0, because the loop advances by it.
RecordingSink analyse(const std::vector<float>& x, double rate, std::int32_t block = 4096)
{
    VocalAnalyser analyser;
    analyser.prepare(rate);
    RecordingSink sink;
    // The last block is cut to what is left: 48000 samples make eleven blocks of 4096 and one of
    // 2944.
    for (std::size_t at = 0; at < x.size(); at += static_cast<std::size_t>(block))
        analyser.process(x.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(block, x.size() - at)), &sink);
    return sink;
}

// A short phrase: two vowels with a sibilant between them, a pause, a glide and a third vowel.
std::vector<float> phrase(double rate)
{
    // The parts add up to 2.84 s, which is 710 hops at 48 kHz.
    SyntheticVoice v(rate);
    v.silence(0.2);
    v.vowel(0.5, 150.0, 730, 1090, 2440, 0.5);
    v.noise(0.09, 4000.0, 0.3);
    v.vowel(0.4, 165.0, 530, 1840, 2480, 0.6);
    v.silence(0.35);
    v.sine(0.5, 220.0, 262.0, 0.3);
    v.vowel(0.4, 196.0, 640, 1190, 2390, 0.5);
    v.silence(0.4);
    return v.samples();
}

TEST(VocalAnalyser, PreparesForTheRate)
{
    struct Case
    {
        double rate;
        std::int32_t hop, latency, decimation;
        double decimatedRate;
    };
    // A hop is a 250th of a second and the latency 90 ms, both rounded to whole samples: at 22050
    // Hz, 88.2 becomes 88 and 1984.5 becomes 1985. Decimation divides by a whole number, so the
    // reduced rate need not be 16 kHz: 44100 / 3 is 14700.
    for (const Case c : {Case{48000.0, 192, 4320, 3, 16000.0}, Case{44100.0, 176, 3969, 3, 14700.0},
                         Case{96000.0, 384, 8640, 6, 16000.0}, Case{22050.0, 88, 1985, 1, 22050.0}})
    {
        VocalAnalyser analyser;
        analyser.prepare(c.rate);
        EXPECT_EQ(analyser.hop(), c.hop) << c.rate;
        EXPECT_EQ(analyser.latency(), c.latency) << c.rate;
        EXPECT_EQ(analyser.lookahead(), 5 * c.hop) << c.rate;
        EXPECT_EQ(analyser.decimation(), c.decimation) << c.rate;
        EXPECT_DOUBLE_EQ(analyser.decimatedRate(), c.decimatedRate) << c.rate;
    }
    VocalAnalyser bad;
    // A rate that is not a number ends up with the same hop as 48 kHz.
    bad.prepare(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(bad.hop(), 192);
}

TEST(VocalAnalyser, FirstFrameComesWithTheFifthHop)
{
    VocalAnalyser analyser;
    analyser.prepare(48000.0);
    CountingSink sink;
    const std::vector<float> zeros(192 * 5, 0.0f);
    // One sample short of five hops gives no frame. The single sample in the next call completes
    // the fifth hop, so the partial hop must have been kept.
    analyser.process(zeros.data(), 192 * 5 - 1, &sink);
    EXPECT_EQ(sink.frames, 0u);
    analyser.process(zeros.data(), 1, &sink);
    EXPECT_EQ(sink.frames, 1u);

    VocalAnalyser unprepared; // does nothing rather than crash
    unprepared.process(zeros.data(), 960, &sink);
    EXPECT_EQ(sink.frames, 1u);
}

TEST(VocalAnalyser, SineGivesItsPitchAndNote)
{
    SyntheticVoice v(48000.0);
    v.silence(0.2);
    v.sine(0.8, 220.0, 220.0, 0.3);
    v.sine(0.6, 246.94, 246.94, 0.3); // a step up to B3 without a new attack
    v.silence(0.3);
    const RecordingSink sink = analyse(v.samples(), 48000.0);
    const VocalAnalysis& a = sink.analysis;

    for (double t : {0.5, 0.8})
    {
        // These are frames 125 and 200, both inside the 220 Hz tone, which lasts from 0.2 s to 1.0
        // s.
        const AnalysisFrame& f = a.frames[static_cast<std::size_t>(t * 250.0)];
        EXPECT_NEAR(f.f0, 220.0f, 1.0f) << t;
        EXPECT_GT(f.clarity, 0.9f);
        EXPECT_EQ(f.note, 57);
        EXPECT_NEAR(f.pitchDeviation, 0.0f, 5.0f);
    }
    EXPECT_NEAR(a.frames[300].f0, 246.94f, 1.5f);

    ASSERT_EQ(a.notes.size(), 2u);
    EXPECT_EQ(a.notes[0].pitch, 57);
    // The start may be off by up to 5 hops, or 20 ms.
    EXPECT_NEAR(static_cast<double>(a.notes[0].start), 0.2 * 48000.0, 5 * 192.0);
    EXPECT_EQ(a.notes[0].joined, 0);
    EXPECT_EQ(a.notes[1].pitch, 59);
    EXPECT_EQ(a.notes[1].joined, 1);
    EXPECT_NEAR(static_cast<double>(a.notes[1].start), 1.0 * 48000.0, 6 * 192.0);
    EXPECT_GT(a.notes[1].length, 0); // ended by the silence
}

TEST(VocalAnalyser, NonFiniteSamplesActAsZeroAndLoudOnesAreClamped)
{
    SyntheticVoice v(48000.0);
    v.silence(0.1);
    v.sine(0.3, 300.0, 300.0, 0.3);
    std::vector<float> clean = v.samples();
    std::vector<float> dirty = clean;
    for (std::size_t i : {std::size_t{100}, std::size_t{5000}, std::size_t{9000}})
    {
        // The comparison signal holds the values expected to be substituted: 0 for infinity and
        // NaN here, 8 and -8 for the loud samples below.
        clean[i] = 0.0f;
        dirty[i] = i == 5000 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    }
    clean[12000] = 8.0f;
    dirty[12000] = 1.0e6f;
    clean[12001] = -8.0f;
    dirty[12001] = -50.0f;
    const VocalAnalysis a = analyse(clean, 48000.0).analysis;
    const VocalAnalysis b = analyse(dirty, 48000.0).analysis;
    ASSERT_EQ(a.frames.size(), b.frames.size());
    // A byte comparison allows no rounding difference at all. Equal bytes could still both hold
    // NaN, hence the finite check after it.
    EXPECT_EQ(std::memcmp(a.frames.data(), b.frames.data(), a.frames.size() * sizeof(AnalysisFrame)), 0);
    for (const AnalysisFrame& f : b.frames)
        ASSERT_TRUE(std::isfinite(f.rms) && std::isfinite(f.f1) && std::isfinite(f.loudness));
}

TEST(VocalAnalyser, GateReportsActivityOnceEachWay)
{
    SyntheticVoice silent(48000.0);
    silent.silence(1.0);
    const RecordingSink quiet = analyse(silent.samples(), 48000.0);
    // Silence does not open the gate, and a gate that never opened reports no closing either.
    EXPECT_TRUE(quiet.activities.empty());
    EXPECT_TRUE(quiet.analysis.notes.empty());

    SyntheticVoice v(48000.0);
    v.silence(0.2);
    v.vowel(0.5, 150.0, 730, 1090, 2440, 0.5);
    v.silence(1.0);
    const RecordingSink sink = analyse(v.samples(), 48000.0);
    ASSERT_EQ(sink.activities.size(), 2u);
    EXPECT_TRUE(sink.activities[0].active);
    EXPECT_NEAR(static_cast<double>(sink.activities[0].sample), 0.2 * 48000.0, 4 * 192.0);
    // The vowel ends at sample 33600; 62 hops of 192 samples later is 45504, about 0.95 s.
    EXPECT_FALSE(sink.activities[1].active);
    // Closed for the hold time (62 hops) after the vowel ended.
    EXPECT_NEAR(static_cast<double>(sink.activities[1].sample), 0.7 * 48000.0 + 62 * 192.0, 6 * 192.0);
    EXPECT_FALSE(sink.orderBroken);

    const VocalAnalysis& a = sink.analysis;
    // At 1.2 s the gate has closed, so the frame has no loudness and no note, and it points to the
    // final silence event.
    EXPECT_EQ(a.frames[static_cast<std::size_t>(1.2 * 250)].loudness, 0.0f);
    EXPECT_EQ(a.frames[static_cast<std::size_t>(1.2 * 250)].note, -1);
    ASSERT_FALSE(a.events.empty());
    EXPECT_EQ(a.events.back().phoneme, 0); // SIL committed after the vowel
    EXPECT_EQ(a.frames[static_cast<std::size_t>(1.2 * 250)].eventIndex, a.events.back().index);
}

TEST(VocalAnalyser, FormantFilteredPulsesGiveTheirVowels)
{
    struct Case
    {
        double f1, f2, f3;
        std::uint8_t row;
    };
    for (const Case c : {Case{730, 1090, 2440, 0}, Case{270, 2290, 3010, 7}, Case{530, 1840, 2480, 4},
                         Case{300, 870, 2240, 10}})
    {
        SyntheticVoice v(48000.0);
        v.silence(0.2);
        v.vowel(0.8, 140.0, c.f1, c.f2, c.f3, 0.5);
        v.silence(0.3);
        const VocalAnalysis a = analyse(v.samples(), 48000.0).analysis;
        int matching = 0;
        // Leaves out the first 0.2 s and the last 0.1 s of the vowel. That gives frames 100 to
        // 224, 125 in all, of which at least 101 must match.
        const int first = static_cast<int>(0.4 * 250), last = static_cast<int>(0.9 * 250);
        for (int k = first; k < last; ++k)
            matching += a.frames[static_cast<std::size_t>(k)].vowelRows[0] == c.row ? 1 : 0;
        EXPECT_GT(matching, (last - first) * 8 / 10) << "row " << int(c.row);
        // The streaming event is dated at the onset, before the smoothed formants settle; the
        // capture analysis decides its vowel from the frames later.
        bool vowelEvent = false;
        for (const PhonemeEvent& e : a.events)
            vowelEvent |= e.phonemeClass == static_cast<std::uint8_t>(PhonemeClass::Vowel);
        EXPECT_TRUE(vowelEvent) << "row " << int(c.row);
    }
}

TEST(VocalAnalyser, NoiseBurstBetweenVowelsIsAnUnvoicedConsonant)
{
    SyntheticVoice v(48000.0);
    v.silence(0.2);
    v.vowel(0.4, 150.0, 730, 1090, 2440, 0.5);
    const std::int64_t burst = v.position();
    v.noise(0.1, 4000.0, 0.3);
    v.vowel(0.4, 150.0, 730, 1090, 2440, 0.5);
    v.silence(0.3);
    const VocalAnalysis a = analyse(v.samples(), 48000.0).analysis;
    bool found = false;
    for (const PhonemeEvent& e : a.events)
    {
        const auto cls = phonemeInfo(e.phoneme).phonemeClass;
        // The event may start up to 4 hops before the noise, but must start before its 4800
        // samples are over. Any of the three classes is accepted.
        if (e.start >= burst - 4 * 192 && e.start < burst + 4800
            && (cls == PhonemeClass::Sibilant || cls == PhonemeClass::Fricative || cls == PhonemeClass::Stop))
            found = true;
        EXPECT_EQ(e.phonemeClass, static_cast<std::uint8_t>(cls));
        // Events carry no length at this stage, and their starts fall on whole hops.
        EXPECT_EQ(e.duration, 0);
        EXPECT_EQ(e.start % 192, 0);
    }
    EXPECT_TRUE(found);
    // Frame 162 lies 48 ms into the 100 ms of noise, where no pitch may be reported.
    EXPECT_EQ(a.frames[static_cast<std::size_t>(burst / 192 + 12)].f0, 0.0f);
}

TEST(VocalAnalyser, AnalysisDoesNotDependOnBlockSize)
{
    for (const double rate : {48000.0, 44100.0})
    {
        const std::vector<float> x = phrase(rate);
        const VocalAnalysis reference = analyse(x, rate, 4096).analysis;
        // Two analyses that found nothing would also agree, so the phrase must first yield enough
        // notes and events to compare.
        ASSERT_GE(reference.notes.size(), 3u);
        ASSERT_GE(reference.events.size(), 5u);
        for (const std::int32_t block : {1, 64, 441})
        {
            const VocalAnalysis a = analyse(x, rate, block).analysis;
            // The loops below index both results with one counter, so the sizes must match first;
            // ASSERT leaves the test if they do not.
            ASSERT_EQ(a.frames.size(), reference.frames.size()) << block;
            ASSERT_EQ(a.events.size(), reference.events.size()) << block;
            ASSERT_EQ(a.notes.size(), reference.notes.size()) << block;
            for (std::size_t i = 0; i < a.events.size(); ++i)
            {
                EXPECT_EQ(a.events[i].phoneme, reference.events[i].phoneme);
                EXPECT_EQ(a.events[i].start, reference.events[i].start);
            }
            for (std::size_t i = 0; i < a.notes.size(); ++i)
            {
                EXPECT_EQ(a.notes[i].pitch, reference.notes[i].pitch);
                EXPECT_EQ(a.notes[i].start, reference.notes[i].start);
                EXPECT_EQ(a.notes[i].length, reference.notes[i].length);
                EXPECT_EQ(a.notes[i].joined, reference.notes[i].joined);
            }
            for (std::size_t k = 0; k < a.frames.size(); ++k)
            {
                const AnalysisFrame& f = a.frames[k];
                const AnalysisFrame& g = reference.frames[k];
                // Measured values get a small tolerance, while notes, phonemes and rows must agree
                // exactly. The rms limit has a fixed part as well as a relative one, so that
                // near-silent frames are not held to an almost exact match.
                ASSERT_NEAR(f.f0, g.f0, 1e-3f) << block << " frame " << k;
                ASSERT_NEAR(f.rms, g.rms, 1e-6f + 1e-4f * g.rms);
                ASSERT_NEAR(f.f1, g.f1, 0.05f);
                ASSERT_NEAR(f.f2, g.f2, 0.05f);
                ASSERT_EQ(f.note, g.note);
                ASSERT_EQ(f.phoneme, g.phoneme);
                ASSERT_EQ(f.vowelRows[0], g.vowelRows[0]);
            }
        }
    }
}

TEST(VocalAnalyser, ProcessAndResetAllocateNothing)
{
    const std::vector<float> x = phrase(48000.0);
    VocalAnalyser analyser;
    analyser.prepare(48000.0);
    CountingSink sink;
    {
        // Building the phrase and preparing the analyser happen before the scope opens, so their
        // allocations are not counted.
        test::AllocationScope scope;
        for (std::size_t at = 0; at < x.size(); at += 512)
            analyser.process(x.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(512, x.size() - at)), &sink);
        analyser.reset();
        analyser.process(x.data(), 4096, &sink);
        // A null sink is accepted, and must not cause allocations either.
        analyser.process(x.data(), 4096, nullptr);
        EXPECT_EQ(scope.allocations(), 0u);
        EXPECT_EQ(scope.deallocations(), 0u);
    }
    // These counts show that the measured run did real work. They include the calls made after
    // reset, because the sink keeps counting.
    EXPECT_GT(sink.frames, 500u);
    EXPECT_GT(sink.phonemes, 3u);
    EXPECT_GT(sink.notes, 3u);
}

TEST(VocalAnalyser, ResetRestartsAndKeepsAFrozenScale)
{
    const std::vector<float> x = phrase(48000.0);
    VocalAnalyser analyser;
    analyser.prepare(48000.0);
    RecordingSink first;
    analyser.process(x.data(), static_cast<std::int32_t>(x.size()), &first);
    EXPECT_NE(analyser.formantScale(), 1.08f); // learned from the measured F3

    // The setting survives the reset, and the unchanged 1.2 after a whole phrase shows that a
    // frozen scale does not learn.
    analyser.setFrozenFormantScale(1.2f);
    analyser.reset();
    EXPECT_EQ(analyser.formantScale(), 1.2f);
    RecordingSink second;
    analyser.process(x.data(), static_cast<std::int32_t>(x.size()), &second);
    EXPECT_EQ(analyser.formantScale(), 1.2f);
    ASSERT_FALSE(second.analysis.events.empty());
    EXPECT_EQ(second.analysis.events[0].index, 0); // numbering restarts
    // If reset did not restart the five-hop wait for the first frame, the second run would give
    // more frames than the first.
    EXPECT_EQ(second.analysis.frames.size(), first.analysis.frames.size());

    // A scale of 0 learns again from the reset value.
    analyser.setFrozenFormantScale(0.0f);
    analyser.reset();
    EXPECT_EQ(analyser.formantScale(), 1.08f);
}

} // namespace
} // namespace torvalune
