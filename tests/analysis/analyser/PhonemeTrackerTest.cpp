/*
 * Drives the phoneme tracker with invented hop features and checks which events it commits, where
 * they start and, in places, their confidence. The helper keeps one running hop counter, so
 * successive runs form a single timeline. Events pass through the sink into the analysis, where
 * the tests read them back as phoneme and hop number. The gate threshold and the vowel
 * classification are also called directly.
 */
#include "analysis/analyser/PhonemeTracker.h"

#include "analysis/analyser/AnalyzerSink.h"
#include "settings/PhonemeTable.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

constexpr float kPeak = -20.0f;
constexpr float kFloor = -80.0f; // gate threshold -65 dB

HopFeatures vowelHop(float level = -20.0f, float f2 = 1100.0f)
{
    HopFeatures f;
    f.levelDb = level;
    f.voiced = true;
    f.f0 = 200.0f;
    f.clarity = 0.95f;
    f.F1s = 700.0f;
    f.F2s = f2;
    f.F3s = 2500.0f;
    f.airRatio = 0.01f;
    f.presenceRatio = 0.01f;
    return f;
}

HopFeatures silentHop()
{
    HopFeatures f;
    // This is under the -65 dB gate, while the noise at -30 dB and the vowel at -20 dB are above
    // it.
    f.levelDb = -90.0f;
    return f;
}

// The flag shifts the air and presence energy. In the aspiration test it turns P and HH into T and
// S.
HopFeatures noiseHop(bool sibilant, float onsetDb = 0.0f)
{
    HopFeatures f;
    f.levelDb = -30.0f;
    f.airRatio = sibilant ? 0.4f : 0.05f;
    f.presenceRatio = sibilant ? 0.3f : 0.05f;
    f.airPower = sibilant ? 2.0f : 0.1f;
    f.presencePower = sibilant ? 1.0f : 0.1f;
    f.onsetDb = onsetDb;
    return f;
}

struct Tracker
{
    PhonemeTracker tracker;
    VocalAnalysis analysis;
    CollectorSink sink{analysis};
    std::int32_t a = 0;
    Tracker()
    {
        tracker.prepare(250.0f, 192);
        tracker.reset();
    }
    void run(std::int32_t hops, const HopFeatures& f)
    {
        for (std::int32_t i = 0; i < hops; ++i)
            tracker.update(a++, f, kPeak, kFloor, 0, sink);
    }
    std::vector<std::pair<std::uint8_t, std::int64_t>> events() const
    {
        std::vector<std::pair<std::uint8_t, std::int64_t>> out;
        // Starts are in samples; dividing by the 192-sample hop given to prepare turns them into
        // hop numbers.
        for (const PhonemeEvent& e : analysis.events)
            out.emplace_back(e.phoneme, e.start / 192);
        return out;
    }
};

using Events = std::vector<std::pair<std::uint8_t, std::int64_t>>;

TEST(PhonemeTracker, GateThresholdAndVowelVote)
{
    // The first two results are 45 dB below the peak and the third is 6 dB above the floor. The
    // fourth, -66, is higher than both sums, -85 and -84.
    EXPECT_EQ(gateThreshold(-20.0f, -80.0f), -65.0f);
    EXPECT_EQ(gateThreshold(-10.0f, -90.0f), -55.0f);
    EXPECT_EQ(gateThreshold(-30.0f, -60.0f), -54.0f);
    EXPECT_EQ(gateThreshold(-40.0f, -90.0f), -66.0f);

    const VowelVote aa = classifyVowel(730.0f, 1090.0f);
    EXPECT_EQ(aa.rows[0], 0);
    EXPECT_NEAR(aa.weights[0] + aa.weights[1] + aa.weights[2], 1.0f, 1e-5f);
    EXPECT_GE(aa.weights[0], aa.weights[1]);
    EXPECT_GE(aa.weights[1], aa.weights[2]);
    EXPECT_EQ(classifyVowel(270.0f, 2290.0f).rows[0], 7);

    // Formants far from those of a vowel, even zeros, must still give valid rows and weights that
    // add up to 1.
    for (const auto& [f1, f2] : {std::pair{50.0f, 100.0f}, std::pair{0.0f, 0.0f}, std::pair{5000.0f, 9000.0f}})
    {
        const VowelVote v = classifyVowel(f1, f2);
        for (int j = 0; j < 3; ++j)
            EXPECT_LT(v.rows[j], kVowelRowCount);
        EXPECT_NEAR(v.weights[0] + v.weights[1] + v.weights[2], 1.0f, 1e-5f);
    }
    HopFeatures f = vowelHop();
    f.F1s = 270.0f;
    f.F2s = 2290.0f;
    // The same formants gave row 7 above, so a vowel row is not a phoneme number.
    EXPECT_EQ(vowelPhonemeFor(f), 9); // IY
}

TEST(PhonemeTracker, StatesCommitAfterTwoHopsAndSilenceAfterThree)
{
    Tracker t;
    t.run(10, vowelHop());
    t.run(1, noiseHop(true)); // one fricative hop never commits
    t.run(5, vowelHop());
    t.run(2, silentHop());    // two silent hops neither
    t.run(5, vowelHop());
    EXPECT_EQ(t.events(), (Events{{2, 0}}));
    // Silence covers hops 23 to 25: it commits on the third, but the event starts at 23.
    t.run(3, silentHop());
    EXPECT_EQ(t.events(), (Events{{2, 0}, {0, 23}}));
    EXPECT_EQ(t.analysis.events[1].strength, 0.0f);
    EXPECT_EQ(t.analysis.events[1].confidence, 1.0f);
    EXPECT_EQ(t.tracker.lastEvent, 1);
    EXPECT_EQ(t.analysis.events[1].index, 1);
    EXPECT_EQ(t.analysis.events[1].phonemeClass, 0);
}

TEST(PhonemeTracker, ShortSilenceAndLoudOnsetGiveAStopBurst)
{
    struct Case
    {
        float f2;
        std::uint8_t stop;
    };
    for (const Case c : {Case{1000.0f, 33}, Case{1500.0f, 35}, Case{2000.0f, 34}}) // B, G, D
    {
        Tracker t;
        t.run(20, vowelHop());
        t.run(10, silentHop()); // 40 ms
        HopFeatures onset = vowelHop(-20.0f, c.f2);
        onset.onsetDb = 20.0f;
        t.run(1, onset);
        t.run(5, vowelHop(-20.0f, c.f2));
        const Events events = t.events();
        ASSERT_EQ(events.size(), 4u) << c.f2;
        EXPECT_EQ(events[1], (std::pair<std::uint8_t, std::int64_t>{0, 20}));
        EXPECT_EQ(events[2], (std::pair<std::uint8_t, std::int64_t>{c.stop, 30}));
        // The burst at hop 30 delays the vowel, which starts 3 hops later.
        EXPECT_EQ(events[3].second, 33);
        EXPECT_EQ(phonemeInfo(events[3].first).phonemeClass, PhonemeClass::Vowel);
        EXPECT_FLOAT_EQ(t.analysis.events[2].confidence, 0.4f);
    }

    // After a long silence the same onset is just a vowel.
    Tracker t;
    t.run(20, vowelHop());
    // 60 hops are 240 ms, against 40 ms in the cases above.
    t.run(60, silentHop());
    HopFeatures onset = vowelHop();
    onset.onsetDb = 20.0f;
    t.run(1, onset);
    t.run(5, vowelHop());
    EXPECT_EQ(t.events(), (Events{{2, 0}, {0, 20}, {2, 80}}));
}

TEST(PhonemeTracker, AspirationFollowsAStopOnTheExactHop)
{
    Tracker t;
    // The opening silence leaves no event: the first one is the stop at hop 20.
    t.run(20, silentHop());
    t.run(1, noiseHop(false, 20.0f));
    t.run(30, noiseHop(false));
    // A stop from silence with a loud onset, then its aspiration 60 ms (15 hops) later, once.
    EXPECT_EQ(t.events(), (Events{{36, 20}, {32, 35}})); // P, HH

    Tracker s;
    s.run(20, silentHop());
    s.run(1, noiseHop(true, 20.0f));
    s.run(30, noiseHop(true));
    EXPECT_EQ(s.events(), (Events{{37, 20}, {29, 35}})); // T, S
}

TEST(PhonemeTracker, LevelDipInsideAVowelIsAnInnerConsonant)
{
    Tracker t;
    t.run(30, vowelHop());
    // At -30 dB the dip stays well above the gate, so these 4 hops do not count as silence. They
    // become W at hop 30, and the rise starts AA again at 34.
    t.run(4, vowelHop(-30.0f, 800.0f)); // dip with a low F2
    HopFeatures rise = vowelHop();
    rise.onsetDb = 5.0f;
    t.run(2, rise);
    t.run(3, vowelHop());
    EXPECT_EQ(t.events(), (Events{{2, 0}, {19, 30}, {2, 34}})); // AA, W, AA
    EXPECT_FLOAT_EQ(t.analysis.events[1].confidence, 0.3f);
    EXPECT_FLOAT_EQ(t.analysis.events[1].f2, 800.0f);
    EXPECT_FALSE(t.tracker.dipActive);
}

} // namespace
} // namespace torvalune
